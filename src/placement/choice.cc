#include "placement/choice.h"

#include <cstdio>

namespace placement {
namespace {

constexpr std::uint32_t kWritableByOthers = 0022;
constexpr std::uint32_t kSticky = 01000;

// A user as a message names them: "name (uid N)", or "uid N" without a name.
std::string user_label(std::uint32_t uid) {
  std::string number = "uid " + std::to_string(uid);
  auto entry = user_entry(uid);
  return entry && entry->name ? *entry->name + " (" + number + ")" : number;
}

constexpr const char* kNothingRun = ": no code is run from it and nothing is written there";

Status refuse_owner(const std::filesystem::path& place, std::uint32_t owner, std::uint32_t me) {
  return Status::refused("tollvane-connector: " + place.string() + " belongs to " + user_label(owner) + ", not to " +
                         user_label(me) + ", who runs this command" + kNothingRun);
}

Status refuse_writable(const std::filesystem::path& place, std::uint32_t mode, std::uint32_t me) {
  char bits[8];
  std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(mode & 07777));
  return Status::refused("tollvane-connector: " + place.string() + " (mode " + bits +
                         ") can be written by others than root and " + user_label(me) + ", who runs this command" +
                         kNothingRun);
}

Status refuse_unchecked(const Status& failure) {
  std::string why = failure.error_number() != 0
                        ? failure.path().string() + ": " +
                              Status::system_message(failure.error_space(), failure.error_number())
                        : failure.to_string();
  return Status::refused("tollvane-connector: " + why + ", so it cannot be checked" + kNothingRun);
}

// As OpenSSH checks a user's files before it trusts them: every directory
// and link on the way belongs to root or to the user, and no directory lets
// another user rename or replace what lies in it (written by group or
// others, unless sticky, where only an entry's owner may).
Status check_on_the_way(const PathStep& step, std::uint32_t me) {
  if (step.owner != me && step.owner != 0) return refuse_owner(step.place, step.owner, me);
  if (!step.is_link && (step.mode & kWritableByOthers) && !(step.mode & kSticky)) {
    return refuse_writable(step.place, step.mode, me);
  }
  return Status::ok();
}

// Where a walk ends, others may not even add a name: what is missing there
// is to be created, or looked up, by this command alone.
Status check_end(const PathWalk& walk, std::uint32_t me, bool must_be_mine) {
  if (must_be_mine && walk.last.owner != me) return refuse_owner(walk.last.place, walk.last.owner, me);
  if (walk.last.mode & kWritableByOthers) return refuse_writable(walk.last.place, walk.last.mode, me);
  return Status::ok();
}

// As git refuses a repository that another user owns: a user command runs
// only a per-user tree of its own user's, reached only through places that
// root or that user alone can change. Root with a user's HOME (sudo -E, su
// without -) would otherwise import that user's code, and write into their
// home. The result is the loose parent with every link resolved: the
// search path then holds directories that were checked, and no later lookup
// passes a link that could have been changed since.
Result<std::filesystem::path> checked_loose_parent(const std::filesystem::path& loose) {
  const std::uint32_t me = effective_user();
  auto check = [me](const PathStep& step) { return check_on_the_way(step, me); };
  auto walk = walk_down(loose, check);
  if (walk.status().is_refused()) return {walk.status(), {}};
  if (!walk.is_ok()) return {refuse_unchecked(walk.status()), {}};
  const PathWalk& parent = walk.value();
  Status s = check_end(parent, me, parent.complete());
  if (!s.is_ok() || !parent.complete()) return {s, parent.resolved};
  auto tree = walk_down(kTreeName, check, &parent);
  if (tree.status().is_refused()) return {tree.status(), {}};
  if (!tree.is_ok()) return {refuse_unchecked(tree.status()), {}};
  if (tree.value().complete()) {
    s = check_end(tree.value(), me, true);
    if (!s.is_ok()) return {s, {}};
  }
  return {Status::ok(), parent.resolved};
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
  auto checked = checked_loose_parent(places.loose_parent.value());
  if (!checked.is_ok()) return {checked.status(), std::nullopt};
  const std::filesystem::path& loose = checked.value();
  Status adopted = _sync_code_from_bootstrap({places.bootstrap, loose}, options);
  if (adopted.is_interrupted()) return {adopted, std::nullopt};
  // Every other failure of the adoption is ignored: the loose parent goes
  // first all the same, and the next start tries again.
  return {Status::ok(), loose};
}

}  // namespace placement
