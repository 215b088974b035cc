#pragma once

#include "placement/tree.h"

namespace shell {

// Puts the directory that holds the code tree a command may use first on
// the run time's module search path, or nothing: the bootstrap tree's parent
// for a bootstrap-only command whose bootstrap tree has its "VERSION", the
// loose parent (after the adoption had its chance) for every other command.
// The places are computed once, here, from this process's inputs. Failures
// outside the adoption are raised in the run time (runtime::Raised).
void _prepare_path(placement::Tree tree);

}  // namespace shell
