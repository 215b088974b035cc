#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "placement/fs.h"
#include "placement/status.h"

namespace placement {

// The directory that goes first on the module search path for `cmd`, or
// none: the bootstrap tree's parent for a root command whose bootstrap tree
// has its "VERSION"; for every other command the loose parent, after the
// adoption had its chance (its failures are dropped here, its interruption
// is not). A failure is a failure to test the bootstrap tree or to form the
// loose parent.
Result<std::optional<std::filesystem::path>> choose_first_entry(std::string_view cmd,
                                                                std::span<const std::string_view> root_commands,
                                                                const Interrupted& interrupted);

}  // namespace placement
