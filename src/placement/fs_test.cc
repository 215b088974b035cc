/*
 * Runs the tree copy, tree removal, rename, existence check and lock code against real files in
 * temporary directories. A test builds its fixture, usually opens the parent directory, passes
 * that with an entry name to the call under test, then checks the returned status and what is left
 * on disk. Several lock tests fork, because they need rivals in other processes. Those children
 * leave through _exit or a signal, so they run no destructors or gtest code, and the parent learns
 * the outcome from a pipe, waitpid or the files.
 */
#include "placement/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "placement/adoption.h"
#include "placement/test_util.h"

namespace placement {
namespace {
namespace fs = std::filesystem;

const Interrupted kNever = [] { return false; };

// Follows links, as stat does. A failed stat marks the test failed but does not stop it, and the
// caller then gets the zeroed struct.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Gives the two times different values, so that a copy which mixes them up is noticed: 1000000000
// s and 123456789 ns for access become 1000000007 s and 123456790 ns for modification. nsec + 1
// must stay below one second, so pass at most 999999998.
void set_times(const fs::path& p, long sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec + 7, nsec + 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(CopyTree, CopiesContentAndMetadata) {
  TempDir tmp;
  fs::path src = tmp.path() / "src";
  write_file(src / "VERSION", "1.0\n");
  write_file(src / "pkg" / "mod.py", std::string(300000, 'x'));
  write_file(src / "pkg" / "__pycache__" / "mod.cpython-311.pyc", "cached");
  ::chmod((src / "pkg" / "mod.py").c_str(), 0751);
  set_times(src / "pkg" / "mod.py", 1000000000, 123456789);
  // Four bytes are stored, with no terminating zero. The file system under the temporary directory
  // must support user attributes, or the test stops here.
  ASSERT_EQ(::setxattr((src / "VERSION").c_str(), "user.origin", "boot", 4, 0), 0) << "tmp lacks user xattrs";
  ::chmod((src / "pkg").c_str(), 0750);
  // Must come after the files in pkg are written, since creating an entry moves a directory's
  // modification time. The link made next goes into src, so it leaves pkg alone.
  set_times(src / "pkg", 1100000000, 987654321);
  fs::create_symlink("pkg/mod.py", src / "link_to_file");

  auto parent = open_dir(tmp.path());
  ASSERT_TRUE(parent.is_ok());
  Status s = copy_tree(src, parent.value(), "dst", tmp.path() / "dst", kNever);
  ASSERT_TRUE(s.is_ok()) << s.to_string();

  fs::path dst = tmp.path() / "dst";
  // Times first: reading the copies would move their access times.
  for (const char* rel : {"pkg/mod.py", "pkg", "VERSION", "."}) {
    SCOPED_TRACE(rel);
    // The "." entry stands for the root of each tree, so the top directory's own mode and
    // modification time are compared too.
    struct stat a = stat_of(src / rel), b = stat_of(dst / rel);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  }
  // Compares with the source as it is after the copy, not with the values set above. The check
  // therefore also fails if reading the source moved its access time and the copy kept the old
  // one.
  struct stat a = stat_of(src / "pkg" / "mod.py"), b = stat_of(dst / "pkg" / "mod.py");
  EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec);
  EXPECT_EQ(a.st_atim.tv_nsec, b.st_atim.tv_nsec);
  EXPECT_EQ(read_file(dst / "pkg" / "mod.py"), std::string(300000, 'x'));
  EXPECT_EQ(read_file(dst / "pkg" / "__pycache__" / "mod.cpython-311.pyc"), "cached");
  // A link is followed: its target's content arrives as a plain file.
  EXPECT_FALSE(fs::is_symlink(dst / "link_to_file"));
  EXPECT_EQ(read_file(dst / "link_to_file"), std::string(300000, 'x'));
  // The zeroed buffer supplies the terminator that the stored value lacks, which EXPECT_STREQ
  // relies on.
  char value[16] = {};
  EXPECT_EQ(::getxattr((dst / "VERSION").c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_STREQ(value, "boot");
}

TEST(CopyTree, BadEntriesFailTheCopyButTheRestIsCopied) {
  // Link targets resolve from the link's own directory, src. So "." is src itself, and following
  // it would descend without end, while ".." is the directory that holds both src and dst, so
  // following it would copy the copy into itself. A named pipe has no content to copy, and a plain
  // open for reading would block until a writer came.
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing. They return void, which
    // ASSERT_EQ requires of the function it is used in.
    void (*make)(const fs::path& at);
  } cases[] = {
      {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
      {"named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"link back up", [](const fs::path& at) { fs::create_symlink(".", at); }},
      {"link into the copy", [](const fs::path& at) { fs::create_symlink("..", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path src = tmp.path() / "src";
    write_file(src / "a" / "VERSION", "1");
    write_file(src / "z" / "last.py", "pass");
    // The name sorts between "a" and "z", so a copy that went in name order and stopped at the
    // first error would miss z/last.py.
    c.make(src / "m_bad");
    auto parent = open_dir(tmp.path());
    Status s = copy_tree(src, parent.value(), "dst", tmp.path() / "dst", kNever);
    EXPECT_FALSE(s.is_ok());
    EXPECT_EQ(read_file(tmp.path() / "dst" / "a" / "VERSION"), "1");
    EXPECT_EQ(read_file(tmp.path() / "dst" / "z" / "last.py"), "pass");
  }
}

TEST(CopyTree, RefusesAnExistingDestinationAndAMissingSource) {
  TempDir tmp;
  write_file(tmp.path() / "src" / "f", "1");
  fs::create_directories(tmp.path() / "dst");
  auto parent = open_dir(tmp.path());
  Status s = copy_tree(tmp.path() / "src", parent.value(), "dst", tmp.path() / "dst", kNever);
  EXPECT_EQ(s.error_number(), EEXIST);
  s = copy_tree(tmp.path() / "missing", parent.value(), "new", tmp.path() / "new", kNever);
  EXPECT_EQ(s.error_number(), ENOENT);
  // A copy that fails for want of a source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));
}

TEST(CopyTree, StopsWhenInterrupted) {
  TempDir tmp;
  for (int i = 0; i < 50; ++i) write_file(tmp.path() / "src" / ("f" + std::to_string(i)), "x");
  auto parent = open_dir(tmp.path());
  // The callback answers false three times and true on the fourth poll, so copy_tree has to poll
  // at least four times while it handles the 50 files.
  int polls = 0;
  Status s = copy_tree(tmp.path() / "src", parent.value(), "dst", tmp.path() / "dst",
                       [&polls] { return ++polls > 3; });
  EXPECT_TRUE(s.is_interrupted());
}

TEST(RemoveTree, NeverFollowsLinksAndRemovesReadOnlyTrees) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  fs::path tree = tmp.path() / "tree";
  write_file(tree / "sub" / "f", "x");
  // The link must be made before the modes drop to 0555: adding or removing an entry needs write
  // permission on its directory. For the same reason remove_tree, unless run by root, has to get
  // past those modes to empty the tree.
  fs::create_directory_symlink(outside, tree / "sub" / "link");
  ::chmod((tree / "sub").c_str(), 0555);
  ::chmod(tree.c_str(), 0555);
  fs::create_directory_symlink(outside, tmp.path() / "linked");
  write_file(tmp.path() / "plain", "file");

  auto parent = open_dir(tmp.path());
  remove_tree(parent.value(), "tree", kNever);
  // Only a real directory is removed. A link to a directory, a plain file and a missing name are
  // each left as they were, as the checks below confirm.
  remove_tree(parent.value(), "linked", kNever);
  remove_tree(parent.value(), "plain", kNever);
  remove_tree(parent.value(), "missing", kNever);

  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "linked"));
  EXPECT_EQ(read_file(tmp.path() / "plain"), "file");
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

TEST(Rename, ReplacesOnlyAnEmptyDirectory) {
  TempDir tmp;
  auto parent = open_dir(tmp.path());
  write_file(tmp.path() / "from" / "f", "new");
  fs::create_directories(tmp.path() / "empty");
  EXPECT_TRUE(rename_at(parent.value(), "from", "empty", tmp.path()).is_ok());
  EXPECT_EQ(read_file(tmp.path() / "empty" / "f"), "new");

  write_file(tmp.path() / "from2" / "f", "new");
  write_file(tmp.path() / "full" / "old", "old");
  Status s = rename_at(parent.value(), "from2", "full", tmp.path());
  // POSIX lets rename report a directory that is not empty with either error.
  EXPECT_TRUE(s.error_number() == ENOTEMPTY || s.error_number() == EEXIST) << s.to_string();
  EXPECT_EQ(read_file(tmp.path() / "full" / "old"), "old");
}

TEST(Exists, TellsAbsenceFromFailure) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  fs::create_symlink("nowhere", tmp.path() / "dangling");
  fs::create_symlink("loop", tmp.path() / "loop");
  // Each absent case fails differently underneath: "file/below" goes through something that is no
  // directory, "loop" is a link to itself, and "dangling" has no target. All must come back as a
  // successful "no", not as an error.
  const struct {
    const char* rel;
    bool present;
  } cases[] = {{"file", true}, {"missing", false}, {"file/below", false}, {"dangling", false},
               {"loop", false}, {"missing/below", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = entry_exists(tmp.path() / c.rel);
    ASSERT_TRUE(r.is_ok()) << r.status().to_string();
    EXPECT_EQ(r.value(), c.present);
  }
}

// A second process holds the lock, as another shell or the tree's updater
// would.
pid_t hold_lock_in_child(const fs::path& file, int ready_fd) {
  // Returns in the parent once the child has reported that it holds the lock. The parent reads
  // from ready_fd - 1, so the caller must pass the write end of a pipe whose two descriptors are
  // consecutive. The caller also has to kill and reap the child, which otherwise waits in pause.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The private mode matters: a lock file that others can open would be replaced after the
    // time-out, as a later test shows, instead of making the locker give up.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready_fd, &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  (void)!::read(ready_fd - 1, &c, 1);
  return pid;
}

TEST(TreeLock, WaitsABoundedTimeForAHolderThenGivesUp) {
  TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // hold_lock_in_child finds the read end by subtracting one from the write end.
  ASSERT_EQ(pipe_fds[1], pipe_fds[0] + 1);
  pid_t holder = hold_lock_in_child(tmp.path() / kLockName, pipe_fds[1]);
  auto parent = open_dir(tmp.path());

  auto start = std::chrono::steady_clock::now();
  auto r = TreeLock::acquire(parent.value(), kLockName, tmp.path(), std::chrono::milliseconds(300), kNever);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status().error_number(), ETIMEDOUT);
  EXPECT_GE(waited, std::chrono::milliseconds(300));

  // The third poll interrupts. The 30-second limit is far off by then, so the result can only come
  // from the callback.
  int polls = 0;
  r = TreeLock::acquire(parent.value(), kLockName, tmp.path(), std::chrono::seconds(30),
                        [&polls] { return ++polls > 2; });
  EXPECT_TRUE(r.status().is_interrupted());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops a flock when its last open descriptor closes, so once the holder is killed
  // and reaped the lock is free.
  r = TreeLock::acquire(parent.value(), kLockName, tmp.path(), std::chrono::seconds(5), kNever);
  EXPECT_TRUE(r.is_ok());
  EXPECT_TRUE(r.value().has_value());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A lock file others can open is replaced by a private one; a private one
// is kept.
TEST(TreeLock, IsAFileOfTheUsersAlone) {
  const struct {
    const char* name;
    int mode;  // of the lock file there before; -1 for none
    // Judged by the inode number: a new file put under the name has another one, while a mere
    // chmod would keep it.
    bool replaced;
  } cases[] = {{"none yet", -1, false},
               {"0644, as an earlier version made it", 0644, true},
               {"readable by the group only", 0640, true},
               {"writable by others only", 0602, true},
               {"private", 0600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / kLockName;
    struct stat before {};
    if (c.mode >= 0) {
      write_file(file, "");
      // Sets the exact mode, whatever the umask made of it when the file was written.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      before = stat_of(file);
    }
    auto parent = open_dir(tmp.path());
    auto r = TreeLock::acquire(parent.value(), kLockName, file, std::chrono::seconds(5), kNever);
    EXPECT_TRUE(r.is_ok()) << r.status().to_string();
    EXPECT_TRUE(r.is_ok() && r.value().has_value());
    struct stat after = stat_of(file);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    if (c.mode >= 0) {
      EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / (std::string(kLockName) + ".new")));
    // Held: another open of the name cannot take it.
    int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to one open of a file, so a second open conflicts even within this process.
    // It also shows that the lock is on the file now under the name, not on the one it replaced.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
  }
}

// A holder of a lock file others can open may be an earlier version's
// shell or update at work, which knows no replacing: the file is replaced
// only once it lets go. A holder that outlasts the time-out (another user,
// perhaps) is replaced all the same, since it could else hold every update
// back for ever.
TEST(TreeLock, ReplacesALockFileOthersCanOpenOnceItsHolderLetsGoOrOutlastsTheTimeOut) {
  // What the locker should meet: the holder finished first, the holder still at work when the
  // time-out ran out, or a refusal that leaves the old file in place.
  enum Found { kDone, kOutlasted, kRefused };
  const int earlier = O_RDWR | O_CREAT, theirs = O_RDONLY;
  const struct {
    const char* name;
    int flags;                        // the holder's open
    std::chrono::milliseconds works;  // how long the holder works; 0 for ever
    // Zero means a single try without waiting. That must end in ETIMEDOUT, and not count as a
    // holder that outlasted its time.
    std::chrono::milliseconds timeout;
    Found found;
  } cases[] = {
      {"an earlier version's update, done in a while", earlier, std::chrono::seconds(1), std::chrono::seconds(30),
       kDone},
      {"another user's read-only copy, let go in a while", theirs, std::chrono::seconds(1), std::chrono::seconds(30),
       kDone},
      {"another user's copy, held past a short time-out", theirs, {}, std::chrono::milliseconds(500), kOutlasted},
      {"an earlier version's, for a locker that does not wait", earlier, {}, {}, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / kLockName;
    // Exists just while the holder works: it is created after the lock is taken and removed before
    // the exit that frees the lock. If it is still there when acquire returns, the lock was
    // granted during the work.
    const fs::path at_work = tmp.path() / "at-work";
    write_file(file, "");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const struct stat before = stat_of(file);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open(file.c_str(), c.flags, 0644);
      ::flock(fd, LOCK_EX);
      ::close(::open(at_work.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      char one = 1;
      (void)!::write(pipe_fds[1], &one, 1);
      // A holder with no set working time stays here until the parent kills it, so its marker file
      // stays too.
      if (c.works.count() == 0) ::pause();
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(c.works).count()));
      ::unlink(at_work.c_str());
      ::_exit(0);
    }
    char one;
    // Waits until the holder has both the lock and its marker, so that acquire is certain to meet
    // a held lock and the clock below times acquire alone.
    ASSERT_EQ(::read(pipe_fds[0], &one, 1), 1);
    auto parent = open_dir(tmp.path());
    const auto start = std::chrono::steady_clock::now();
    {
      auto r = TreeLock::acquire(parent.value(), kLockName, file, c.timeout, kNever);
      const auto waited = std::chrono::steady_clock::now() - start;
      if (c.found == kRefused) {
        EXPECT_EQ(r.status().error_number(), ETIMEDOUT);
        EXPECT_EQ(stat_of(file).st_ino, before.st_ino);
      } else {
        ASSERT_TRUE(r.is_ok()) << r.status().to_string();
        EXPECT_TRUE(r.value().has_value());
        // Never while the earlier holder is at work, unless it outlasted the time-out.
        EXPECT_EQ(fs::exists(at_work), c.found == kOutlasted);
        if (c.found == kOutlasted) {
          EXPECT_GE(waited, c.timeout);
        }
        struct stat after = stat_of(file);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_FALSE(fs::exists(tmp.path() / (std::string(kLockName) + ".new")));
      }
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
}

// Lockers that all find a lock file others can open still take turns: one
// replaces it, and the rest lock what it put in place, never another copy.
TEST(TreeLock, LockersTakeTurnsWhileTheLockIsReplaced) {
  // The overlap looked for depends on timing, so eight lockers race in each of 20 rounds.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    const fs::path file = tmp.path() / kLockName;
    const fs::path inside = tmp.path() / "inside";
    write_file(file, "");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::vector<pid_t> lockers;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto parent = open_dir(tmp.path());
        auto r = TreeLock::acquire(parent.value(), kLockName, file, std::chrono::seconds(20), kNever);
        // Exit status 2 means the lock was not obtained, 1 that two lockers were inside at once,
        // and 0 that all went well. The lock is held until the process ends, after the marker is
        // removed.
        if (!r.is_ok() || !r.value().has_value()) ::_exit(2);
        // Fails when another holds the lock at the same time.
        int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(1);
        ::close(fd);
        ::usleep(1000);
        ::unlink(inside.c_str());
        ::_exit(0);
      }
      lockers.push_back(pid);
    }
    for (pid_t pid : lockers) {
      // Does not decode as a normal exit, so a waitpid that fails is reported too.
      int status = -1;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
  }
}

// A connector.lock.new that is no regular file, in a directory the locker
// cannot write, can be neither used nor removed: the locker gives up at the
// time-out rather than trying again for ever. Root, who could remove it,
// locks as a user who cannot.
TEST(TreeLock, EndsAtTheTimeOutWhenItsSpareCanBeNeitherUsedNorRemoved) {
  // Root is not bound by directory modes, so the 0555 below would not hinder it.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  TempDir tmp;
  const fs::path loose = tmp.path() / "loose";
  const fs::path file = loose / kLockName;
  const fs::path spare = loose / (std::string(kLockName) + ".new");
  // Lets the other user pass through the temporary directory to reach loose.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  write_file(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0);
  for (const fs::path& p : {file, spare, loose}) ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
  ASSERT_EQ(::chmod(loose.c_str(), 0555), 0);
  pid_t locker = ::fork();
  if (locker == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (::geteuid() != user && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
    auto parent = open_dir(loose);
    if (!parent.is_ok()) ::_exit(2);
    auto r = TreeLock::acquire(parent.value(), kLockName, file, std::chrono::milliseconds(500), kNever);
    ::_exit(r.status().error_number() == ETIMEDOUT ? 0 : 1);
  }
  int status = -1;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of blocking, so a locker that loops for ever fails the test after 30 seconds
  // rather than hanging it. A status still at -1 afterwards means the child was never reaped.
  while (::waitpid(locker, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < bound) {
    ::usleep(50000);
  }
  if (status == -1) {
    ::kill(locker, SIGKILL);
    ::waitpid(locker, nullptr, 0);
    FAIL() << "the locker never ended";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(TreeLock, NeverOpensThroughALink) {
  TempDir tmp;
  // The target exists and could be locked, so the error can only come from refusing the link
  // itself. ELOOP is what open reports for a link under O_NOFOLLOW.
  write_file(tmp.path() / "target", "");
  fs::create_symlink("target", tmp.path() / kLockName);
  auto parent = open_dir(tmp.path());
  auto r = TreeLock::acquire(parent.value(), kLockName, tmp.path(), std::chrono::seconds(1), kNever);
  EXPECT_EQ(r.status().error_number(), ELOOP);
}

}  // namespace
}  // namespace placement
