// The adoption's file-system steps on Windows. The system has no calls
// relative to a directory handle; every step below the loose parent goes by
// path, opens what it acts on without following reparse points (junctions,
// symbolic links), and holds a directory open without delete sharing while
// it works inside it, so that it cannot be renamed or swapped meanwhile.

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "placement/fs.h"

namespace placement {
namespace fs = std::filesystem;

Handle::~Handle() {
  if (valid()) CloseHandle(h_);
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Others may read and write inside, but not rename or remove it.
constexpr DWORD kSharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

Status win_status(const char* op, const fs::path& path, DWORD err = GetLastError()) {
  return Status::win32_error(op, path, err);
}

Handle open_path(const fs::path& path, DWORD access, DWORD share, DWORD flags, DWORD disposition = OPEN_EXISTING) {
  return Handle(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr), path);
}

// Opens the entry itself, never what a reparse point leads to.
Handle open_no_follow(const fs::path& path, DWORD access, DWORD share = kShareAll) {
  return open_path(path, access, share, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool information(const Handle& h, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(h.get(), &info) != 0;
}

bool is_directory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool is_reparse_point(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Clears the read-only attribute of the entry itself, so that it can go.
void make_removable(const fs::path& path) {
  Handle h = open_no_follow(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!h.valid()) return;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) return;
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

Result<std::vector<Entry>> list_entries(const fs::path& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {Status::ok(), {}};
    return {win_status("list", dir, err), {}};
  }
  std::vector<Entry> out;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") out.push_back({std::move(name), data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return {win_status("list", dir, err), {}};
  return {Status::ok(), std::move(out)};
}

void remove_contents(const fs::path& dir, const Interrupted& interrupted) {
  auto entries = list_entries(dir);
  for (const Entry& e : entries.value()) {
    if (interrupted()) return;
    fs::path child = dir / e.name;
    make_removable(child);
    if (is_reparse_point(e.attributes)) {
      // A junction or link goes as itself; what it leads to stays.
      if (is_directory(e.attributes)) RemoveDirectoryW(child.c_str());
      else DeleteFileW(child.c_str());
    } else if (is_directory(e.attributes)) {
      {
        Handle pinned = open_no_follow(child, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kSharePinned);
        BY_HANDLE_FILE_INFORMATION info;
        if (!pinned.valid() || !information(pinned, info) || is_reparse_point(info.dwFileAttributes)) continue;
        remove_contents(child, interrupted);
      }
      RemoveDirectoryW(child.c_str());
    } else {
      DeleteFileW(child.c_str());
    }
  }
}

using FileId = std::tuple<DWORD, DWORD, DWORD>;  // volume, index high, index low

FileId file_id(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

struct CopyJob {
  const Interrupted& interrupted;
  Status first_failure = Status::ok();
  std::set<FileId> ancestors;
  std::set<FileId> created;

  void fail(Status s) {
    if (first_failure.is_ok()) first_failure = std::move(s);
  }

  // Content, times and attributes; the read-only attribute last, once the
  // file needs no more writing. Flushed here: Windows has no call that
  // flushes a whole file system for an ordinary user.
  Status copy_file(const fs::path& src, const fs::path& dst) {
    Handle in = open_path(src, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!in.valid()) return win_status("open", src);
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(in, info)) return win_status("stat", src);
    if (GetFileType(in.get()) != FILE_TYPE_DISK || is_directory(info.dwFileAttributes)) {
      return Status::failure("copy", src, "not a regular file or directory");
    }
    Handle out = open_path(dst, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, FILE_ATTRIBUTE_NORMAL, CREATE_NEW);
    if (!out.valid()) return win_status("create", dst);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      if (interrupted()) return Status::interrupted();
      DWORD got = 0;
      if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return win_status("read", src);
      }
      if (got == 0) break;
      DWORD written = 0;
      if (!WriteFile(out.get(), buffer.data(), got, &written, nullptr) || written != got) {
        return win_status("write", dst);
      }
    }
    if (!FlushFileBuffers(out.get())) return win_status("flush", dst);
    if (!SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
      return win_status("set times", dst);
    }
    out = Handle();
    DWORD attributes = info.dwFileAttributes & kSettableAttributes;
    if (attributes != 0 && !SetFileAttributesW(dst.c_str(), attributes)) return win_status("set attributes", dst);
    return Status::ok();
  }

  Status copy_entries(const fs::path& src, const std::vector<Entry>& entries, const fs::path& dst) {
    for (const Entry& e : entries) {
      if (interrupted()) return Status::interrupted();
      fs::path src_entry = src / e.name;
      fs::path dst_entry = dst / e.name;
      // Links and junctions are followed: what they lead to is copied.
      Handle probe = open_path(src_entry, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
      BY_HANDLE_FILE_INFORMATION info;
      if (!probe.valid() || !information(probe, info)) {
        fail(win_status("stat", src_entry));
        continue;
      }
      probe = Handle();
      Status s = is_directory(info.dwFileAttributes) ? copy_dir(info, src_entry, dst_entry)
                                                     : copy_file(src_entry, dst_entry);
      if (s.is_interrupted()) return s;
      if (!s.is_ok()) fail(std::move(s));
    }
    return Status::ok();
  }

  Status copy_dir(const BY_HANDLE_FILE_INFORMATION& info, const fs::path& src, const fs::path& dst) {
    FileId key = file_id(info);
    if (created.count(key) || !ancestors.insert(key).second) {
      return Status::win32_error("copy", src, ERROR_CANT_RESOLVE_FILENAME);
    }
    Status s = copy_dir_from(info, src, dst);
    ancestors.erase(key);
    return s;
  }

  // Listed before the copy is created, so that a source that cannot be
  // listed leaves nothing behind.
  Status copy_dir_from(const BY_HANDLE_FILE_INFORMATION& info, const fs::path& src, const fs::path& dst) {
    auto entries = list_entries(src);
    if (!entries.is_ok()) return entries.status();
    if (!CreateDirectoryW(dst.c_str(), nullptr)) return win_status("mkdir", dst);
    // Held while its content is copied, so that it cannot be swapped for a
    // junction meanwhile.
    Handle pinned = open_no_follow(dst, FILE_READ_ATTRIBUTES, kSharePinned);
    BY_HANDLE_FILE_INFORMATION made;
    if (!pinned.valid() || !information(pinned, made) || is_reparse_point(made.dwFileAttributes)) {
      return win_status("open", dst);
    }
    created.insert(file_id(made));
    Status s = copy_entries(src, entries.value(), dst);
    pinned = Handle();
    if (s.is_interrupted()) return s;
    // A directory whose times or attributes cannot be set still counts as
    // copied: some file systems keep none for directories.
    {
      Handle out = open_no_follow(dst, FILE_WRITE_ATTRIBUTES);
      if (out.valid()) SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime);
    }
    DWORD attributes = info.dwFileAttributes & kSettableAttributes;
    if (attributes != 0) SetFileAttributesW(dst.c_str(), attributes);
    return Status::ok();
  }
};

bool counts_as_absent(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_BAD_PATHNAME:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<bool> entry_exists(const fs::path& path) {
  // No access asked for: only whether it (and what links lead to) is there.
  Handle h = open_path(path, 0, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (h.valid()) return {Status::ok(), true};
  DWORD err = GetLastError();
  if (counts_as_absent(err)) return {Status::ok(), false};
  if (err == ERROR_SHARING_VIOLATION) return {Status::ok(), true};
  return {win_status("stat", path, err), false};
}

Result<PathWalk> walk_down(const fs::path& path, const StepCheck&, const PathWalk* from) {
  PathWalk walk;
  walk.resolved = from && path.is_relative() ? from->resolved / path : path;
  walk.last.place = walk.resolved;
  walk.last.owner = effective_user();
  return {Status::ok(), std::move(walk)};
}

std::uint32_t effective_user() { return 0; }

std::optional<UserEntry> user_entry(std::uint32_t) { return std::nullopt; }

Status make_dirs(const fs::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return is_directory(attributes) ? Status::ok() : Status::win32_error("mkdir", dir, ERROR_ALREADY_EXISTS);
  }
  DWORD err = GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return win_status("mkdir", dir, err);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    Status s = make_dirs(parent);
    if (!s.is_ok()) return s;
  }
  if (CreateDirectoryW(dir.c_str(), nullptr)) return Status::ok();
  err = GetLastError();
  // Another process may have made it in the meantime.
  attributes = GetFileAttributesW(dir.c_str());
  if (err == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && is_directory(attributes)) {
    return Status::ok();
  }
  return win_status("mkdir", dir, err);
}

Result<Handle> open_dir(const fs::path& dir) {
  Handle h = open_path(dir, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kSharePinned,
                       FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.valid()) return {win_status("open", dir), {}};
  return {Status::ok(), std::move(h)};
}

Result<Handle> open_dir_at(const Handle& parent, const char* name, const fs::path& for_messages) {
  Handle h = open_no_follow(parent.path() / name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            kSharePinned);
  if (!h.valid()) return {win_status("open", for_messages), {}};
  BY_HANDLE_FILE_INFORMATION info;
  if (!information(h, info)) return {win_status("stat", for_messages), {}};
  if (is_reparse_point(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) {
    return {Status::win32_error("open", for_messages, ERROR_DIRECTORY), {}};
  }
  return {Status::ok(), std::move(h)};
}

void remove_tree(const Handle& parent, const char* name, const Interrupted& interrupted) {
  fs::path top = parent.path() / name;
  {
    Handle pinned = open_no_follow(top, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kSharePinned);
    BY_HANDLE_FILE_INFORMATION info;
    if (!pinned.valid() || !information(pinned, info)) return;
    // A junction, a link or a file at this place is left as it is.
    if (is_reparse_point(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) return;
    remove_contents(top, interrupted);
  }
  if (interrupted()) return;
  make_removable(top);
  RemoveDirectoryW(top.c_str());
}

Status copy_tree(const fs::path& src, const Handle& parent, const char* name, const fs::path& dst_for_messages,
                 const Interrupted& interrupted) {
  Handle in = open_path(src, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (!in.valid()) return win_status("open", src);
  BY_HANDLE_FILE_INFORMATION info;
  if (!information(in, info)) return win_status("stat", src);
  if (!is_directory(info.dwFileAttributes)) return Status::win32_error("open", src, ERROR_DIRECTORY);
  CopyJob job{interrupted, Status::ok(), {}, {}};
  job.ancestors.insert(file_id(info));
  (void)dst_for_messages;
  Status s = job.copy_dir_from(info, src, parent.path() / name);
  if (s.is_interrupted()) return s;
  if (!s.is_ok()) job.fail(std::move(s));
  return job.first_failure;
}

// Every file was flushed as it was copied.
Status flush_file_system(const Handle&, const fs::path&) { return Status::ok(); }

// NTFS journals its directories; a directory handle cannot be flushed
// without write access that an ordinary user may lack.
Status flush(const Handle&, const fs::path&) { return Status::ok(); }

Status rename_at(const Handle& parent, const char* from, const char* to, const fs::path& for_messages) {
  // Without MOVEFILE_REPLACE_EXISTING any entry at `to`, even an empty
  // directory, makes the rename fail.
  if (!MoveFileExW((parent.path() / from).c_str(), (parent.path() / to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return win_status("rename", for_messages);
  }
  return Status::ok();
}

Result<std::optional<TreeLock>> TreeLock::acquire(const Handle& parent, const char* name,
                                                 const fs::path& for_messages, std::chrono::milliseconds timeout,
                                                 const Interrupted& interrupted) {
  // The first byte, as the tree's updater locks it (msvcrt.locking).
  Handle h = open_path(parent.path() / name, GENERIC_READ | GENERIC_WRITE, kShareAll,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, OPEN_ALWAYS);
  if (!h.valid()) return {win_status("open", for_messages), std::nullopt};
  BY_HANDLE_FILE_INFORMATION info;
  if (!information(h, info)) return {win_status("stat", for_messages), std::nullopt};
  if (is_reparse_point(info.dwFileAttributes)) {
    return {Status::win32_error("open", for_messages, ERROR_CANT_ACCESS_FILE), std::nullopt};
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return {Status::ok(), TreeLock(std::move(h), Handle())};
    }
    DWORD err = GetLastError();
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return {Status::ok(), std::nullopt};
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return {win_status("lock", for_messages, err), std::nullopt};
    }
    if (interrupted()) return {Status::interrupted(), std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) {
      return {Status::win32_error("lock", for_messages, ERROR_TIMEOUT), std::nullopt};
    }
    Sleep(static_cast<DWORD>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace placement
