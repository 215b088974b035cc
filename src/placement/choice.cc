#include "placement/choice.h"

namespace placement {
namespace {

// A user as a message names them: "name (uid N)", or "uid N" without a name.
std::string user_label(std::uint32_t uid) {
  std::string number = "uid " + std::to_string(uid);
  auto entry = user_entry(uid);
  return entry && entry->name ? *entry->name + " (" + number + ")" : number;
}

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
    if (owner.value() && *owner.value() != me) return refuse(place, *owner.value());
    if (owner.value() && place == loose) return Status::ok();
  }
  for (std::filesystem::path place = loose.parent_path(); !place.empty(); place = place.parent_path()) {
    auto owner = entry_owner(place);
    if (!owner.is_ok()) return Status::ok();
    if (owner.value()) return *owner.value() == me || *owner.value() == 0 ? Status::ok() : refuse(place, *owner.value());
    if (place == place.parent_path()) break;
  }
  return Status::ok();
}

}  // namespace

Result<std::optional<std::filesystem::path>> choose_first_entry(Tree tree, const Places& places,
                                                                const AdoptionOptions& options) {
  if (tree == Tree::kBootstrapOnly) {
    // The loose parent is not even looked at.
    auto has_version = entry_exists(places.bootstrap / "VERSION");
    if (!has_version.is_ok()) return {has_version.status(), std::nullopt};
    if (!has_version.value()) return {Status::ok(), std::nullopt};
    return {Status::ok(), places.bootstrap.parent_path()};
  }
  // Without a loose parent there is nothing to adopt into or to put first.
  if (!places.loose_parent.is_ok()) return {places.loose_parent.status(), std::nullopt};
  const std::filesystem::path& loose = places.loose_parent.value();
  Status owned = check_owners(loose);
  if (!owned.is_ok()) return {owned, std::nullopt};
  Status adopted = _sync_code_from_bootstrap({places.bootstrap, loose}, options);
  if (adopted.is_interrupted()) return {adopted, std::nullopt};
  // Every other failure of the adoption is ignored: the loose parent goes
  // first all the same, and the next start tries again.
  return {Status::ok(), loose};
}

}  // namespace placement
