#pragma once

#include <filesystem>
#include <optional>

#include "placement/adoption.h"
#include "placement/locations.h"
#include "placement/status.h"
#include "placement/tree.h"

namespace placement {

// The directory that goes first on the module search path for a command
// that may use `tree`, or none: the bootstrap tree's parent when the
// bootstrap tree has its "VERSION" (bootstrap only); otherwise the loose
// parent, after the adoption had its chance (its failures are dropped here,
// its interruption is not). A failure is a failure to test the bootstrap
// tree or to form the loose parent; a refusal, a per-user place that
// belongs to another user.
Result<std::optional<std::filesystem::path>> choose_first_entry(Tree tree, const Places& places,
                                                                const AdoptionOptions& options);

}  // namespace placement
