// The adoption's file-system steps on Windows, against the real file system.

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "placement/adoption.h"
#include "placement/fs.h"
#include "placement/version.h"
#include "runtime/executable.h"
#include "support.h"

namespace placement {
namespace {

namespace fs = std::filesystem;
using wintest::TempDir;
using wintest::read_file;
using wintest::write_file;

// Passed wherever a step asks whether to give up; answering false lets the step run to its own
// end.
const Interrupted kNever = [] { return false; };
// Wine before 9 implements no reparse points; Windows itself does.
constexpr const char* kNoJunctions = "this system makes no directory junctions (FSCTL_SET_REPARSE_POINT failed), error ";

// Checks with EXPECT because gtest's ASSERT macros return without a value, which a function
// returning a Handle cannot do. The handle is moved out, so the caller owns it.
Handle open_or_die(const fs::path& dir) {
  auto r = open_dir(dir);
  EXPECT_TRUE(r.is_ok()) << r.status().to_string();
  return std::move(r.value());
}

// A directory junction at `link` leading to `target`, as mklink /J makes it.
bool make_junction(const fs::path& link, const fs::path& target) {
  // A reparse point is set on an existing empty directory, so that comes first. An entry already
  // at `link` makes this fail and is left untouched.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
  std::wstring print = fs::absolute(target).native();
  // Sizes are in bytes and count a null after each name. For the target C:\t the substitute has 8
  // characters and the print name 4, so this is (9 + 5) * 2 = 28.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Eight bytes hold the tag, the data length and a reserved field, and eight more hold the four
  // 16-bit offsets and lengths of the names. The vector starts zeroed, which leaves the reserved
  // field at 0.
  std::vector<char> buffer(8 + 8 + names);
  auto put16 = [&](std::size_t at, std::size_t v) {
    WORD w = static_cast<WORD>(v);
    std::memcpy(buffer.data() + at, &w, 2);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The data length leaves out the first eight bytes: 36 of the 44 in the C:\t example.
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  // Offsets count from the start of the names and step over the null, while lengths leave it out.
  // For C:\t the substitute is at 0 with length 16, the print name at 18 with length 8.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  // Opening a directory needs the backup flag; the reparse flag opens the entry itself and not
  // what it may lead to.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                            &got, nullptr);
  CloseHandle(h);
  // Takes the empty directory away again, so a failed call does not leave a plain directory where
  // the caller expected a junction.
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

// Each case first lets the rename fail, then clears the destination and repeats the same call. The
// second call succeeding shows that the entry at the destination, and nothing else, caused the
// failure.
TEST(WindowsFs, RenameFailsOnAnyEntryAtTheDestination) {
  TempDir tmp;
  Handle parent = open_or_die(tmp.path());
  struct Case {
    const char* name;
    void (*lay_out)(const fs::path&);
  } cases[] = {
      {"empty directory", [](const fs::path& p) { CreateDirectoryW(p.c_str(), nullptr); }},
      {"directory with a file",
       [](const fs::path& p) {
         CreateDirectoryW(p.c_str(), nullptr);
         write_file(p / "x", "x");
       }},
      {"file", [](const fs::path& p) { write_file(p, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(tmp.path() / "connector.new");
    c.lay_out(tmp.path() / "connector");
    Status s = rename_at(parent, "connector.new", "connector", tmp.path());
    EXPECT_FALSE(s.is_ok());
    EXPECT_TRUE(fs::exists(tmp.path() / "connector.new"));
    fs::remove_all(tmp.path() / "connector");
    EXPECT_TRUE(rename_at(parent, "connector.new", "connector", tmp.path()).is_ok());
    // Removes the renamed directory so that the next case starts with neither name taken.
    fs::remove_all(tmp.path() / "connector");
  }
}

TEST(WindowsFs, CopyKeepsContentTimesAndTheReadOnlyAttribute) {
  if (!wintest::read_only_attributes_writable()) GTEST_SKIP() << wintest::kReadOnlyAttributesSkip;
  TempDir tmp;
  fs::path src = tmp.path() / "src";
  fs::create_directories(src / "core" / "deep");
  write_file(src / "VERSION", "1.2.3\n");
  write_file(src / "core" / "locked.py", "x = 1\n");
  write_file(src / "core" / "deep" / "plain.py", std::string(300000, 'p'));
  // Set only after the contents are written, since a read-only file could not be opened for
  // writing any more.
  SetFileAttributesW((src / "core" / "locked.py").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(SetFileAttributesW((src / "core").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Some 400 days back, so a copy stamped with the current time cannot match by chance.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(src / "VERSION", old_time);

  Handle parent = open_or_die(tmp.path());
  Status s = copy_tree(src, parent, "connector.new", tmp.path() / "connector.new", kNever);
  ASSERT_TRUE(s.is_ok()) << s.to_string();
  fs::path dst = tmp.path() / "connector.new";
  EXPECT_EQ(read_file(dst / "core" / "deep" / "plain.py"), std::string(300000, 'p'));
  EXPECT_EQ(fs::last_write_time(dst / "VERSION"), fs::last_write_time(src / "VERSION"));
  DWORD locked = GetFileAttributesW((dst / "core" / "locked.py").c_str());
  EXPECT_TRUE(locked & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(locked & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(GetFileAttributesW((dst / "VERSION").c_str()) & FILE_ATTRIBUTE_READONLY);
  // Directories keep what the file system keeps of theirs (Wine keeps no
  // read-only attribute for them); what it cannot keep is no failure.
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  // Compares with what the source reads back, not with what was asked for, and masks out the other
  // attribute bits so that they do not matter.
  EXPECT_EQ(GetFileAttributesW((dst / "core").c_str()) & kKept, GetFileAttributesW((src / "core").c_str()) & kKept);

  // The copy must not exist beforehand, and a read-only copy still goes.
  EXPECT_FALSE(copy_tree(src, parent, "connector.new", dst, kNever).is_ok());
  remove_tree(parent, "connector.new", kNever);
  EXPECT_FALSE(fs::exists(dst));
}

// Both junctions lead to one directory outside the trees being removed. Its file "precious" is the
// witness: a removal that went through either junction would take it away.
TEST(WindowsFs, RemovalsNeverFollowJunctions) {
  TempDir tmp;
  fs::path target = tmp.path() / "elsewhere";
  fs::create_directory(target);
  write_file(target / "precious", "keep");
  if (!make_junction(tmp.path() / "connector.new", target)) GTEST_SKIP() << kNoJunctions << GetLastError();
  fs::create_directories(tmp.path() / "connector" / "sub");
  ASSERT_TRUE(make_junction(tmp.path() / "connector" / "sub" / "link", target));
  Handle parent = open_or_die(tmp.path());

  // At the staging place the junction is left as it is.
  remove_tree(parent, "connector.new", kNever);
  EXPECT_TRUE(GetFileAttributesW((tmp.path() / "connector.new").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(read_file(target / "precious"), "keep");
  // Inside a tree it goes as itself; what it leads to stays.
  remove_tree(parent, "connector", kNever);
  EXPECT_FALSE(fs::exists(tmp.path() / "connector"));
  EXPECT_EQ(read_file(target / "precious"), "keep");
  // A rename onto the junction fails: it is an entry at the destination.
  fs::create_directory(tmp.path() / "staged");
  // Relies on the junction still being at "connector.new" after the first removal. Were the name
  // free, the rename would succeed and this check would fail.
  EXPECT_FALSE(rename_at(parent, "staged", "connector.new", tmp.path()).is_ok());
}

// Copying treats a junction differently from removing: it goes through and writes a real directory
// with the files, so the copy does not depend on the target staying where it is.
TEST(WindowsFs, CopyFollowsAJunctionAsADirectory) {
  TempDir tmp;
  fs::path src = tmp.path() / "src";
  fs::create_directories(src);
  fs::create_directories(tmp.path() / "shared");
  write_file(tmp.path() / "shared" / "lib.py", "lib");
  if (!make_junction(src / "shared", tmp.path() / "shared")) GTEST_SKIP() << kNoJunctions << GetLastError();
  Handle parent = open_or_die(tmp.path());
  Status s = copy_tree(src, parent, "dst", tmp.path() / "dst", kNever);
  ASSERT_TRUE(s.is_ok()) << s.to_string();
  // The attributes are those of the entry itself, so a copied junction would show here. A missing
  // entry fails too, because the error value has all bits set.
  EXPECT_FALSE(GetFileAttributesW((tmp.path() / "dst" / "shared").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(read_file(tmp.path() / "dst" / "shared" / "lib.py"), "lib");
}

// One child holds the lock for 1500 ms while this process tries three times: with a short limit
// that runs out, with a callback that interrupts, and with a limit long enough to outlast the
// child.
TEST(WindowsFs, LockSerialisesTwoProcesses) {
  TempDir tmp;
  Handle parent = open_or_die(tmp.path());
  wintest::Child holder(runtime::own_executable(), {L"--child-hold-lock", tmp.path().native(), L"1500"});
  // Fixes the order: the child prints this only once it has the lock. Without the wait this
  // process could take the lock first.
  ASSERT_EQ(holder.read_line(), "locked");

  // The limit of 200 ms is well inside the child's 1500 ms, so this try ends by time and not by
  // getting the lock.
  auto r = TreeLock::acquire(parent, kLockName, tmp.path(), std::chrono::milliseconds(200), kNever);
  EXPECT_FALSE(r.is_ok());
  EXPECT_EQ(r.status().error_number(), ERROR_TIMEOUT);
  // A Windows code stays one: it is described, and raised, as Windows' own.
  EXPECT_EQ(r.status().error_space(), ErrorSpace::kWin32);
  EXPECT_EQ(r.status().to_string().find("Windows error"), std::string::npos) << r.status().to_string();
  bool interrupted = false;
  // The assignment yields true, so the first time the callback is asked it ends the wait, long
  // before the 30 seconds are up.
  r = TreeLock::acquire(parent, kLockName, tmp.path(), std::chrono::seconds(30), [&] { return interrupted = true; });
  EXPECT_TRUE(r.status().is_interrupted());

  auto start = std::chrono::steady_clock::now();
  r = TreeLock::acquire(parent, kLockName, tmp.path(), std::chrono::seconds(30), kNever);
  ASSERT_TRUE(r.is_ok()) << r.status().to_string();
  // The value is itself an optional, so an ok status alone would not show that a lock is held.
  EXPECT_TRUE(r.value().has_value());
  // About 200 of the child's 1500 ms went to the first try, leaving roughly 1300. The bound of 300
  // shows that this call really waited, with room for a slow machine.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The child returns 0 only after it has taken the lock and slept; its other statuses mean that
  // it never held it.
  EXPECT_EQ(holder.wait(), 0u);
}

// A path that cannot name an entry is a plain "no" and not an error. That covers a missing parent,
// a file used as a directory and a name with a character Windows forbids.
TEST(WindowsFs, ExistenceTest) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {
      {tmp.path() / "file", true},
      {tmp.path(), true},
      {tmp.path() / "missing", false},
      {tmp.path() / "missing" / "VERSION", false},
      {tmp.path() / "file" / "VERSION", false},
      {tmp.path() / "bad<name", false},
  };
  for (const Case& c : cases) {
    auto r = entry_exists(c.path);
    EXPECT_TRUE(r.is_ok()) << wintest::utf8(c.path.native()) << ": " << r.status().to_string();
    EXPECT_EQ(r.value(), c.exists) << wintest::utf8(c.path.native());
  }
}

TEST(WindowsFs, VersionFileReading) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "crlf");
  // The decoder turns the CR LF into a single newline; the leading space and that newline are then
  // dropped by _version, which leaves "1.2".
  write_file(tmp.path() / "crlf" / "VERSION", " 1.2\r\n");
  fs::create_directories(tmp.path() / "dir" / "VERSION");
  fs::create_directories(tmp.path() / "none");
  EXPECT_EQ(_version(tmp.path() / "crlf", wintest::ansi_text).value(), U"1.2");
  // A directory in the place of the file reads as an empty version with an ok status, the same as
  // no file at all.
  EXPECT_EQ(_version(tmp.path() / "dir", wintest::ansi_text).value(), U"");
  EXPECT_EQ(_version(tmp.path() / "none", wintest::ansi_text).value(), U"");
  // Parts compare as numbers, 10 above 9; compared as text, "1.10" would sort before "1.9".
  EXPECT_TRUE(_is_newer(U"1.10", U"1.9"));
}

}  // namespace
}  // namespace placement
