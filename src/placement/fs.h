#pragma once

// The file-system steps of the tree adoption. Everything that removes,
// creates or renames below the loose parent works on directory handles, so
// that a symbolic link swapped in part-way cannot redirect it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "placement/status.h"

namespace placement {

// Polled between steps; true when the process was interrupted and the
// adoption must stop at once.
using Interrupted = std::function<bool()>;

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE
inline NativeHandle invalid_handle() { return reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1)); }
#else
using NativeHandle = int;
constexpr NativeHandle invalid_handle() { return -1; }
#endif

// An open descriptor (a HANDLE on Windows), closed when dropped. On Windows
// it also keeps the path it was opened with: the system has no calls
// relative to a directory handle, so the steps below it go by path while
// the open handle keeps the directory from being renamed or removed.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle h, std::filesystem::path path = {}) : h_(h), path_(std::move(path)) {}
  Handle(Handle&& other) noexcept : h_(other.release()), path_(std::move(other.path_)) {}
  Handle& operator=(Handle&& other) noexcept {
    Handle old(std::exchange(h_, other.release()));
    path_ = std::move(other.path_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  NativeHandle get() const { return h_; }
  NativeHandle release() { return std::exchange(h_, invalid_handle()); }
  bool valid() const { return h_ != invalid_handle(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  NativeHandle h_ = invalid_handle();
  std::filesystem::path path_;
};

// True when the entry exists (following links); false when it or a
// directory on its path is missing, something on the path is not a
// directory, or links loop or point nowhere. Anything else is a failure.
Result<bool> entry_exists(const std::filesystem::path& path);

// A directory or a link met on the way down a path, named as the walk
// reached it.
struct PathStep {
  std::filesystem::path place;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // permission bits, the sticky bit included
  bool is_link = false;
};
using StepCheck = std::function<Status(const PathStep&)>;

// Where a walk down a path ended: the deepest directory of the path that
// exists, held open, and what of the path lies below it but is not there.
struct PathWalk {
  Handle dir;
  PathStep last;                   // that directory
  std::filesystem::path resolved;  // its real path (no links), then `missing`
  std::filesystem::path missing;   // empty when the whole path is `dir`
  bool complete() const { return missing.empty(); }
};

// Walks down `path` one component at a time, from the root (or, for a
// relative path, from where `from` ended), opening every directory without
// following a link and following links itself: each directory and each
// link met, a link's target included, goes to `check` before anything in it
// is looked up, and the first refusal ends the walk. A component that is
// missing, or is no directory, ends it where it stands. On Windows, whose
// per-user places lie in the user's own profile, nothing is checked and the
// path is taken as it is.
Result<PathWalk> walk_down(const std::filesystem::path& path, const StepCheck& check,
                           const PathWalk* from = nullptr);
// The effective user of this process.
std::uint32_t effective_user();
// What the system's user database holds for a user; nullopt where it has no
// entry (always on Windows, which keeps none the placement reads).
struct UserEntry {
  std::optional<std::string> name;
  std::optional<std::string> home;
};
std::optional<UserEntry> user_entry(std::uint32_t uid);

// Creates dir with its missing ancestors; an existing directory is fine.
Status make_dirs(const std::filesystem::path& dir);

// Opens a directory (following links) for the steps below.
Result<Handle> open_dir(const std::filesystem::path& dir);
// Opens the directory parent/name, never through a link standing there.
Result<Handle> open_dir_at(const Handle& parent, const char* name, const std::filesystem::path& for_messages);

// Removes parent/name with everything below it, ignoring every error. A
// symbolic link or a file standing at that place is left alone; inside,
// links are removed as links.
void remove_tree(const Handle& parent, const char* name, const Interrupted& interrupted);

// Copies the tree at src (following links) to the new directory
// parent/name, with content and metadata. An entry that fails is skipped and
// the copy goes on; the result then names the first failure.
Status copy_tree(const std::filesystem::path& src, const Handle& parent, const char* name,
                 const std::filesystem::path& dst_for_messages, const Interrupted& interrupted);

// Flushes the file system that holds fd to stable storage.
Status flush_file_system(const Handle& h, const std::filesystem::path& for_messages);
// Flushes one file or directory.
Status flush(const Handle& h, const std::filesystem::path& for_messages);

// rename(2) of parent/from to parent/to: an empty directory at `to` is
// replaced, anything else makes it fail.
Status rename_at(const Handle& parent, const char* from, const char* to, const std::filesystem::path& for_messages);

// An exclusive advisory lock on the file parent/name (flock of the whole
// file, as the tree's updater takes it), created 0600 when missing, never
// through a link. A lock file others could open (and so flock) is replaced by a
// private one, renamed over it from parent/name.new once its own flock is
// held (or its holder outlasted the time-out). Held until dropped.
class TreeLock {
 public:
  // The lock, after waiting up to `timeout`; nullopt when the file system
  // cannot lock (the adoption goes on without). A holder that does not let
  // go in time is a failure, unless it holds a file that is replaced.
  static Result<std::optional<TreeLock>> acquire(const Handle& parent, const char* name,
                                                 const std::filesystem::path& for_messages,
                                                 std::chrono::milliseconds timeout, const Interrupted& interrupted);

 private:
  TreeLock(Handle handle, Handle displaced) : handle_(std::move(handle)), displaced_(std::move(displaced)) {}
  Handle handle_;
  Handle displaced_;  // the flock on the file it replaced, if it took one
};

}  // namespace placement
