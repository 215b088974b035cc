#include "placement/adoption.h"

#include "placement/version.h"

namespace placement {
namespace fs = std::filesystem;
namespace {

// Whether the adoption is due: the destination is missing, or the bootstrap
// tree's version is newer than the destination's.
Result<bool> adoption_due(const fs::path& bootstrap, const fs::path& destination, const TextDecoder& decode) {
  auto present = entry_exists(destination);
  if (!present.is_ok()) return {present.status(), false};
  if (!present.value()) return {Status::ok(), true};
  auto candidate = _version(bootstrap, decode);
  if (!candidate.is_ok()) return {candidate.status(), false};
  auto installed = _version(destination, decode);
  if (!installed.is_ok()) return {installed.status(), false};
  return {Status::ok(), _is_newer(candidate.value(), installed.value())};
}

}  // namespace

Status _sync_code_from_bootstrap(const AdoptionPlaces& places, const AdoptionOptions& options) {
  auto has_version = entry_exists(places.bootstrap / "VERSION");
  if (!has_version.is_ok()) return has_version.status();
  if (!has_version.value()) return Status::ok();

  const fs::path destination = places.loose_parent / kTreeName;
  const fs::path staging = places.loose_parent / kStagingName;
  auto due = adoption_due(places.bootstrap, destination, options.decode);
  if (!due.is_ok() || !due.value()) return due.status();

  Status s = make_dirs(places.loose_parent);
  if (!s.is_ok()) return s;
  auto parent = open_dir(places.loose_parent);
  if (!parent.is_ok()) return parent.status();
  const Handle& parent_dir = parent.value();

  // Another shell may have adopted while this one waited: decide again
  // under the lock, so that only one of them copies.
  auto lock = TreeLock::acquire(parent_dir, kLockName, places.loose_parent / kLockName, options.lock_timeout,
                                options.interrupted);
  if (!lock.is_ok()) return lock.status();
  due = adoption_due(places.bootstrap, destination, options.decode);
  if (!due.is_ok() || !due.value()) return due.status();

  remove_tree(parent_dir, kStagingName, options.interrupted);
  if (options.interrupted()) return Status::interrupted();
  s = copy_tree(places.bootstrap, parent_dir, kStagingName, staging, options.interrupted);
  if (!s.is_ok()) return s;

  // The copy must be on stable storage before the old tree goes: after a
  // power loss a tree still in the page cache can come back as empty files
  // under a complete-looking name, which no later start would repair.
  {
    // Closed again before the rename: Windows renames no directory that is open.
    auto staged = open_dir_at(parent_dir, kStagingName, staging);
    if (!staged.is_ok()) return staged.status();
    s = flush_file_system(staged.value(), staging);
    if (!s.is_ok()) return s;
  }

  if (options.interrupted()) return Status::interrupted();
  remove_tree(parent_dir, kTreeName, options.interrupted);
  if (options.interrupted()) return Status::interrupted();
  s = rename_at(parent_dir, kStagingName, kTreeName, staging);
  if (!s.is_ok()) return s;
  return flush(parent_dir, places.loose_parent);
}

}  // namespace placement
