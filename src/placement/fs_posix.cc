#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/sendfile.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "placement/fs.h"

namespace placement {
namespace fs = std::filesystem;

Handle::~Handle() {
  if (h_ >= 0) ::close(h_);
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Status errno_status(const char* op, const fs::path& path) { return Status::error(op, path, errno); }

// Names in a directory, without "." and "..". Reads through a duplicate so
// that the caller's descriptor stays open. A duplicate shares the caller's
// position: rewinddir starts the listing at the beginning whatever was read
// before, and leaves the caller's descriptor at the end.
Result<std::vector<std::string>> list_names(int dir_fd, const fs::path& path) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return {errno_status("list", path), {}};
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    Status s = errno_status("list", path);
    ::close(dup_fd);
    return {s, {}};
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  Status status = errno != 0 ? errno_status("list", path) : Status::ok();
  ::closedir(dir);
  return {status, std::move(names)};
}

#if defined(__linux__)
// Extended attributes the process may set. A namespace it may not write
// (trusted., security. for an ordinary user) or a destination that keeps
// none is passed over, as shutil.copystat does.
Status copy_xattrs(int from, int to, const fs::path& path) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP || errno == ENODATA) return Status::ok();
    return errno_status("listxattr", path);
  }
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return errno_status("listxattr", path);
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t pos = 0; pos < names.size();) {
    const char* name = names.c_str() + pos;
    pos += std::char_traits<char>::length(name) + 1;
    ssize_t len = ::fgetxattr(from, name, nullptr, 0);
    if (len < 0) {
      if (errno == ENODATA) continue;
      return errno_status("getxattr", path);
    }
    std::string value(static_cast<std::size_t>(len), '\0');
    len = ::fgetxattr(from, name, value.data(), value.size());
    if (len < 0) return errno_status("getxattr", path);
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0) {
      if (errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EINVAL) continue;
      return errno_status("setxattr", path);
    }
  }
  return Status::ok();
}
#else
Status copy_xattrs(int, int, const fs::path&) { return Status::ok(); }
#endif

// Metadata after content: extended attributes, then permission bits, then
// times, since the other two would touch them; file flags last, since an
// immutable flag would forbid the rest.
Status copy_metadata(int to, const struct stat& st, int from, const fs::path& path) {
  Status s = copy_xattrs(from, to, path);
  if (!s.is_ok()) return s;
  if (::fchmod(to, st.st_mode & 07777) != 0) return errno_status("chmod", path);
#if defined(__APPLE__)
  struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  if (::futimens(to, times) != 0) return errno_status("utime", path);
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  // Flags only the super-user may set are passed over, as shutil.copystat does.
  if (st.st_flags != 0 && ::fchflags(to, st.st_flags) != 0 && errno != EPERM) return errno_status("chflags", path);
#endif
  return Status::ok();
}

Status write_all(int out, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(out, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status("write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

// Content through the kernel's own copy where it can (reflinks or in-kernel
// copies), falling back to sendfile and then to plain reads and writes.
Status copy_content(int in, int out, const fs::path& path, const Interrupted& interrupted) {
#if defined(__linux__)
  bool kernel_copy = true;
  bool copied_any = false;
  while (kernel_copy) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      if (copied_any) return Status::ok();
      // Some file systems report 0 for files they cannot copy this way;
      // let the plain loop find out whether the file is really empty.
      break;
    }
    if (errno == EINTR) {
      if (interrupted()) return Status::interrupted();
      continue;
    }
    if (copied_any || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                       errno != EPERM && errno != EBADF)) {
      return errno_status("copy", path);
    }
    kernel_copy = false;
  }
#endif
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return Status::ok();
    if (n < 0) {
      if (errno == EINTR) {
        if (interrupted()) return Status::interrupted();
        continue;
      }
      return errno_status("read", path);
    }
    Status s = write_all(out, buffer, static_cast<std::size_t>(n), path);
    if (!s.is_ok()) return s;
  }
}

struct CopyJob {
  const Interrupted& interrupted;
  Status first_failure = Status::ok();
  // Directories on the current road, to refuse a link that leads back up,
  // and the directories this copy made, to refuse a link that leads into
  // the copy itself.
  std::set<std::pair<dev_t, ino_t>> ancestors;
  std::set<std::pair<dev_t, ino_t>> created;

  void fail(Status s) {
    if (first_failure.is_ok()) first_failure = std::move(s);
  }

  Status copy_file(int src_dir, const std::string& name, int dst_dir, const fs::path& src, const fs::path& dst) {
    Handle in(::openat(src_dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in.valid()) return errno_status("open", src);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno_status("stat", src);
    if (!S_ISREG(st.st_mode)) return Status::failure("copy", src, "not a regular file or directory");
    Handle out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid()) return errno_status("create", dst);
    Status s = copy_content(in.get(), out.get(), dst, interrupted);
    if (!s.is_ok()) return s;
    return copy_metadata(out.get(), st, in.get(), dst);
  }

  // Copies the named entries of src_fd into dst_fd. Returns only an
  // interruption; other failures are recorded and the copy goes on.
  Status copy_entries(int src_fd, const std::vector<std::string>& names, int dst_fd, const fs::path& src,
                      const fs::path& dst) {
    for (const std::string& name : names) {
      if (interrupted()) return Status::interrupted();
      fs::path src_entry = src / name;
      fs::path dst_entry = dst / name;
      struct stat st;
      if (::fstatat(src_fd, name.c_str(), &st, 0) != 0) {
        fail(errno_status("stat", src_entry));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Status s = copy_dir(src_fd, name, dst_fd, src_entry, dst_entry);
        if (s.is_interrupted()) return s;
        if (!s.is_ok()) fail(std::move(s));
      } else if (S_ISREG(st.st_mode)) {
        Status s = copy_file(src_fd, name, dst_fd, src_entry, dst_entry);
        if (s.is_interrupted()) return s;
        if (!s.is_ok()) fail(std::move(s));
      } else {
        fail(Status::failure("copy", src_entry, "not a regular file or directory"));
      }
    }
    return Status::ok();
  }

  Status copy_dir(int src_parent, const std::string& name, int dst_parent, const fs::path& src, const fs::path& dst) {
    Handle in(::openat(src_parent, name.c_str(), kDirFlags));
    if (!in.valid()) return errno_status("open", src);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno_status("stat", src);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (created.count(key) || !ancestors.insert(key).second) return Status::error("copy", src, ELOOP);
    Status s = copy_dir_from(in.get(), st, dst_parent, name, src, dst);
    ancestors.erase(key);
    return s;
  }

  // A directory is listed before its copy is created, so that a source
  // that cannot be listed leaves nothing behind.
  Status copy_dir_from(int src_fd, const struct stat& st, int dst_parent, const std::string& name,
                       const fs::path& src, const fs::path& dst) {
    auto names = list_names(src_fd, src);
    if (!names.is_ok()) return names.status();
    if (::mkdirat(dst_parent, name.c_str(), 0700) != 0) return errno_status("mkdir", dst);
    Handle out(::openat(dst_parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!out.valid()) return errno_status("open", dst);
    struct stat made;
    if (::fstat(out.get(), &made) == 0) created.insert({made.st_dev, made.st_ino});
    Status s = copy_entries(src_fd, names.value(), out.get(), src, dst);
    if (s.is_interrupted()) return s;
    return copy_metadata(out.get(), st, src_fd, dst);
  }
};

void remove_contents(int dir_fd, const Interrupted& interrupted);

// Gives the owner full rights on a directory the removal must get into or
// out of: the copy keeps a read-only tree's bits, which would otherwise make
// it impossible to replace.
bool make_owner_writable(int dir_fd) {
  struct stat st;
  return ::fstat(dir_fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU &&
         ::fchmod(dir_fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

void remove_entry(int dir_fd, const std::string& name, const Interrupted& interrupted) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    Handle child(::openat(dir_fd, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!child.valid() && errno == EACCES && ::fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
      child = Handle(::openat(dir_fd, name.c_str(), kDirFlags | O_NOFOLLOW));
    }
    if (child.valid()) {
      make_owner_writable(child.get());
      remove_contents(child.get(), interrupted);
    }
    flags = AT_REMOVEDIR;
  }
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && (errno == EACCES || errno == EPERM) &&
      make_owner_writable(dir_fd)) {
    ::unlinkat(dir_fd, name.c_str(), flags);
  }
}

void remove_contents(int dir_fd, const Interrupted& interrupted) {
  auto names = list_names(dir_fd, {});
  for (const std::string& name : names.value()) {
    if (interrupted()) return;
    remove_entry(dir_fd, name, interrupted);
  }
}

}  // namespace

Result<bool> entry_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {Status::ok(), true};
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {Status::ok(), false};
  return {errno_status("stat", path), false};
}

namespace {

#if defined(O_PATH)
// Enough to look up names below it and to stat it, even in a directory that
// may be searched but not read (a home of mode 0711).
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kWalkFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
// As the kernel's own lookup gives up (Linux follows at most 40 links).
constexpr int kMaxLinks = 40;

PathStep step_of(const fs::path& place, const struct stat& st) {
  return {place, static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_mode & 07777),
          S_ISLNK(st.st_mode)};
}

// The directory a descriptor holds, as the kernel names it; by the name the
// walk reached it by where the system has no such call (once the walk has
// passed, nobody but root and the user can change what that name leads to).
fs::path real_path_of(int fd, const fs::path& place) {
#if defined(__linux__)
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n > 0 && static_cast<std::size_t>(n) < buffer.size() && buffer[0] == '/') {
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
#elif defined(__APPLE__)
  char buffer[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buffer) == 0) return buffer;
#else
  (void)fd;
#endif
  char* real = ::realpath(place.c_str(), nullptr);
  if (!real) return place;
  fs::path out = real;
  ::free(real);
  return out;
}

Result<std::string> read_link_at(int dir, const char* name, const fs::path& place) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return {errno_status("readlink", place), {}};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return {Status::ok(), std::move(target)};
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<PathWalk> walk_down(const fs::path& path, const StepCheck& check, const PathWalk* from) {
  PathWalk walk;
  std::deque<std::string> pending;
  auto push_front = [&pending](const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& part : p.relative_path()) names.push_back(part.string());
    pending.insert(pending.begin(), names.begin(), names.end());
  };
  // Starts again at the root, which is checked like every other directory.
  auto at_root = [&walk, &check]() -> Status {
    walk.dir = Handle(::open("/", kWalkFlags));
    struct stat st;
    if (!walk.dir.valid() || ::fstat(walk.dir.get(), &st) != 0) return errno_status("open", "/");
    walk.last = step_of("/", st);
    return check(walk.last);
  };
  fs::path start = path;
  if (path.is_absolute() || !from) {
    std::error_code ec;
    // A relative path lies below the working directory, which is walked too.
    if (!path.is_absolute()) start = fs::absolute(path, ec);
    if (ec) return {Status::error("getcwd", path, ec.value()), {}};
    Status s = at_root();
    if (!s.is_ok()) return {s, {}};
  } else {
    walk.dir = Handle(::fcntl(from->dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!walk.dir.valid()) return {errno_status("open", from->last.place), {}};
    walk.last = from->last;
  }
  push_front(start);

  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    const fs::path place = name == ".." ? walk.last.place.parent_path() : walk.last.place / name;
    struct stat st;
    if (::fstatat(walk.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return {errno_status("stat", place), {}};
      pending.push_front(std::move(name));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      Status s = check(step_of(place, st));
      if (!s.is_ok()) return {s, {}};
      if (++links > kMaxLinks) return {Status::error("stat", place, ELOOP), {}};
      auto target = read_link_at(walk.dir.get(), name.c_str(), place);
      if (!target.is_ok()) return {target.status(), {}};
      const fs::path to = target.value();
      if (to.is_absolute()) {
        s = at_root();
        if (!s.is_ok()) return {s, {}};
      }
      push_front(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      pending.push_front(std::move(name));
      break;
    }
    Handle next(::openat(walk.dir.get(), name.c_str(), kWalkFlags));
    // The stat of what was opened is what counts.
    if (!next.valid() || ::fstat(next.get(), &st) != 0) return {errno_status("open", place), {}};
    PathStep step = step_of(place, st);
    Status s = check(step);
    if (!s.is_ok()) return {s, {}};
    walk.dir = std::move(next);
    walk.last = std::move(step);
  }
  walk.resolved = real_path_of(walk.dir.get(), walk.last.place);
  for (const std::string& name : pending) walk.missing /= name;
  if (!walk.missing.empty()) walk.resolved /= walk.missing;
  return {Status::ok(), std::move(walk)};
}

std::uint32_t effective_user() { return ::geteuid(); }

std::optional<UserEntry> user_entry(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found) return std::nullopt;
  UserEntry out;
  if (found->pw_name) out.name = found->pw_name;
  if (found->pw_dir) out.home = found->pw_dir;
  return out;
}

Status make_dirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::ok() : Status::error("mkdir", dir, EEXIST);
  }
  if (errno != ENOENT) return errno_status("mkdir", dir);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    Status s = make_dirs(parent);
    if (!s.is_ok()) return s;
  }
  // Whatever the umask: a start refuses a per-user place that others can write.
  if (::mkdir(dir.c_str(), 0755) == 0) return Status::ok();
  // Another process may have made it in the meantime.
  if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
  return errno_status("mkdir", dir);
}

Result<Handle> open_dir(const fs::path& dir) {
  Handle h(::open(dir.c_str(), kDirFlags));
  if (!h.valid()) return {errno_status("open", dir), {}};
  return {Status::ok(), std::move(h)};
}

Result<Handle> open_dir_at(const Handle& parent, const char* name, const fs::path& for_messages) {
  Handle h(::openat(parent.get(), name, kDirFlags | O_NOFOLLOW));
  if (!h.valid()) return {errno_status("open", for_messages), {}};
  return {Status::ok(), std::move(h)};
}

void remove_tree(const Handle& parent, const char* name, const Interrupted& interrupted) {
  // O_NOFOLLOW: a link (or a file) at this place is left as it is.
  Handle dir(::openat(parent.get(), name, kDirFlags | O_NOFOLLOW));
  if (!dir.valid()) return;
  make_owner_writable(dir.get());
  remove_contents(dir.get(), interrupted);
  dir = Handle();
  ::unlinkat(parent.get(), name, AT_REMOVEDIR);
}

Status copy_tree(const fs::path& src, const Handle& parent, const char* name, const fs::path& dst,
                 const Interrupted& interrupted) {
  Handle in(::open(src.c_str(), kDirFlags));
  if (!in.valid()) return errno_status("open", src);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno_status("stat", src);
  CopyJob job{interrupted, Status::ok(), {}, {}};
  job.ancestors.insert({st.st_dev, st.st_ino});
  Status s = job.copy_dir_from(in.get(), st, parent.get(), name, src, dst);
  if (s.is_interrupted()) return s;
  if (!s.is_ok()) job.fail(std::move(s));
  return job.first_failure;
}

Status flush_file_system(const Handle& h, const fs::path& for_messages) {
  const int fd = h.get();
#if defined(__linux__)
  if (::syncfs(fd) != 0) return errno_status("syncfs", for_messages);
  return Status::ok();
#elif defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) != 0 && ::fsync(fd) != 0) return errno_status("fsync", for_messages);
  return Status::ok();
#else
  ::sync();
  (void)fd;
  (void)for_messages;
  return Status::ok();
#endif
}

Status flush(const Handle& h, const fs::path& for_messages) {
  if (::fsync(h.get()) != 0 && errno != EINVAL) return errno_status("fsync", for_messages);
  return Status::ok();
}

Status rename_at(const Handle& parent, const char* from, const char* to, const fs::path& for_messages) {
  if (::renameat(parent.get(), from, parent.get(), to) != 0) return errno_status("rename", for_messages);
  return Status::ok();
}

namespace {

constexpr int kLockFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

// A lock file that only this user can open. flock needs no more than a
// descriptor opened for reading, so anyone else who can open the file can
// hold the lock as long as they like.
bool is_private(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// True while parent/name is still the file fd has open.
bool names_file(const Handle& parent, const char* name, int fd) {
  struct stat named, held;
  return ::fstatat(parent.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// flock, polled until the deadline: soon at first, then every 50 ms. ENOLCK
// when the file system cannot lock at all.
Status wait_flock(int fd, const fs::path& for_messages, std::chrono::steady_clock::time_point deadline,
                  const Interrupted& interrupted) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Status::ok();
    int err = errno;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS) {
      return Status::error("lock", for_messages, ENOLCK);
    }
    if (err != EWOULDBLOCK && err != EINTR) return Status::error("lock", for_messages, err);
    if (interrupted()) return Status::interrupted();
    if (std::chrono::steady_clock::now() >= deadline) return Status::error("lock", for_messages, ETIMEDOUT);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Puts a fresh private lock file in place of one others can open, and
// returns it locked; an invalid handle when another process did so first
// (the caller starts again). Replacers take turns on `spare`, private from
// its creation, so that none renames over the lock another has just put in
// place and handed to its holder: one that waited out the time-out holds
// no flock on the old file.
Result<Handle> replace_lock(const Handle& parent, const char* name, const std::string& spare,
                            const fs::path& for_messages, std::chrono::steady_clock::time_point deadline,
                            const Interrupted& interrupted) {
  const fs::path spare_path = for_messages.parent_path() / spare;
  Handle fd(::openat(parent.get(), spare.c_str(), kLockFlags, 0600));
  if (!fd.valid()) return {errno_status("open", spare_path), {}};
  Status s = wait_flock(fd.get(), spare_path, deadline, interrupted);
  if (!s.is_ok()) return {s, {}};
  // Renamed into place by the replacer before this one, or removed.
  if (!names_file(parent, spare.c_str(), fd.get())) return {Status::ok(), {}};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {errno_status("stat", spare_path), {}};
  if (!is_private(st)) {
    ::unlinkat(parent.get(), spare.c_str(), 0);
    return {Status::ok(), {}};
  }
  if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_private(st)) return {Status::ok(), {}};
  if (::renameat(parent.get(), spare.c_str(), parent.get(), name) != 0) {
    return {errno_status("rename", for_messages), {}};
  }
  return {Status::ok(), std::move(fd)};
}

}  // namespace

// The protocol the tree's updater follows too. A lock file others can open
// is replaced, never made private in place: a descriptor opened before a
// chmod stays good, while after the rename their flock is on a file no name
// leads to. It is replaced under its own flock, since an earlier version's
// shell or update, which knows no replacing, may be at work under it; and
// that flock is kept with the new one, so that an earlier version waiting on
// the old file does not start while this holder works. Only a holder of the
// old file that outlasts the time-out (it may be another user) is replaced
// without. Since the file can change under a waiter, whoever is granted the
// flock checks that the name still leads to what it locked, and starts
// again otherwise.
Result<std::optional<TreeLock>> TreeLock::acquire(const Handle& parent, const char* name,
                                                 const fs::path& for_messages, std::chrono::milliseconds timeout,
                                                 const Interrupted& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string spare = std::string(name) + ".new";
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Handle fd(::openat(parent.get(), name, kLockFlags, 0600));
    if (!fd.valid()) return {errno_status("open", for_messages), std::nullopt};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {errno_status("stat", for_messages), std::nullopt};
    const bool mine = is_private(st);
    Status s = wait_flock(fd.get(), for_messages, deadline, interrupted);
    const bool granted = s.is_ok();
    // A zero time-out asks only whether the lock is free: nothing is replaced under a holder.
    if (!mine && s.error_number() == ETIMEDOUT && timeout.count() > 0) s = Status::ok();
    if (s.error_number() == ENOLCK) return {Status::ok(), std::nullopt};
    if (!s.is_ok()) return {s, std::nullopt};
    if (!granted || names_file(parent, name, fd.get())) {
      if (mine) return {Status::ok(), TreeLock(std::move(fd), Handle())};
      auto replaced = replace_lock(parent, name, spare, for_messages, deadline, interrupted);
      if (replaced.status().error_number() == ENOLCK) return {Status::ok(), std::nullopt};
      if (!replaced.is_ok()) return {replaced.status(), std::nullopt};
      if (replaced.value().valid()) {
        return {Status::ok(), TreeLock(std::move(replaced).value(), granted ? std::move(fd) : Handle())};
      }
    }
    // Starting again follows another's change, but one that stays (a spare
    // not private that cannot be removed) would else be retried for ever.
    fd = Handle();
    if (interrupted()) return {Status::interrupted(), std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) {
      return {Status::error("lock", for_messages, ETIMEDOUT), std::nullopt};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace placement
