#include "placement/choice.h"

#include <algorithm>

#include "placement/adoption.h"
#include "placement/locations.h"

namespace placement {
namespace {

// As git refuses a repository that another user owns: a user command runs
// only a per-user tree of its own user's. Root with a user's HOME (sudo -E,
// su without -) would otherwise import that user's code, and write into
// their home. Where the loose parent is still missing, the directory that
// would receive it must be the user's own or root's.
Status check_owners(const std::filesystem::path& loose) {
  const std::uint32_t me = effective_user();
  auto refuse = [me](const std::filesystem::path& place, std::uint32_t owner) {
    return Status::refused("tollvane-connector: " + place.string() + " belongs to " + user_label(owner) +
                           ", not to " + user_label(me) +
                           ", who runs this command: no code is run from it and nothing is written there");
  };
  for (const auto& place : {loose / kTreeName, loose}) {
    auto owner = entry_owner(place);
    // A failure to look is left to the steps that follow, as before.
    if (!owner.is_ok()) return Status::ok();
    if (owner.value && *owner.value != me) return refuse(place, *owner.value);
    if (owner.value && place == loose) return Status::ok();
  }
  for (std::filesystem::path place = loose.parent_path(); !place.empty(); place = place.parent_path()) {
    auto owner = entry_owner(place);
    if (!owner.is_ok()) return Status::ok();
    if (owner.value) return *owner.value == me || *owner.value == 0 ? Status::ok() : refuse(place, *owner.value);
    if (place == place.parent_path()) break;
  }
  return Status::ok();
}

}  // namespace

Result<std::optional<std::filesystem::path>> choose_first_entry(std::string_view cmd,
                                                                std::span<const std::string_view> root_commands,
                                                                const Interrupted& interrupted) {
  if (std::find(root_commands.begin(), root_commands.end(), cmd) != root_commands.end()) {
    std::filesystem::path bootstrap = _bootstrap_dir();
    auto has_version = entry_exists(bootstrap / "VERSION");
    if (!has_version.is_ok()) return {has_version.status, std::nullopt};
    if (!has_version.value) return {Status::ok(), std::nullopt};
    return {Status::ok(), bootstrap.parent_path()};
  }
  if (auto loose = _loose_parent(); loose.is_ok()) {
    Status owned = check_owners(loose.value);
    if (!owned.is_ok()) return {owned, std::nullopt};
  }
  Status adopted = _sync_code_from_bootstrap(interrupted);
  if (adopted.is_interrupted()) return {adopted, std::nullopt};
  // Every other failure of the adoption is ignored: the loose parent goes
  // first all the same, and the next start tries again.
  auto loose = _loose_parent();
  if (!loose.is_ok()) return {loose.status, std::nullopt};
  return {Status::ok(), loose.value};
}

}  // namespace placement
