"""Tree adoption: when the bootstrap tree is copied, and that nothing is lost on the way."""

import glob
import os
import pwd
import random
import shutil
import signal
import subprocess
import threading
import time

from filelock import FileLock

from harness import LOCK_NAME, STAGING_NAME, Case, base_env

NOBODY = 65534


class Adoption(Case):
    def staging(self):
        return os.path.join(self.loose, STAGING_NAME)

    def assert_adopted(self):
        self.assertEqual(self.snapshot(self.user_tree), self.snapshot(self.bootstrap_real))
        self.assertFalse(os.path.lexists(self.staging()))

    def write_version(self, tree, data):
        with open(os.path.join(tree, "VERSION"), "wb") as f:
            f.write(data)

    def test_when_an_adoption_is_due(self):
        # (name, bootstrap VERSION bytes or None, per-user state, adopted)
        cases = [
            ("no bootstrap VERSION, no per-user tree", None, "missing", False),
            ("same version", b"1.4.0\n", b"1.4.0", False),
            ("per-user newer", b"1.4.0", b"1.5.0", False),
            ("longer sequence is newer", b"1.4.0", b"1.4", True),
            ("1.10.0 over 1.9.9", b"1.10.0", b"1.9.9", True),
            ("per-user without VERSION", b"0.1", "no version", True),
            ("0 does not beat a missing VERSION", b"0", "no version", False),
            ("per-user VERSION unreadable", b"0.0.1", "unreadable", True),
            ("per-user VERSION undecodable", b"99", b"\xff\xfe1", False),
            ("byte-order mark reads as 0", "\ufeff2.0".encode(), b"1.0", False),
            ("missing per-user tree, empty bootstrap VERSION", b"", "missing", True),
            ("missing per-user tree, bootstrap 0", b"0", "missing", True),
            ("bootstrap VERSION unreadable, per-user present", "unreadable", b"0", False),
            ("bootstrap VERSION unreadable, per-user missing", "unreadable", "missing", True),
            ("Windows line ends", b"2.0\r\n", b"1.9\r\n", True),
        ]
        for name, boot, user, adopted in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                self.write_tree(self.bootstrap_real, version=None)
                if boot == "unreadable":
                    os.makedirs(os.path.join(self.bootstrap_real, "VERSION"))
                elif boot is not None:
                    self.write_version(self.bootstrap_real, boot)
                if user != "missing":
                    self.write_tree(self.user_tree, version=None, files={"gui/app.py": "def main():\n    return 7\n"})
                    if user == "unreadable":
                        os.makedirs(os.path.join(self.user_tree, "VERSION"))
                    elif user != "no version":
                        self.write_version(self.user_tree, user)
                before = self.snapshot(self.home)
                result = self.run_shell("app")
                if adopted:
                    self.record(result)
                    self.assert_adopted()
                else:
                    self.assertEqual(self.snapshot(self.home), before)
                    self.assertEqual(result.returncode, 1 if user == "missing" else 7, result)

    def test_leftover_staging(self):
        self.write_tree(self.bootstrap_real, version="1.4.0")
        self.write_tree(self.user_tree, version="1.5.0")
        self.write_tree(self.staging(), version="0.1", files={"junk.py": "x"})
        before = self.snapshot(self.home)
        self.record(self.run_shell("app"))
        self.assertEqual(self.snapshot(self.home), before, "a newer per-user tree and its leftovers stay")

        self.write_tree(self.user_tree, version="1.3")
        self.record(self.run_shell("app"))
        self.assert_adopted()

    def test_metadata_is_copied(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        mod = os.path.join(self.bootstrap_real, "gui", "app.py")
        os.chmod(mod, 0o640)
        os.utime(mod, ns=(1_000_000_000_123_456_789, 1_100_000_000_987_654_321))
        os.setxattr(mod, "user.checksum", b"abc")
        os.makedirs(os.path.join(self.bootstrap_real, "gui", "__pycache__"))
        cached = os.path.join("gui", "__pycache__", "other.cpython-311.pyc")
        with open(os.path.join(self.bootstrap_real, cached), "wb") as f:
            f.write(b"not really bytecode")
        os.chmod(os.path.join(self.bootstrap_real, "gui"), 0o750)
        data = os.path.join(self.bootstrap_real, "data")
        os.makedirs(data)
        os.utime(data, ns=(1_200_000_000_000_000_001, 1_300_000_000_000_000_002))
        self.run_shell("status")
        # Access times first: reading the files would move them.
        copied = os.path.join(self.user_tree, "gui", "app.py")
        self.assertEqual(os.stat(copied).st_atime_ns, 1_000_000_000_123_456_789)
        self.assert_adopted()
        self.assertEqual(os.stat(os.path.join(self.user_tree, "data")).st_mtime_ns, 1_300_000_000_000_000_002)
        self.assertEqual(os.getxattr(copied, "user.checksum"), b"abc")
        with open(os.path.join(self.user_tree, cached), "rb") as f:
            self.assertEqual(f.read(), b"not really bytecode")

    def test_bad_entries_fail_the_copy_and_keep_the_old_tree(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        os.mkfifo(os.path.join(self.bootstrap_real, "pipe"))
        os.symlink("nowhere", os.path.join(self.bootstrap_real, "dangling"))
        self.write_tree(self.user_tree, version="1.0")
        old = self.snapshot(self.user_tree)
        for _ in range(2):
            rec = self.record(self.run_shell("app"))
            self.assertEqual(rec["tree"], self.user_tree)
            self.assertEqual(self.snapshot(self.user_tree), old)
            self.assertTrue(os.path.exists(os.path.join(self.staging(), "gui", "app.py")))
        os.unlink(os.path.join(self.bootstrap_real, "pipe"))
        os.unlink(os.path.join(self.bootstrap_real, "dangling"))
        self.record(self.run_shell("app"))
        self.assert_adopted()

    def test_destination_that_is_a_link_is_never_replaced(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        elsewhere = os.path.join(self.root, "elsewhere", "connector")
        self.write_tree(elsewhere, version="1.0")
        os.makedirs(self.loose)
        os.symlink(elsewhere, self.user_tree)
        before = self.snapshot(elsewhere)
        for _ in range(2):
            rec = self.record(self.run_shell("app"))
            self.assertEqual(os.path.realpath(rec["tree"]), elsewhere)
            self.assertEqual(os.readlink(self.user_tree), elsewhere)
            self.assertEqual(self.snapshot(elsewhere), before)
            self.assertEqual(self.snapshot(self.staging()), self.snapshot(self.bootstrap_real))

    def test_loose_parent_that_cannot_be_created(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        with open(os.path.join(self.home, ".local"), "w") as f:
            f.write("a file where a directory should be")
        _, err = self.check(self.run_shell("app"), 1, stdout="")
        self.assertIn("No module named 'connector", err)
        self.assertEqual(os.listdir(self.home), [".local"])

    def test_as_an_unprivileged_user(self):
        # Root ignores permission bits, so these run as nobody.
        self.needs_root("runs the shell as another user")
        self.write_tree(self.bootstrap_real, version="2.0")
        os.chown(self.home, NOBODY, NOBODY)
        with self.subTest("unwritable home"):
            os.chmod(self.home, 0o555)
            _, err = self.check(self.run_shell("app", user=NOBODY), 1, stdout="")
            self.assertIn("No module named 'connector", err)
            os.chmod(self.home, 0o755)
        with self.subTest("an entry at the destination that cannot be removed"):
            self.write_tree(self.user_tree, version="1.0")
            stuck = os.path.join(self.user_tree, "stuck")
            os.makedirs(stuck)
            open(os.path.join(stuck, "root-owned"), "w").close()
            for dirpath, dirnames, filenames in os.walk(self.home):
                for name in dirnames + filenames:
                    os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)
            os.chown(stuck, 0, 0)
            for _ in range(2):
                _, err = self.check(self.run_shell("app", user=NOBODY), 1, stdout="")
                self.assertEqual(os.listdir(self.user_tree), ["stuck"])
                self.assertEqual(self.snapshot(self.staging()), self.snapshot(self.bootstrap_real))
            shutil.rmtree(stuck)
            self.record(self.run_shell("app", user=NOBODY))
            self.assert_adopted()
            self.assertEqual(os.stat(os.path.join(self.user_tree, "VERSION")).st_uid, NOBODY)

    def test_disk_that_fills_during_the_copy(self):
        self.needs_root("mounts a small file system")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.home], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.home])
        self.write_tree(self.user_tree, version="1.0")
        self.write_tree(self.bootstrap_real, version="2.0")
        with open(os.path.join(self.bootstrap_real, "big.bin"), "wb") as f:
            f.write(os.urandom(3 << 20))
        old = self.snapshot(self.user_tree)
        for _ in range(2):
            rec = self.record(self.run_shell("app"))
            self.assertEqual(rec["tree"], self.user_tree)
            self.assertEqual(self.snapshot(self.user_tree), old)
            self.assertTrue(os.path.isdir(self.staging()))
        os.unlink(os.path.join(self.bootstrap_real, "big.bin"))
        self.record(self.run_shell("app"))
        self.assert_adopted()


class Ownership(Case):
    """A user command runs and writes only a per-user area of its own user's."""

    def setUp(self):
        super().setUp()
        self.needs_root("hands places to another user")
        self.write_tree(self.bootstrap_real, version="2.0")

    def chown_all(self, top, uid):
        os.chown(top, uid, uid)
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                os.chown(os.path.join(dirpath, name), uid, uid, follow_symlinks=False)

    def refusal(self, place, owner, runner):
        label = lambda uid: f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
        return (f"tollvane-connector: {place} belongs to {label(owner)}, not to {label(runner)}, who runs this "
                "command: no code is run from it and nothing is written there\n")

    def test_another_users_places_are_refused(self):
        # (name, lay out HOME, who runs, the place named, its owner)
        def users_tree():
            self.write_tree(self.user_tree, version="1.0")
            self.chown_all(self.home, NOBODY)

        def users_home_without_tree():
            self.chown_all(self.home, NOBODY)

        def root_written_loose_parent():
            os.makedirs(self.loose)
            self.chown_all(self.home, NOBODY)
            os.chown(self.loose, 0, 0)

        def foreign_tree_in_own_loose_parent():
            self.write_tree(self.user_tree, version="1.0")
            self.chown_all(self.user_tree, NOBODY)

        cases = [
            # The first place from the root down that another user could change is named.
            ("root with a user's HOME and tree", users_tree, None, self.home, NOBODY),
            ("root with a user's HOME, no tree yet", users_home_without_tree, None, self.home, NOBODY),
            ("a user whose loose parent root wrote", root_written_loose_parent, NOBODY, self.loose, 0),
            ("another user's tree in one's own loose parent", foreign_tree_in_own_loose_parent, None,
             self.user_tree, NOBODY),
        ]
        for name, lay_out, user, place, owner in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                lay_out()
                before = self.snapshot(self.home, caches=True)
                for word in ("app", "status"):
                    self.check(self.run_shell(word, user=user), 1, stdout="",
                               stderr=self.refusal(place, owner, 0 if user is None else user))
                self.assertEqual(self.snapshot(self.home, caches=True), before)

    def test_own_places_under_a_root_owned_directory_are_fine(self):
        # A HOME that does not exist yet lies below root's directories.
        os.chown(self.root, 0, 0)
        shutil.rmtree(self.home)
        _, err = self.check(self.run_shell("app", user=NOBODY), 1, stdout="")
        self.assertIn("No module named 'connector'", err)


class Faults(Case):
    def large_bootstrap(self, version):
        self.write_tree(self.bootstrap_real, version=version)
        rng = random.Random(7)
        for i in range(400):
            path = os.path.join(self.bootstrap_real, "data", f"d{i % 20}", f"f{i}.bin")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.choice([10, 4000, 60000])))

    def test_killed_at_random_moments(self):
        self.large_bootstrap("1.0.0")
        rng = random.Random(20261220)
        for round_ in range(25):
            self.write_version_text(f"1.0.{round_ + 1}")
            proc = subprocess.Popen(self.command(["app"]), env=base_env(self.home), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=self.root, start_new_session=True)
            time.sleep(rng.uniform(0.0, 0.25))
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            self.record(self.run_shell("app"))
            self.assertEqual(self.snapshot(self.user_tree), self.snapshot(self.bootstrap_real), f"round {round_}")
            self.assertFalse(os.path.lexists(os.path.join(self.loose, STAGING_NAME)))

    def write_version_text(self, text):
        with open(os.path.join(self.bootstrap_real, "VERSION"), "w") as f:
            f.write(text + "\n")

    def test_many_shells_at_once_copy_once(self):
        self.large_bootstrap("1.0")
        env = base_env(self.home)
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"  # LeakSanitizer cannot run under ptrace
        for round_ in range(4):
            self.write_version_text(f"1.{round_ + 1}")
            traces = os.path.join(self.root, f"trace{round_}")
            os.makedirs(traces)
            procs = [subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=rename,renameat,renameat2",
                                       "-o", os.path.join(traces, str(i)), *self.command(["app"])],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      cwd=self.root) for i in range(16)]
            for proc in procs:
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn(b'"entry": "app"', out)
            self.assertEqual(self.snapshot(self.user_tree), self.snapshot(self.bootstrap_real))
            renames = 0
            for path in glob.glob(os.path.join(traces, "*")):
                with open(path) as f:
                    renames += sum(STAGING_NAME in line for line in f)
            self.assertEqual(renames, 1, f"round {round_}")

    def updaters_lock(self):
        """The lock as the updater takes it: flock on a file of this user's
        alone (FileLock would make it 0755, which a locker replaces)."""
        path = os.path.join(self.loose, LOCK_NAME)
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
        return FileLock(path)

    def test_waits_for_the_updaters_lock(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        self.write_tree(self.user_tree, version="1.0")
        lock = self.updaters_lock()
        lock.acquire()
        threading.Timer(1.0, lock.release).start()
        start = time.monotonic()
        self.record(self.run_shell("app"))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(self.snapshot(self.user_tree), self.snapshot(self.bootstrap_real))

    def test_interrupt_while_waiting_ends_as_interrupted(self):
        self.write_tree(self.bootstrap_real, version="2.0")
        self.write_tree(self.user_tree, version="1.0")
        lock = self.updaters_lock()
        with lock:
            proc = subprocess.Popen(self.command(["app"]), env=base_env(self.home), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=self.root)
            # Long enough for a slow, sanitized start to reach the lock.
            time.sleep(1.5)
            # The shell is the exec'd child of the namespace helper: same pid.
            os.kill(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGINT, err)
        self.assertIn(b"KeyboardInterrupt", err)
        self.assertEqual(out, b"")
