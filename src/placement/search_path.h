#pragma once

#include <span>
#include <string_view>

namespace placement {

// Puts the directory that holds the code tree the command may use first on
// the run time's module search path, or nothing: the bootstrap tree's parent
// for a root command whose bootstrap tree has its "VERSION", the loose
// parent (after the adoption had its chance) for every other command.
// Failures outside the adoption are raised in the run time (runtime::Raised).
void _prepare_path(std::string_view cmd, std::span<const std::string_view> root_commands);

}  // namespace placement
