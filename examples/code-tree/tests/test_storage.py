"""The per-user tree on disk: what a killed update left, the swap, the
private directories an update unpacks into and lends a tree from."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from bundles import end, gz, member, tree
from connector.core import bundle, storage, tree_lock, versions
from connector.core.files import shown
from connector import platform as places
from connector.platform import detect_platform
import support
from support import InstallationCase

if os.name != "nt":
    import fcntl


class StorageTest(InstallationCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.loose)
        self.platform = detect_platform()
        # What no removal may reach: a directory that links lead to.
        self.outside = os.path.join(self.root, "outside")
        self.write(os.path.join(self.outside, "keep.txt"), "mine")

    def listing(self, top):
        out = []
        for dirpath, dirnames, filenames in os.walk(top):
            out += [os.path.relpath(os.path.join(dirpath, n), top) for n in dirnames + filenames]
        return sorted(out)

    def clear(self, top):
        for dirpath, _, _ in os.walk(top):
            os.chmod(dirpath, 0o755)
        shutil.rmtree(top, ignore_errors=True)

    def deep(self, top, depth):
        os.makedirs(top)
        path = top
        for _ in range(depth):  # os.makedirs recurses
            path = os.path.join(path, "d")
            os.mkdir(path)
        return path

    def test_what_a_killed_update_left_goes_when_the_lock_is_taken(self):
        def download(loose):
            self.write(os.path.join(loose, ".download-k1ll3d"), "partial")

        def sealed_and_deep(loose):
            bottom = self.deep(os.path.join(loose, ".unpack-k1ll3d", "connector"), 1000)
            os.chmod(os.path.dirname(bottom), 0o555)

        def links_out(loose):
            old = self.copy_tree(os.path.join(loose, "connector.old"), "1.0.0")
            os.symlink(self.outside, os.path.join(old, "to-outside"))
            os.symlink(os.path.join(self.outside, "keep.txt"), os.path.join(old, "to-file"))

        def is_a_link_out(loose):
            os.symlink(self.outside, os.path.join(loose, ".unpack-link"))

        cases = [("a download", download), ("an unpacked tree, sealed and 1,000 deep", sealed_and_deep),
                 ("an old tree with links out of it", links_out), ("a link where an unpacked tree was", is_a_link_out)]
        self.copy_tree(self.user_tree, "1.0.5")
        tree_before, outside_before = self.listing(self.user_tree), self.listing(self.outside)
        for name, make in cases:
            with self.subTest(name):
                make(self.loose)
                with storage.locked(self.platform, 5):
                    self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock"])
                self.assertEqual(self.listing(self.user_tree), tree_before)
                self.assertEqual(self.listing(self.outside), outside_before)

    def hold(self, path, flags, at_work, hold_for=None):
        """A process that opened path (an earlier version, with the mode
        0644 it made, or another user, with only a read-only descriptor),
        holds its flock and works (at_work is there) for hold_for seconds,
        or until the case ends."""
        script = "import fcntl, os, sys, time\nfd = os.open(sys.argv[1], int(sys.argv[2]), 0o644)\n" \
                 "fcntl.flock(fd, fcntl.LOCK_EX)\nopen(sys.argv[3], 'x').close()\nprint('holding', flush=True)\n" \
                 "time.sleep(float(sys.argv[4])) if sys.argv[4] else sys.stdin.read()\nos.unlink(sys.argv[3])\n"
        proc = subprocess.Popen([support.PYTHON, "-I", "-c", script, path, str(flags), at_work,
                                 "" if hold_for is None else str(hold_for)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        self.addCleanup(proc.communicate)
        self.assertEqual(proc.stdout.readline(), b"holding\n")
        return proc

    @unittest.skipIf(os.name == "nt", "no permission bits on Windows")
    def test_the_lock_is_this_users_alone(self):
        lock = os.path.join(self.loose, "connector.lock")
        # (case, the mode of the lock file there before or None, replaced)
        cases = [("none yet", None, False), ("0644, as an earlier version made it", 0o644, True),
                 ("readable by the group only", 0o640, True), ("writable by others only", 0o602, True),
                 ("private", 0o600, False)]
        for name, mode, replaced in cases:
            with self.subTest(name):
                if os.path.lexists(lock):
                    os.unlink(lock)
                if mode is not None:
                    self.write(lock, "")
                    os.chmod(lock, mode)
                    before = os.stat(lock).st_ino
                with storage.locked(self.platform, 5):
                    st = os.lstat(lock)
                    self.assertEqual(oct(st.st_mode), oct(stat.S_IFREG | 0o600))
                    if mode is not None:
                        self.assertEqual(st.st_ino != before, replaced)
                    self.assertEqual(sorted(os.listdir(self.loose)), ["connector.lock"])
                    fd = os.open(lock, os.O_RDONLY)
                    try:
                        with self.assertRaises(BlockingIOError):
                            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    finally:
                        os.close(fd)

    @unittest.skipIf(os.name == "nt", "no permission bits on Windows")
    def test_a_lock_file_others_can_open_is_replaced_once_its_holder_lets_go_or_outlasts_the_time_out(self):
        lock, at_work = os.path.join(self.loose, "connector.lock"), os.path.join(self.root, "at-work")
        earlier, theirs = os.O_RDWR | os.O_CREAT, os.O_RDONLY
        # (case, the holder's open, how long it works or None for ever, time-out, what the locker finds)
        cases = [("an earlier version's update, done in a while", earlier, 1, 30, "done"),
                 ("another user's read-only copy, let go in a while", theirs, 1, 30, "done"),
                 ("another user's copy, held past a short time-out", theirs, None, 0.5, "outlasted"),
                 ("an earlier version's, for a locker that does not wait", earlier, None, 0, "refused")]
        for name, flags, hold_for, timeout, found in cases:
            with self.subTest(name):
                if os.path.lexists(lock):
                    os.unlink(lock)
                self.write(lock, "")
                os.chmod(lock, 0o644)
                before = os.stat(lock).st_ino
                holder = self.hold(lock, flags, at_work, hold_for)
                start = time.monotonic()
                try:
                    if found == "refused":
                        with self.assertRaises(tree_lock.LockError):
                            tree_lock.take(lock, timeout)
                        self.assertEqual(os.stat(lock).st_ino, before)
                        continue
                    with storage.locked(self.platform, timeout):
                        waited = time.monotonic() - start
                        # Never while the earlier holder is at work, unless it outlasted the time-out.
                        self.assertEqual(os.path.exists(at_work), found == "outlasted")
                        if found == "outlasted":
                            self.assertGreaterEqual(waited, timeout)
                        st = os.lstat(lock)
                        self.assertEqual(oct(st.st_mode), oct(stat.S_IFREG | 0o600))
                        self.assertNotEqual(st.st_ino, before)
                        self.assertEqual(sorted(os.listdir(self.loose)), ["connector.lock"])
                finally:
                    holder.communicate()

    @unittest.skipIf(os.name == "nt", "no permission bits on Windows")
    def test_a_spare_lock_file_that_cannot_be_replaced_ends_the_wait_at_the_time_out(self):
        # A connector.lock.new that is no regular file, in a directory the
        # locker cannot write: it can be neither used nor removed. Root, who
        # could remove it, locks as a user who cannot.
        user = 65534 if os.geteuid() == 0 else os.geteuid()
        loose = os.path.join(self.root, "readable", "loose")
        os.makedirs(loose)
        os.chmod(self.root, 0o755)
        os.chmod(os.path.dirname(loose), 0o755)
        lock = os.path.join(loose, "connector.lock")
        self.write(lock, "")
        os.chmod(lock, 0o644)
        os.mkfifo(lock + ".new", 0o600)
        for path in (lock, lock + ".new", loose):
            os.chown(path, user, user)
        os.chmod(loose, 0o555)
        self.addCleanup(os.chmod, loose, 0o755)
        pid = os.fork()
        if pid == 0:
            try:
                if os.geteuid() != user:
                    os.setgid(user)
                    os.setuid(user)
                try:
                    tree_lock.take(lock, 0.5)
                except tree_lock.LockError:
                    os._exit(0)
                os._exit(1)
            except BaseException:
                os._exit(2)
        status = [0, 0]

        def ended():
            status[:] = os.waitpid(pid, os.WNOHANG)
            return status[0] == pid
        if not support.wait_for(ended, 30):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.fail("the locker never ended")
        self.assertEqual(os.waitstatus_to_exitcode(status[1]), 0)

    @unittest.skipIf(os.name == "nt", "no permission bits on Windows")
    def test_updaters_take_turns_while_the_lock_is_replaced(self):
        lock, inside = os.path.join(self.loose, "connector.lock"), os.path.join(self.loose, "inside")

        def locker():
            """In a child: takes the lock and makes a file that another
            holding it at the same time would find there."""
            try:
                fds = tree_lock.take(lock, 20)
                os.close(os.open(inside, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                os.unlink(inside)
                tree_lock.release(fds)
                os._exit(0)
            except BaseException:
                os._exit(1)

        for round_ in range(100):
            with self.subTest(round=round_):
                if os.path.lexists(lock):
                    os.unlink(lock)
                self.write(lock, "")
                os.chmod(lock, 0o644)
                lockers = []
                for _ in range(8):
                    pid = os.fork()
                    if pid == 0:
                        locker()
                    lockers.append(pid)
                statuses = [os.waitpid(pid, 0)[1] for pid in lockers]
                self.assertEqual(statuses, [0] * 8)
                self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode), 0o600)

    def test_swap_in_leaves_the_new_tree_and_nothing_else(self):
        def nothing(loose):
            pass

        def a_tree(loose):
            self.copy_tree(self.user_tree, "1.0.5")

        def a_sealed_tree_and_leftovers(loose):
            self.copy_tree(self.user_tree, "1.0.5")
            os.chmod(os.path.join(self.user_tree, "core"), 0o555)
            self.copy_tree(os.path.join(loose, "connector.new"), "0.9")
            self.deep(os.path.join(loose, "connector.old"), 100)

        cases = [("no per-user tree yet", nothing), ("a per-user tree", a_tree),
                 ("a sealed per-user tree, a staged tree and an old one left", a_sealed_tree_and_leftovers)]
        for number, (name, make) in enumerate(cases, 1):
            with self.subTest(name):
                self.clear(self.user_tree)
                make(self.loose)
                new = self.copy_tree(os.path.join(self.loose, ".unpack-new", "connector"), f"1.1.{number}")
                storage.swap_in(self.platform, new)
                self.assertEqual(versions.read_version(self.user_tree), f"1.1.{number}")
                self.assertEqual(sorted(os.listdir(self.loose)), [".unpack-new", "connector"])
                self.assertEqual(os.listdir(os.path.join(self.loose, ".unpack-new")), [])
                os.rmdir(os.path.join(self.loose, ".unpack-new"))

    def test_a_bundle_is_unpacked_privately_and_its_directory_goes(self):
        good = os.path.join(self.root, "good.tar.gz")
        with open(good, "wb") as f:
            f.write(gz(tree(version="1.1.0") + end()))
        with storage.unpacked(self.loose, good, "good.tar.gz") as unpacked:
            self.assertEqual(versions.read_version(unpacked), "1.1.0")
            self.assertTrue(os.path.basename(os.path.dirname(unpacked)).startswith(".unpack-"))
        self.assertEqual(os.listdir(self.loose), [])
        # Within the reader's bound on a name, too long for the system below the private directory.
        too_long = "connector/" + ("d" * 250 + "/") * 16 + "f" * 60
        cases = [
            ("no archive", b"<html>not found</html>", "refusing the bundle 'bad.tar.gz': it is not a gzip-compressed "
                                                       "tar archive"),
            ("a name too long for this system, after files written", gz(tree(member("connector/first", data=b"x"),
                                                                             member(too_long, data=b"x")) + end()),
             f"refusing the bundle 'bad.tar.gz': member {shown(too_long)}: name too long for this system"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                bad = os.path.join(self.root, "bad.tar.gz")
                with open(bad, "wb") as f:
                    f.write(data)
                with self.assertRaises(bundle.BundleError) as refused:
                    with storage.unpacked(self.loose, bad, "bad.tar.gz"):
                        self.fail("a refused bundle was unpacked")
                self.assertEqual(str(refused.exception), message)
                self.assertEqual(os.listdir(self.loose), [])

    def test_a_lent_tree_comes_back_however_the_check_ends(self):
        def passes(home):
            pass

        def raises(home):
            raise KeyboardInterrupt

        self.copy_tree(self.user_tree, "1.0.5")
        for name, check in (("the check passes", passes), ("the check is interrupted", raises)):
            with self.subTest(name):
                new = self.copy_tree(os.path.join(self.loose, ".unpack-new", "connector"), "1.1.0")
                before = self.listing(new)
                try:
                    with storage.lent_home(self.platform, new) as (home, env, lent):
                        self.assertEqual(lent, os.path.join(places.loose_parent(places.os_tag(), env, lambda: home), "connector"))
                        self.assertEqual((env["HOME"], versions.read_version(lent)), (home, "1.1.0"))
                        self.assertFalse(os.path.exists(new))
                        check(home)
                except KeyboardInterrupt:
                    pass
                self.assertEqual(self.listing(new), before)
                self.assertEqual(sorted(os.listdir(self.loose)), [".unpack-new", "connector"])
                self.assertEqual(versions.read_version(self.user_tree), "1.0.5")
                self.clear(os.path.join(self.loose, ".unpack-new"))


if __name__ == "__main__":
    unittest.main()
