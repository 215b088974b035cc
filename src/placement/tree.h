#pragma once

namespace placement {

// Which tree a command may run from.
enum class Tree {
  kBootstrapOnly,  // a root command: the installer's tree, nothing of a user's
  kPerUser,        // the per-user tree, after the adoption had its chance
};

}  // namespace placement
