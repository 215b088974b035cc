import email.utils
import errno
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import threading
import time
import unittest
from http import HTTPStatus

import hub_keys
import make_bundle
from connector.core import bundle, last_check, state_sync, storage, updater, versions
from connector.core import progress as steps
from connector.core.state_sync import Checked
from connector.platform import detect_platform
from connector.core.updater_config import UpdaterConfig
from https_hub import HubServer, answer, certificates, etag
from support import PYTHON, InstallationCase, wait_for

NOBODY = 65534


def dirty_pages(path):
    """How many of the file's pages in the page cache wait to be written
    (Linux's cachestat); skips the case on a system without the call."""
    import ctypes

    class Range(ctypes.Structure):
        _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]  # len 0: to the end

    class Stat(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint64) for name in ("cache", "dirty", "writeback", "evicted", "recent")]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        got = Stat()
        if libc.syscall(451, fd, ctypes.byref(Range(0, 0)), ctypes.byref(got), 0) != 0:
            err = ctypes.get_errno()
            if err == errno.ENOSYS:
                raise unittest.SkipTest("needs cachestat (Linux 6.5)")
            raise OSError(err, os.strerror(err), path)
    finally:
        os.close(fd)
    return got.dirty + got.writeback


class OrderingTest(unittest.TestCase):
    def test_is_newer_orders_as_the_shell_does(self):
        cases = [
            ("1.2.0", "1.2", True), ("1.10", "1.9", True), ("0.0", "0", True), ("01.2", "1.2", False),
            ("1.2", "1.2", False), ("2.0-beta", "2.0", False), ("v2.1", "0.1", False), ("1..2", "1.0.2", False),
            ("", "0", False), ("0", "", False), ("1", "", True), ("\u0661.\u0662", "1.1", True),
            (" 1.1\n", "1.0", True), ("9" * 5000, "9" * 4999, True), ("9" * 4999, "1" + "0" * 4999, False),
        ]
        for candidate, installed, want in cases:
            with self.subTest(candidate=candidate[:20], installed=installed[:20]):
                self.assertIs(versions.is_newer(candidate, installed), want)


class DownloadProgressTest(unittest.TestCase):
    def test_lines_at_each_tenth_and_every_few_seconds_while_bytes_arrive(self):
        # (seconds since the start, bytes done) of each read; the length is 60 kB.
        rows = {
            "a fast link: the tenths alone": ([(0.1, 6000), (0.2, 30000), (0.3, 60000)], ["10 %", "50 %", "100 %"]),
            "a slow link: a line every few seconds": ([(1, 1000), (2.5, 2000), (3, 3000), (4.6, 4000), (5, 6000)],
                                                       ["3 %", "6 %", "10 %"]),
            "no bytes since the last line: no line": ([(2.5, 1000), (5, 1000), (8, 1000)], ["1 %"]),
        }
        for name, (reads, expected) in rows.items():
            with self.subTest(name):
                now, events = [0.0], []
                shown = steps.DownloadMeter(events.append, "1.1.0", clock=lambda: now[0])
                for moment, done in reads:
                    now[0] = moment
                    shown(done, 60000)
                self.assertEqual([e.text.split(" (")[0].removeprefix("downloading ") for e in events], expected)
                # The window's bar takes the numbers, not the line.
                self.assertEqual([(e.phase, e.done * 100 // e.total, e.version) for e in events],
                                 [(steps.DOWNLOADING, int(share.split()[0]), "1.1.0") for share in expected])


class HubCase(InstallationCase):
    """A bootstrap tree at 1.0.0, a hub directory and an environment file naming it."""

    def setUp(self):
        super().setUp()
        self.copy_tree(self.bootstrap, "1.0.0")
        self.hub = os.path.join(self.root, "hub")
        self.lines = []
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB={self.hub}\n")
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        self.config = UpdaterConfig()

    def publish(self, version, edit=None, **kwargs):
        tree = os.path.join(self.root, "publish", version)
        shutil.rmtree(tree, ignore_errors=True)
        self.copy_tree(tree, version)
        if edit:
            edit(tree)
        # The bundle's own path; test_objects.py publishes the tree's objects too.
        kwargs.setdefault("with_objects", False)
        return make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")], **kwargs)

    def write_manifest(self, fields, keys=("manifest",)):
        make_bundle.write_manifest(self.hub, fields, [hub_keys.key(k) for k in keys])

    def give_home(self, user):
        """Makes everything in the home `user`'s, for an update run as that user."""
        for dirpath, dirnames, filenames in os.walk(self.home):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.chown(name, user, user)

    def user_update(self, timeout=60, **environ):
        """(ok, message, lines) of `update` in a user's process with
        `environ`: a process running as root takes nothing from its
        environment, so as root it runs as another user."""
        code = ("import json; from connector.gui import controller; lines = []; "
                "result = controller.build_default_controller().run_update(progress=lines.append); "
                "print(json.dumps([result.ok, result.message, lines]))")
        command, env = [PYTHON, "-S", "-c", code], self.env(**environ)
        if os.geteuid() == 0:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *command]
            env = self.env_for_another_user(**environ)
        done = subprocess.run(command, env=env, capture_output=True, timeout=timeout)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        return json.loads(done.stdout)

    def apply(self, **kwargs):
        return updater.apply_update(steps.lines(self.lines.append), config=kwargs.pop("config", self.config), **kwargs)

    def snapshot(self):
        """Every file below the loose parent but the lock, what the user
        has come to trust and the record of the last check, with its content."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(self.loose):
            dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != os.path.join(self.loose, "trust")]
            for name in filenames:
                if dirpath == self.loose and name in ("connector.lock", last_check.NAME):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, self.loose)] = f.read()
        return out



class ApplyUpdateTest(HubCase):
    def test_installs_a_newer_tree_over_the_bootstrap_and_then_over_itself(self):
        self.publish("1.1.0")
        result = self.apply()
        self.assertEqual((result.ok, result.version), (True, "1.1.0"))
        size = os.path.getsize(os.path.join(self.hub, "connector-1.1.0.tar.gz")) // 1000
        # The lines before 100 % depend on the bundle's size against the reads
        # (the test over HTTPS checks them).
        lines = [line for line in self.lines if not re.match(r"downloading \d\d? % ", line)]
        self.assertEqual(lines, [f"checking {self.hub}", "the hub has no objects of 1.1.0: fetching its bundle",
                                 "downloading connector-1.1.0.tar.gz (1.1.0)",
                                 f"downloading 100 % ({size} of {size} kB)",
                                 "verifying sha256", "installing 1.1.0", "installed 1.1.0"])
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
        self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])
        self.publish("1.2.0")
        self.assertTrue(self.apply().ok)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")
        self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_up_to_date_when_not_newer_than_the_installed_or_bootstrap_tree(self):
        self.publish("1.0.0")
        result = self.apply()
        self.assertEqual((result.ok, result.message), (True, "up to date"))
        self.assertEqual(self.lines[-1], "up to date (1.0.0)")
        self.assertFalse(os.path.exists(self.loose))
        self.copy_tree(self.user_tree, "1.5")
        self.publish("1.4.9")
        self.assertEqual(self.apply().message, "up to date")
        self.assertEqual(versions.read_version(self.user_tree), "1.5")

    def test_failures_leave_the_installed_tree_as_it_was(self):
        def truncate(manifest):
            path = os.path.join(self.hub, manifest["bundle"])
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data[: len(data) // 2])
            manifest["sha256"] = hashlib.sha256(data[: len(data) // 2]).hexdigest()
            manifest["size"] = len(data) // 2

        def mismatch_version(manifest):
            manifest["version"] = "1.9.0"

        def bad_digest(manifest):
            manifest["sha256"] = "0" * 64

        def link_out(tree):
            os.symlink("/etc", os.path.join(tree, "etc"))

        cases = [
            ("bad digest", None, bad_digest, "digest mismatch"),
            ("truncated bundle", None, truncate, "damaged bundle"),
            ("version differs from the manifest", None, mismatch_version, "holds version '1.1.0'"),
            ("bundle outside the hub", None, lambda m: m.update(bundle="../x.tar.gz"), "must be a file name"),
            ("bundle missing", None, lambda m: m.update(bundle="absent.tar.gz"), "has no absent.tar.gz"),
            ("link out of the tree", link_out, None, "leads out of the tree"),
            ("not a manifest", None, lambda m: m.clear(), "needs the texts"),
        ]
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        for label, edit_tree, edit_manifest, reason in cases:
            with self.subTest(label):
                manifest = self.publish("1.1.0", edit_tree)
                if edit_manifest:
                    edit_manifest(manifest)
                    self.write_manifest(manifest)
                self.lines.clear()
                result = self.apply()
                self.assertFalse(result.ok)
                self.assertIn(reason, result.message)
                self.assertEqual(self.lines[-1], "update failed: " + result.message)
                self.assertEqual(self.snapshot(), before)

    def test_unreachable_or_unsupported_hubs(self):
        cases = [(os.path.join(self.root, "absent"), "hub unreachable"), ("file://elsewhere/hub", "on this machine"),
                 ("http://hub.example/", "plain http: is not checked"), ("ftp://hub.example/", "unsupported hub"),
                 ("https://user:pw@hub.example/", "must not carry credentials"), ("relative/hub", "absolute path"),
                 ("", "no hub is set")]
        for hub, reason in cases:
            with self.subTest(hub=hub):
                result = self.apply(hub=hub)
                self.assertFalse(result.ok)
                self.assertIn(reason, result.message)
        self.publish("1.1.0")
        self.assertTrue(self.apply(hub="file://" + self.hub).ok)

    def test_no_hub_names_both_places(self):
        self.write(os.path.join(self.prefix, "connector.env"), "")
        result = self.apply()
        self.assertEqual(result.message, f"no hub is set: name one with CONNECTOR_HUB in {self.prefix}/connector.env, "
                                         f"or enrol one as root (tollvane-connector enroll HUB), which records it in "
                                         f"{self.prefix}/hub.json")

    def test_a_fault_of_the_code_is_no_line_of_the_update(self):
        # Running out of stack or memory is a bug to be reported as one, never a line that
        # blames the hub or the user.
        self.publish("1.1.0")
        for fault in (RecursionError, MemoryError):
            with self.subTest(fault.__name__):
                def progress(line, raised=[]):
                    if not raised:  # the first line only: the failure's own line would raise again
                        raised.append(line)
                        raise fault("maximum depth exceeded")
                with self.assertRaises(fault):
                    updater.apply_update(progress, config=self.config)
        self.assertEqual(versions.read_version(self.user_tree), "")

    def test_a_version_that_is_no_text_ends_the_update_in_one_line(self):
        # A hub's bundle or the user's own tree: either is outside input, never a traceback
        # (for the runtime's check, one that would end its thread for good).
        def no_text_in_the_bundle():
            path = os.path.join(self.hub, "connector-1.1.0.tar.gz")
            out = io.BytesIO()
            with tarfile.open(path, "r:gz") as src, tarfile.open(fileobj=out, mode="w:gz") as dst:
                for member in src.getmembers():
                    data = src.extractfile(member).read() if member.isfile() else None
                    if member.name == "connector/VERSION":
                        data = b"1.1.0\xff\n"
                        member.size = len(data)
                    dst.addfile(member, io.BytesIO(data) if data is not None else None)
            data = out.getvalue()
            with open(path, "wb") as f:
                f.write(data)
            self.write_manifest({"version": "1.1.0", "sha256": hashlib.sha256(data).hexdigest(),
                                 "bundle": "connector-1.1.0.tar.gz", "size": len(data)})

        def no_text_in_the_users_tree():
            self.copy_tree(self.user_tree, "1.0.5")
            with open(os.path.join(self.user_tree, "VERSION"), "wb") as f:
                f.write(b"\xff\n")

        # (whose, how, whether the runtime's check reads it: the bundle's it never does)
        for name, spoil, checked in [("the bundle's", no_text_in_the_bundle, False),
                                     ("the user's tree's", no_text_in_the_users_tree, True)]:
            with self.subTest(name):
                shutil.rmtree(self.user_tree, ignore_errors=True)
                self.publish("1.1.0")
                spoil()
                self.lines.clear()
                result = self.apply()
                self.assertFalse(result.ok)
                self.assertRegex(self.lines[-1], r"^update failed: .*can't decode byte 0xff")
                if checked:
                    self.assertTrue(state_sync.sync(lambda line: None, detect_platform()).failed)

    def test_every_bound_is_the_one_of_the_config_handed_in(self):
        # Each a bound of another layer, set below what the files at hand take.
        root, state = os.path.join(self.prefix, "root.json"), os.path.join(self.loose, "trust")
        env = os.path.join(self.prefix, "connector.env")
        ca = self.write(os.path.join(self.root, "ca.pem"), "-----BEGIN CERTIFICATE-----\n" + "A" * 200 + "\n")

        def enrolled_hub():
            self.write(env, "")
            self.write(os.path.join(self.prefix, "hub.json"), json.dumps({"hub": self.hub, "enrolled_at": "x"}))

        cases = [
            ("the pinned root's", dict(max_root_bytes=100), None, f"the root of trust {root}: larger than"),
            ("the trust state's", dict(max_state_bytes=100), None, f"cannot read the trust state {state}/"),
            ("the enrolled hub record's", dict(max_record_bytes=10), enrolled_hub,
             f"the enrolled hub record {self.prefix}/hub.json: larger than"),
            ("a hub address's", dict(max_address_chars=10), None,
             "the hub address must be printable text of at most 10 characters"),
            ("the CA file's", dict(max_ca_bytes=100),
             lambda: self.write(env, f"CONNECTOR_HUB=https://127.0.0.1:9/\nCONNECTOR_HUB_CA={ca}\n"),
             f"cannot use the hub CA file {ca}: larger than"),
            # Last: the bundle it refuses is remembered as refused.
            ("the bundle reader's", dict(bundle=bundle.Limits(members=8)), None,
             "refusing the bundle 'connector-1.2.0.tar.gz': the bundle holds more than 8 members"),
        ]
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)  # a trust state of more than 100 bytes
        installed = self.snapshot()
        self.publish("1.2.0")
        for name, fields, setup, reason in cases:
            with self.subTest(name):
                self.write(env, f"CONNECTOR_HUB={self.hub}\n")
                if setup:
                    setup()
                result = self.apply(config=UpdaterConfig(**fields))
                self.assertFalse(result.ok, self.lines)
                self.assertIn(reason, result.message)
                self.assertEqual(self.snapshot(), installed)
        self.write(env, f"CONNECTOR_HUB={self.hub}\n")
        self.publish("1.3.0")
        self.assertTrue(self.apply().ok, self.lines)  # within the defaults, every one of them takes it

    @unittest.skipIf(os.name == "nt", "POSIX permissions")
    def test_a_hub_others_can_write_is_refused(self):
        manifest = self.publish("1.1.0")
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        cases = [("directory", self.hub, 0o775), ("directory", self.hub, 0o757),
                 ("manifest", os.path.join(self.hub, "manifest.json"), 0o664),
                 ("bundle", os.path.join(self.hub, manifest["bundle"]), 0o646)]
        def expected(what, path, mode):
            if what == "directory":
                return f"refusing the hub {path}: someone other than root and you can write it"
            return f"hub {what} {path}: others than its owner can write it (mode {mode:04o})"

        for what, path, mode in cases:
            with self.subTest(what=what, mode=oct(mode)):
                old = stat.S_IMODE(os.stat(path).st_mode)
                os.chmod(path, mode)
                try:
                    result = self.apply()
                finally:
                    os.chmod(path, old)
                self.assertFalse(result.ok)
                self.assertEqual(result.message, expected(what, path, mode))
                self.assertEqual(self.snapshot(), before)
        self.assertTrue(self.apply().ok)

    def test_the_lock_is_the_one_the_shells_adoption_takes(self):
        os.makedirs(self.loose)
        # Another process speaking the adoption's protocol: flock on connector.lock, a file of this user's alone.
        holder = subprocess.Popen([PYTHON, "-c", """if True:
            import fcntl, os, sys
            f = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
            for word in sys.stdin:
                if word == "take\\n":
                    fcntl.flock(f, fcntl.LOCK_EX)
                elif word == "drop\\n":
                    fcntl.flock(f, fcntl.LOCK_UN)
                else:
                    try:
                        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        fcntl.flock(f, fcntl.LOCK_UN)
                        word = "free"
                    except BlockingIOError:
                        word = "busy"
                print(word.strip(), flush=True)
            """, os.path.join(self.loose, "connector.lock")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)

        def tell(word):
            holder.stdin.write(word + "\n")
            holder.stdin.flush()
            return holder.stdout.readline().strip()

        def lock_opened_here():
            # The update opens the lock before it waits for it.
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{fd}") == os.path.join(self.loose, "connector.lock"):
                        return True
                except OSError:
                    pass
            return False

        def held_throughout(version):
            tell("take")
            result = self.apply(config=UpdaterConfig(lock_timeout=0.3))
            tell("drop")
            self.assertFalse(result.ok)
            self.assertIn("holding the lock", result.message)
            self.assertFalse(os.path.exists(self.user_tree))
            self.assertEqual(sorted(os.listdir(self.loose)), ["connector.lock", "last-check.json"])

        def let_go_while_waiting(version):
            tell("take")
            results = []
            waiting = threading.Thread(target=lambda: results.append(self.apply(config=UpdaterConfig(lock_timeout=60))))
            waiting.start()
            try:
                self.assertTrue(wait_for(lock_opened_here, 30), "the update never reached the lock")
            finally:
                tell("drop")
                waiting.join(90)
            self.assertTrue(results[0].ok, results[0].message)
            self.assertEqual(versions.read_version(self.user_tree), version)

        def held_by_the_update(version):
            answers = []

            def progress(line):
                if line == "verifying sha256":  # under the lock, before the swap
                    answers.append(tell("try"))
            self.assertTrue(updater.apply_update(steps.lines(progress), config=self.config).ok)
            self.assertEqual(answers, ["busy"])
            self.assertEqual(versions.read_version(self.user_tree), version)
            self.assertEqual(tell("try"), "free")

        cases = [("a holder keeps it: the update gives up", held_throughout),
                 ("a holder lets go while the update waits: it goes on", let_go_while_waiting),
                 ("the update holds it: the adoption waits", held_by_the_update)]
        for number, (name, case) in enumerate(cases, 1):
            with self.subTest(name):
                self.publish(f"1.{number}.0")
                case(f"1.{number}.0")

    def update_apply(self, env=None, user=None, timeout=60):
        """`update-apply` in a process of its own: (status, output, its peak
        memory in KiB, None if it ended before it could tell). The peak is the
        child's own VmHWM, which it reads as it ends: its ru_maxrss would carry
        this process's size, which a vfork and exec hand on."""
        peak_read, peak_write = os.pipe()
        code = ("import os, sys\nfrom connector.core.updater import main\n"
                "try:\n    status = main(['apply'])\n"
                "finally:\n    with open('/proc/self/status', 'rb') as f:\n"
                "        os.write(int(sys.argv[1]), f.read())\n"
                "sys.exit(status)\n")
        command = [PYTHON, "-S", "-c", code, str(peak_write)]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]
        try:
            proc = subprocess.Popen(command, env=env or self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    pass_fds=(peak_write,))
        finally:
            os.close(peak_write)
        with os.fdopen(peak_read, "rb") as peak_file:
            try:
                out, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            peak = re.search(rb"^VmHWM:\s+(\d+) kB", peak_file.read(), re.M)
        return proc.returncode, out.decode(), int(peak[1]) if peak else None

    def publish_raw(self, version, write):
        """A hub whose bundle `write(gzip file)` makes, with a matching digest."""
        os.makedirs(self.hub, exist_ok=True)
        path = os.path.join(self.hub, "bundle.tar.gz")
        with gzip.open(path, "wb", compresslevel=1) as f:
            write(f)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
        self.write_manifest({"version": version, "sha256": digest.hexdigest(), "bundle": "bundle.tar.gz"})

    def test_huge_header_records_are_refused_within_a_small_memory_budget(self):
        size = 128 * 1024 * 1024

        def record(kind):
            def write(f):
                info = tarfile.TarInfo("././@LongLink" if kind == tarfile.GNUTYPE_LONGNAME else "./PaxHeaders/x")
                info.type, info.size = kind, size
                f.write(info.tobuf(tarfile.USTAR_FORMAT))
                chunk = b"n" * (1 << 20)
                for _ in range(size // len(chunk)):
                    f.write(chunk)
                f.write(tarfile.TarInfo("connector").tobuf(tarfile.USTAR_FORMAT))
            return write

        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        for name, kind, reason in [
                ("GNU long name", tarfile.GNUTYPE_LONGNAME,
                 "'././@LongLink' is a member of type 'L', which bundles never hold"),
                ("PAX record", tarfile.XHDTYPE, f"a header record of {size} bytes (at most 64 KiB)")]:
            with self.subTest(name):
                self.publish_raw("1.1.0", record(kind))
                status, out, peak = self.update_apply()
                self.assertEqual(status, 1, out)
                last = out.splitlines()[-1]
                self.assertEqual(last, f"update failed: refusing the bundle 'bundle.tar.gz': {reason}")
                self.assertIsNotNone(peak, out)
                self.assertLess(peak, 64 * 1024, "peak memory in KiB")
                self.assertEqual(self.snapshot(), before)

    def test_hub_files_that_are_not_regular_files_are_refused_at_once(self):
        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)  # nobody ever writes: reading would wait for ever

        def device(path):
            os.unlink(path)
            os.symlink("/dev/zero", path)

        cases = [("manifest", "manifest.json", fifo, "not a regular file"),
                 ("manifest", "manifest.json", device, "not a regular file"),
                 ("bundle", "connector-1.1.0.tar.gz", fifo, "not a regular file"),
                 ("bundle", "connector-1.1.0.tar.gz", device, "not a regular file")]
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        for serial, (what, name, make, reason) in enumerate(cases, 1):
            with self.subTest(what=what, make=make.__name__):
                shutil.rmtree(self.hub, ignore_errors=True)
                self.publish("1.1.0", serial=serial)  # a new manifest each time: one serial holds one
                make(os.path.join(self.hub, name))
                status, out, _ = self.update_apply(timeout=30)
                self.assertEqual(status, 1, out)
                self.assertEqual(out.splitlines()[-1],
                                 f"update failed: hub {what} {os.path.join(self.hub, name)}: {reason}")
                self.assertEqual(self.snapshot(), before)

    def test_what_a_killed_update_left_is_removed_by_the_next(self):
        self.copy_tree(self.user_tree, "1.0.5")
        # What SIGKILL leaves: a download, an unpacked tree (a read-only
        # directory in it), an old tree.
        with open(os.path.join(self.loose, ".download-k1ll3d"), "wb") as f:
            f.write(b"partial")
        sealed = os.path.join(self.loose, ".unpack-k1ll3d", "connector", "sealed")
        self.write(os.path.join(sealed, "x.py"), "")
        os.chmod(sealed, 0o555)
        self.copy_tree(os.path.join(self.loose, "connector.old"), "1.0.0")
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_what_a_killed_update_left_is_removed_by_one_that_installs_nothing(self):
        self.copy_tree(self.user_tree, "1.0.5")
        current = self.publish("1.0.5")["sha256"]
        other = "ab" * 32

        def plant():
            # What a kill at the swap leaves, and downloads of two bundles.
            old = os.path.join(self.loose, "connector.old")
            shutil.rmtree(old, ignore_errors=True)
            self.copy_tree(old, "1.0.0")
            sealed = os.path.join(self.loose, ".unpack-k1ll3d", "connector", "sealed")
            self.write(os.path.join(sealed, "x.py"), "")
            os.chmod(sealed, 0o555)
            self.addCleanup(lambda: os.path.isdir(sealed) and os.chmod(sealed, 0o755))
            for name in (f".partial-{current}", f".partial-{current}.json", f".partial-{other}",
                         f".partial-{other}.json", ".download-k1ll3d"):
                self.write(os.path.join(self.loose, name), "partial")

        def hold_the_lock():
            holder = subprocess.Popen([PYTHON, "-c", "import fcntl, sys; f = open(sys.argv[1], 'a'); "
                                       "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()",
                                       os.path.join(self.loose, "connector.lock")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.stdin.close)
            self.addCleanup(holder.stdout.close)
            self.assertEqual(holder.stdout.readline(), "held\n")
            return holder

        cases = [
            # the manifest's own download stays, for an update to go on with
            ("up to date", {}, "up to date", [f".partial-{current}", f".partial-{current}.json"]),
            # no manifest, so no telling which download the hub still offers: they all stay
            ("the hub is unreachable", {"hub": os.path.join(self.root, "absent")}, "hub unreachable",
             [f".partial-{current}", f".partial-{current}.json", f".partial-{other}", f".partial-{other}.json"]),
            ("another update holds the lock", {"holder": True}, "up to date", None),
        ]
        for name, kwargs, outcome, stays in cases:
            with self.subTest(name):
                plant()
                planted = sorted(n for n in os.listdir(self.loose) if n.startswith(".") or n == "connector.old")
                holder = hold_the_lock() if kwargs.pop("holder", False) else None
                result = self.apply(**kwargs)
                self.assertIn(outcome, result.message)
                self.assertEqual(sorted(set(planted) & set(os.listdir(self.loose))),
                                 planted if stays is None else sorted(stays))
                if holder:
                    holder.stdin.close()
                    holder.wait()
        self.assertEqual(versions.read_version(self.user_tree), "1.0.5")

    @unittest.skipUnless(sys.platform.startswith("linux"), "the page cache's own count of a file's dirty pages")
    def test_the_byte_code_written_while_the_tree_was_checked_is_on_disk_when_it_is_swapped_in(self):
        # A cache torn by a power cut under a right header fails the import
        # ("bad marshal data"); on disk, it cannot be torn.
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)
        caches = [os.path.join(d, name) for d, _, names in os.walk(self.user_tree) if os.path.basename(d) == "__pycache__"
                  for name in names]
        self.assertGreater(len(caches), 10, "the check's child and the compiling ahead write the tree's byte code")
        control = self.write(os.path.join(self.loose, "control"), "x" * 10000)
        if not dirty_pages(control):
            self.skipTest("this file system shows no page waiting to be written")
        self.assertEqual([os.path.relpath(p, self.user_tree) for p in caches if dirty_pages(p)], [])

    def test_read_only_directories_never_block_later_updates(self):
        # Root ignores permission bits: the updates run as another user.
        user = NOBODY if os.geteuid() == 0 else None
        env = self.env() if user is None else self.env_for_another_user()
        self.copy_tree(self.user_tree, "1.0.5")
        os.chmod(os.path.join(self.user_tree, "core"), 0o555)  # as a sealed installation's tree has it
        if user is not None:
            self.give_home(user)
        for version in ("1.1.0", "1.2.0"):
            with self.subTest(version):
                self.publish(version, lambda tree: os.chmod(os.path.join(tree, "gui"), 0o555))
                status, out, _ = self.update_apply(env=env, user=user)
                self.assertEqual((status, out.splitlines()[-1]), (0, f"installed {version}"), out)
                self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_a_place_the_user_cannot_write_ends_the_update_in_one_line(self):
        # The system's own refusal, met by the lock and by the trust state,
        # ends `update-apply` with its line and 1. Root ignores permission
        # bits: the update runs as another user, the place is root's.
        user = NOBODY if os.geteuid() == 0 else None
        env = self.env() if user is None else self.env_for_another_user()
        self.copy_tree(self.user_tree, "1.0.5")
        trust_dir = os.path.join(self.loose, "trust")
        os.makedirs(trust_dir)
        if user is not None:
            self.give_home(user)
        self.publish("1.1.0")
        # (case, the directory the user cannot write, its line)
        cases = [("the per-user place", self.loose, re.escape(f"{self.loose}/connector.lock: Permission denied")),
                 ("the trust state's directory", trust_dir,
                  re.escape(f"{trust_dir}/") + r"[0-9a-f]{16}\.json\.\d+\.tmp: Permission denied")]
        for name, sealed, line in cases:
            with self.subTest(name):
                if user is not None:
                    os.chown(sealed, 0, 0)
                os.chmod(sealed, 0o555)
                try:
                    status, out, _ = self.update_apply(env=env, user=user)
                finally:
                    os.chmod(sealed, 0o755)
                    if user is not None:
                        os.chown(sealed, user, user)
                self.assertEqual((status, len(out.splitlines())), (1, 2), out)
                self.assertEqual(out.splitlines()[0], f"checking {self.hub}")
                self.assertRegex(out.splitlines()[1], "^update failed: " + line + "$")
                self.assertEqual(versions.read_version(self.user_tree), "1.0.5")

    def test_update_apply_words(self):
        self.publish("1.1.0")
        run = lambda *words: subprocess.run([PYTHON, "-S", "-c", "import sys; from connector.core.updater import main;"
                                             "sys.exit(main(sys.argv[1:]))", *words],
                                            env=self.env(), capture_output=True, text=True)
        for words in [(), ("check",), ("apply", "extra"), ("apply", "--hub")]:
            with self.subTest(words=words):
                done = run(*words)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage:", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        done = run("apply", "--hub", os.path.join(self.root, "absent"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("update failed: hub unreachable", done.stdout)
        done = run("apply")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.endswith("installed 1.1.0\n"))


class TreeThatCannotStartTest(HubCase):
    """A tree whose entry points do not load is never swapped in."""

    def test_rolled_back_with_one_line_and_not_fetched_again(self):
        def write(rel, text):
            return lambda tree: self.write(os.path.join(tree, rel), text)

        cases = [
            ("syntax error in gui/controller.py", write("gui/controller.py", "def build_default_controller(:\n"),
             "SyntaxError: invalid syntax (controller.py, line 1)"),
            ("__main__ raises at import", write("__main__.py", "raise RuntimeError('no runtime today')\n"),
             "connector.__main__.main: RuntimeError: no runtime today"),
            ("hangs at import", write("core/enroll.py", "import time\ntime.sleep(600)\n"),
             "its entry points did not load within 3 s"),
            ("the updater itself is broken", write("core/updater.py", "import nothing_of_the_kind\n"),
             "ModuleNotFoundError: No module named 'nothing_of_the_kind'"),
            # The modules the updater compiles ahead for the child first.
            ("syntax error in platform/mac_tunnel.py", write("platform/mac_tunnel.py", "def main(:\n"),
             "SyntaxError: invalid syntax (mac_tunnel.py, line 1)"),
            ("platform/mac_install.py raises at import",
             write("platform/mac_install.py", "raise RuntimeError('not on this machine')\n"),
             "connector.platform.mac_install.native_helper: RuntimeError: not on this machine"),
        ]
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        config = UpdaterConfig(check_timeout=3)
        for number, (name, edit, reason) in enumerate(cases, 1):
            with self.subTest(name):
                version = f"1.1.{number}"
                manifest = self.publish(version, edit)
                self.lines.clear()
                result = self.apply(config=config)
                self.assertFalse(result.ok, self.lines)
                self.assertTrue(result.message.startswith(f"{version} does not start ("), result.message)
                self.assertIn(reason, result.message)
                self.assertTrue(result.message.endswith("); 1.0.5 stays"), result.message)
                self.assertEqual(self.lines[-1], "update failed: " + result.message)
                self.assertEqual(self.snapshot(), before)
                # Remembered: neither state synchronisation nor the next update fetches it again.
                self.assertIsNone(updater.available(config=config))
                self.lines.clear()
                result = self.apply(config=config)
                self.assertIn(f"{version} was refused before (it does not start: ", result.message)
                self.assertNotIn(f"downloading {manifest['bundle']} ({version})", self.lines)
                self.assertEqual(self.snapshot(), before)
        self.publish("1.2.0")
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")


class WithdrawalTest(HubCase):
    """A manifest that names the installed version withdrawn moves it to the
    manifest's, lower or not; no other manifest ever makes a tree older."""

    def test_a_withdrawn_version_moves_down_and_no_other_ever_does(self):
        self.publish("1.2.0")
        self.assertEqual(self.apply().message, "installed 1.2.0")
        broken = lambda tree: self.write(os.path.join(tree, "gui", "controller.py"), "def broken(:\n")  # noqa: E731
        # published version, its edit, what it withdraws, its share, what the update comes to, the tree then
        rows = [
            ("lower, withdrawing none", "1.1.0", None, (), None, "up to date", "1.2.0"),
            ("lower, withdrawing others", "1.1.0", None, ("1.3.0", "1.2", "1.2.0.1"), None, "up to date", "1.2.0"),
            ("withdrawing the installed one, but it does not start", "1.1.1", broken, ("1.2.0",), None,
             "1.1.1 does not start", "1.2.0"),
            ("the same, remembered", "1.1.1", None, ("1.2.0",), None, "1.1.1 was refused before", "1.2.0"),
            ("withdrawing the installed one, in a rollout at 0 %", "1.1.0", None, ("1.2.0",), 0,
             "installed 1.1.0", "1.1.0"),
            ("the release a machine went back to: up to date", "1.1.0", None, ("1.2.0",), None, "up to date", "1.1.0"),
        ]
        for name, version, edit, withdrawn, share, result, installed in rows:
            with self.subTest(name):
                if name != "the same, remembered":
                    self.publish(version, edit, withdrawn=withdrawn, share=share)
                self.lines.clear()
                self.assertTrue(self.apply().message.startswith(result), self.lines)
                self.assertEqual(versions.installed_version(self.user_tree, self.bootstrap), installed)
                said = [line for line in self.lines if "withdrawn" in line]
                self.assertEqual(said, [f"1.2.0 is withdrawn by the hub; going back to {version}"]
                                 if result in ("installed 1.1.0", "1.1.1 does not start") else [])

    def test_never_further_back_than_the_installations_own_tree(self):
        self.publish("1.2.0")
        self.assertEqual(self.apply().message, "installed 1.2.0")
        self.publish("0.9.0", withdrawn=["1.2.0"])
        self.lines.clear()
        result = self.apply()
        self.assertEqual((result.ok, result.message, result.version),
                         (True, "installed 1.0.0, the installation's own tree", "1.0.0"))
        self.assertEqual(self.lines[1:], ["1.2.0 is withdrawn by the hub; going back to 1.0.0, the installation's "
                                          "own tree", "installing 1.0.0", "installed 1.0.0, the installation's own "
                                          "tree"])
        # The shell runs no per-user tree older than its own: the per-user tree is a copy of it.
        self.assertEqual(versions.read_version(self.user_tree), "1.0.0")
        with open(os.path.join(self.user_tree, "core", "updater.py"), "rb") as mine, \
                open(os.path.join(self.bootstrap, "core", "updater.py"), "rb") as theirs:
            self.assertEqual(mine.read(), theirs.read())
        self.assertEqual(self.apply().message, "up to date")
        # The installation's own tree withdrawn: nothing older is ever run.
        self.publish("0.9.0", withdrawn=["1.0.0"])
        before = self.snapshot()
        result = self.apply()
        self.assertEqual((result.ok, result.message), (True, "1.0.0 is withdrawn by the hub, but it is the "
                                                             "installation's own tree, which stays until the "
                                                             "installation is upgraded"))
        self.assertEqual(self.snapshot(), before)
        # Nor does the runtime's own check start an update for it at every period; it says so as well.
        with self.assertRaises(updater.HeldBack) as caught:
            updater.available()
        self.assertEqual(str(caught.exception), result.message)


class HttpsHubTest(HubCase):
    """The same updater against a hub on HTTPS (loopback, a CA of the test's own)."""

    def setUp(self):
        super().setUp()
        self.server = HubServer(self.hub)
        self.addCleanup(self.server.close)
        self.configure(self.server.url(), certificates().ca)
        self.config = UpdaterConfig(connect_timeout=2, read_timeout=0.5)

    def configure(self, hub, ca):
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB={hub}\nCONNECTOR_HUB_CA={ca}\n")

    def publish_noise(self, version, size):
        """A tree at `version` with `size` random bytes (as twice as many hex
        digits) that do not compress: (its manifest, the bundle's path on the
        hub, the bundle's bytes)."""
        manifest = self.publish(version, lambda tree: self.write(os.path.join(tree, "data.bin"),
                                                                 os.urandom(size).hex()))
        with open(os.path.join(self.hub, manifest["bundle"]), "rb") as f:
            data = f.read()
        return manifest, "/" + manifest["bundle"], data

    def test_installs_over_https_with_download_progress(self):
        self.publish("1.1.0", lambda tree: self.write(os.path.join(tree, "data.bin"), os.urandom(1_500_000).hex()))
        result = self.apply()
        self.assertTrue(result.ok, self.lines)
        self.assertEqual(self.lines[:3], [f"checking {self.server.url()}",
                                          "the hub has no objects of 1.1.0: fetching its bundle",
                                          "downloading connector-1.1.0.tar.gz (1.1.0)"])
        self.assertEqual(self.lines[-3:], ["verifying sha256", "installing 1.1.0", "installed 1.1.0"])
        # A line at each tenth of the bundle, no more.
        steps = self.lines[3:-3]
        self.assertEqual(len(steps), 10, steps)
        for tenth, line in enumerate(steps, 1):
            self.assertRegex(line, r"^downloading (\d+) % \(\d\.\d of \d\.\d MB\)$")
            self.assertEqual(int(line.split()[1]) // 10, tenth, line)
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")

    def test_refusals_leave_the_tree_byte_identical(self):
        bundle_path = "/connector-1.1.0.tar.gz"

        def published_bundle():
            with open(os.path.join(self.hub, bundle_path[1:]), "rb") as f:
                return f.read()

        def without_size(manifest):
            manifest.pop("size")
            return manifest

        def bounds(**fields):
            self.config = UpdaterConfig(connect_timeout=2, read_timeout=0.5, **fields)

        def trickled(path, **kwargs):
            # Each byte well within a read's time-out, the whole past the bound.
            return lambda m: (bounds(fetch_timeout=1), self.server.answers.update({path: self.server.trickle(
                os.path.basename(path), **kwargs)}))

        took_longer = f"hub {self.server.url()}: %s took longer than 1 s"

        empty_ca = self.write(os.path.join(self.root, "empty.pem"), "\n")
        cases = [
            ("unknown CA", lambda m: self.configure(self.server.url(), certificates().other_ca),
             "certificate not trusted: unable to get local issuer certificate; name the CA that signed it as "
             f"CONNECTOR_HUB_CA=FILE in {os.path.join(self.prefix, 'connector.env')}"),
            # Empty data would have ssl fall back to the system's store.
            ("empty CA file", lambda m: self.configure(self.server.url(), empty_ca),
             f"cannot use the hub CA file {empty_ca}: it holds no certificate"),
            ("wrong host name", lambda m: self.configure(self.server.url("localhost"), certificates().ca),
             "certificate not trusted: Hostname mismatch"),
            ("plain http", lambda m: self.configure(f"http://127.0.0.1:{self.server.port}/", certificates().ca),
             "plain http: is not checked"),
            ("redirect to http", lambda m: self.server.answers.update({"/manifest.json": answer(
                302, [("Location", f"http://127.0.0.1:{self.server.port}/manifest.json")])}), "refusing a redirect"),
            ("redirect elsewhere", lambda m: self.server.answers.update({"/manifest.json": answer(
                302, [("Location", "https://hub.example/manifest.json")])}), "refusing a redirect"),
            ("stalled manifest", lambda m: self.server.answers.update({"/manifest.json": self.server.stall}),
             "timed out"),
            # Nothing was kept to be "not modified" from.
            ("304 to a request that asked for none", lambda m: self.server.answers.update({"/manifest.json": answer(
                304, [("ETag", '"x"')])}), "the answer is 304 Not Modified, not 200"),
            ("stalled bundle", lambda m: self.server.answers.update({bundle_path: self.server.stall}), "timed out"),
            ("manifest a byte at a time", trickled("/manifest.json", at_once=0), took_longer % "manifest.json"),
            ("manifest's headers a byte at a time", trickled("/manifest.json"), took_longer % "manifest.json"),
            ("root a byte at a time", trickled("/2.root.json", at_once=0, body=b"{" * 400), took_longer % "2.root.json"),
            ("not found", lambda m: m.update(bundle="absent.tar.gz"), "the hub has no absent.tar.gz"),
            ("longer than the manifest says", lambda m: m.update(size=m["size"] - 1), "the manifest declares"),
            ("longer than declared, no length sent", lambda m: self.server.answers.update({bundle_path: answer(
                200, body=published_bundle() + b"more")}), "is longer than the"),
            ("truncated", lambda m: (without_size(m), self.server.answers.update({bundle_path: answer(
                200, [("Content-Length", str(len(published_bundle())))], published_bundle()[:5000])})),
             "ended after 5000 of"),
            ("a length that is no number of bytes", lambda m: self.server.answers.update({bundle_path: answer(
                200, [("Content-Length", "1_000")], published_bundle())}), "a bad Content-Length"),
            ("a length of 5,000 digits", lambda m: self.server.answers.update({bundle_path: answer(
                200, [("Content-Length", "9" * 5000)], published_bundle())}), "a bad Content-Length"),
            ("over the limit", lambda m: (without_size(m), bounds(max_bundle_bytes=4096)), "more than the limit of 4 KiB"),
        ]
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        for name, edit, reason in cases:
            with self.subTest(name):
                bounds()
                self.server.answers.clear()
                self.configure(self.server.url(), certificates().ca)
                manifest = self.publish("1.1.0")
                edit(manifest)
                self.write_manifest(manifest)
                self.lines.clear()
                result = self.apply()
                self.assertFalse(result.ok, self.lines)
                self.assertIn(reason, result.message)
                self.assertNotIn("\n", result.message)
                self.assertEqual(self.lines[-1], "update failed: " + result.message)
                self.assertEqual(self.snapshot(), before)

    def test_a_bundle_that_comes_too_slowly_ends_the_update_and_is_gone_on_with_by_the_next(self):
        manifest, path, data = self.publish_noise("1.1.0", 50_000)
        at_once = len(data) * 4 // 10
        self.server.answers[path] = self.server.trickle(manifest["bundle"], at_once=at_once)
        # 40 % at once gives 0.2 s more; a byte each 0.05 s after it, never a read's time-out.
        config = UpdaterConfig(connect_timeout=2, read_timeout=0.5, fetch_timeout=2, min_rate=100_000)
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(self.apply(config=config)))
        worker.start()
        self.addCleanup(worker.join, 30)
        self.addCleanup(self.server.released.set)  # a hub that still trickles lets go
        worker.join(30)
        self.assertFalse(worker.is_alive(), "the hub holds the update")
        self.assertEqual((outcome[0].ok, self.lines[-1]),
                         (False, f"update failed: hub {self.server.url()}: {manifest['bundle']} arrived at under "
                                 f"100000 bytes/s"))
        # Kept as a broken download is, and not asked for again at once.
        partial = os.path.join(self.loose, storage.partial_names(manifest["sha256"])[0])
        have = os.path.getsize(partial)
        self.assertTrue(at_once <= have < len(data), (at_once, have, len(data)))
        self.assertEqual([p for p, _ in self.server.requests].count(path), 1)
        self.server.answers[path] = answer(206, [("Content-Range", f"bytes {have}-{len(data) - 1}/{len(data)}"),
                                                 ("Content-Length", str(len(data) - have))], data[have:])
        self.server.requests.clear()
        self.lines.clear()
        self.assertTrue(self.apply(config=config).ok, self.lines)
        self.assertIn(f"resuming at {have // 1000} of {len(data) // 1000} kB", self.lines)
        self.assertEqual([(h.get("Range"), h.get("If-Range")) for p, h in self.server.requests if p == path],
                         [(f"bytes={have}-", etag(data))])
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")

    @unittest.skipIf(os.geteuid() != 0, "gives a name addresses in a mount namespace's own /etc/hosts: needs root")
    def test_a_name_with_many_addresses_that_go_nowhere_ends_the_update_at_its_bound(self):
        # A hub that controls its name's addresses: each gets a connection's
        # time-out, yet all of them and the handshake have the one bound.
        # The name is real to the resolver only in the child's namespace.
        nowhere = [f"127.0.0.{i}" for i in range(2, 10)]
        listeners = []

        def listener(address, port=0, backlog=0):
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.bind((address, port))
            sock.listen(backlog)
            listeners.append(sock)
            return sock.getsockname()[1]

        port = listener(nowhere[0])
        for address in nowhere[1:]:
            listener(address, port)
        shy = "127.0.0.10"
        listener(shy, port, backlog=8)  # takes connections, never says a word of TLS
        for sock in listeners[:-1]:
            # Filled, the accept queue has every further connection wait unanswered.
            while True:
                client = socket.socket()
                self.addCleanup(client.close)
                client.settimeout(0.2)
                try:
                    client.connect(sock.getsockname())
                except TimeoutError:
                    break

        url = f"https://hub.test:{port}/"
        cases = [
            # (name, addresses in order, connect_timeout, fetch_timeout)
            ("no address accepts", nowhere, 0.4, 1.5),
            ("the last address accepts and never shakes hands", nowhere[:2] + [shy], 0.6, 1.5),
        ]
        for name, addresses, connect, bound in cases:
            with self.subTest(name):
                hosts = self.write(os.path.join(self.root, "hosts"), "".join(f"{a} hub.test\n" for a in addresses))
                script = f"""if True:
                    import json, subprocess, time
                    from connector.core import updater
                    from connector.core.updater_config import UpdaterConfig
                    subprocess.run(["mount", "--bind", {hosts!r}, "/etc/hosts"], check=True)
                    config = UpdaterConfig(connect_timeout={connect}, read_timeout={connect}, fetch_timeout={bound})
                    start = time.monotonic()
                    result = updater.apply_update(lambda line: None, hub={url!r}, config=config)
                    print(json.dumps([result.ok, result.message, time.monotonic() - start]))
                """
                done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", PYTHON, "-S", "-c",
                                       script], env=self.env(), capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                ok, message, took = json.loads(done.stdout)
                self.assertEqual((ok, message), (False, f"hub {url}: 2.root.json took longer than {bound:g} s"))
                self.assertLess(took, bound + 1, "seconds the update took")

    def test_a_kept_manifest_is_asked_for_by_date_only_when_the_date_can_tell(self):
        # A server that knows its files by the second alone, and no ETag: a
        # manifest published again within the second of the last answer has
        # the date the kept one has.
        modified = "Mon, 21 Dec 2026 12:00:00 GMT"

        def by_date(sent_at):
            def handler(request):
                with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
                    data = f.read()
                unchanged = request.headers.get("If-Modified-Since") == modified
                request.send_response_only(304 if unchanged else 200)  # the Date is this one's
                for header in [("Date", sent_at), ("Last-Modified", modified)] + \
                        ([] if unchanged else [("Content-Length", str(len(data)))]):
                    request.send_header(*header)
                request.end_headers()
                if not unchanged:
                    request.wfile.write(data)
            return handler

        cases = [("the answer came within the second of the date: asked for whole", modified, "1.2.0", False),
                 ("the answer came a second after it: asked for if changed", "Mon, 21 Dec 2026 12:00:01 GMT",
                  "1.1.0", True)]
        for name, sent_at, installed, asked_by_date in cases:
            with self.subTest(name):
                shutil.rmtree(self.loose, ignore_errors=True)
                self.server.answers["/manifest.json"] = by_date(sent_at)
                self.publish("1.1.0")
                self.assertTrue(self.apply().ok, self.lines)
                self.publish("1.2.0")
                self.server.requests.clear()
                self.assertTrue(self.apply().ok, self.lines)
                self.assertEqual(versions.read_version(self.user_tree), installed)
                sent = [headers.get("If-Modified-Since") for path, headers in self.server.requests
                        if path == "/manifest.json"]
                self.assertEqual(sent, [modified if asked_by_date else None])

    def test_a_download_cut_off_goes_on_where_the_server_allows_and_starts_over_where_not(self):
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)

        def cut(data):
            return answer(200, [("Content-Length", str(len(data))), ("ETag", etag(data))], data[:len(data) * 4 // 10])

        def rest_of(data, start, whole=None, first=None):
            whole = len(data) if whole is None else whole
            first = start if first is None else first
            return answer(206, [("Content-Range", f"bytes {first}-{whole - 1}/{whole}"),
                                ("Content-Length", str(whole - first))], data[first:])

        def other_bytes(data, start):
            return rest_of(data[:start] + bytes(b ^ 1 for b in data[start:]), start)

        # how the server answers the request for the rest; the requests for
        # the bundle that follow the one cut off: (Range asked, If-Range asked)
        cases = [
            ("ignores Range", None, [True]),
            ("sends the rest", lambda data, start: rest_of(data, start), [True]),
            ("sends another range", lambda data, start: rest_of(data, start, first=start - 1), [True, False]),
            ("says the file has another length", lambda data, start: rest_of(data, start, whole=len(data) + 1),
             [True, False]),
            ("finds the range past the end", lambda data, start: answer(416, [("Content-Range", f"bytes */{start}")],
                                                                         b""), [True, False]),
            # The same validator over other bytes: their digest is wrong, so
            # the whole bundle is asked for again before it would be refused.
            ("sends other bytes under the same validator", other_bytes, [True, False]),
        ]
        for number, (name, rest, asked) in enumerate(cases, 1):
            with self.subTest(name):
                version = f"1.2.{number}"
                _, path, data = self.publish_noise(version, 200_000)
                self.server.answers[path] = cut(data)
                self.lines.clear()
                result = self.apply()
                self.assertIn("ended after", result.message)
                have = len(data) * 4 // 10
                self.server.answers.clear()
                if rest:
                    # Once: what follows is the plain file.
                    self.server.answers[path] = lambda request: (self.server.answers.pop(path),
                                                                 rest(data, have)(request))
                self.server.requests.clear()
                self.lines.clear()
                result = self.apply()
                self.assertTrue(result.ok, self.lines)
                self.assertEqual(versions.read_version(self.user_tree), version)
                self.assertIn(f"resuming at {have // 1000} of {len(data) // 1000} kB", self.lines)
                requests = [headers for p, headers in self.server.requests if p == path]
                self.assertEqual([(h.get("Range"), h.get("If-Range")) for h in requests],
                                 [(f"bytes={have}-", etag(data)) if a else (None, None) for a in asked])
                self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_a_download_cut_off_is_gone_on_with_in_the_same_update(self):
        _, path, data = self.publish_noise("1.1.0", 200_000)
        tenth = len(data) // 10

        def in_tenths(request):
            # Each answer stops a tenth further on than the one before.
            start = int(request.headers.get("Range", "bytes=0-")[6:-1])
            end = min(start + tenth, len(data))
            request.send_response(206 if start else 200)
            if start:
                request.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            request.send_header("Content-Length", str(len(data) - start))
            request.send_header("ETag", etag(data))
            request.end_headers()
            request.wfile.write(data[start:end])

        self.server.answers[path] = in_tenths
        # tries allowed, whether it installs, where each answer started
        cases = [(3, False, [0, tenth, 2 * tenth]), (20, True, list(range(3 * tenth, len(data), tenth)))]
        for tries, installs, starts in cases:
            with self.subTest(download_tries=tries):
                self.lines.clear()
                self.server.requests.clear()
                result = self.apply(config=UpdaterConfig(connect_timeout=2, read_timeout=0.5, download_tries=tries))
                self.assertEqual(result.ok, installs, self.lines)
                asked = [headers.get("Range") for p, headers in self.server.requests if p == path]
                self.assertEqual(asked, [f"bytes={start}-" if start else None for start in starts])
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")


class StateSyncTest(HubCase):
    """What one check of the runtime's comes to, as its schedule takes it."""

    def setUp(self):
        super().setUp()
        self.server = HubServer(self.hub)
        self.addCleanup(self.server.close)
        self.publish("1.1.0")
        self.copy_tree(self.user_tree, "1.1.0")
        self.said = []

    def sync(self, env_file, record=None):
        self.write(os.path.join(self.prefix, "connector.env"), env_file + f"CONNECTOR_HUB_CA={certificates().ca}\n")
        path = detect_platform().hub_record_path()
        if record is None:
            path.unlink(missing_ok=True)
        else:
            self.write(str(path), json.dumps({"hub": record}))
        self.said.clear()
        return state_sync.sync(self.said.append, detect_platform())

    def test_what_a_check_comes_to(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = f"https://127.0.0.1:{s.getsockname()[1]}/"  # nothing listens there once closed
        named = f"CONNECTOR_HUB={self.server.url()}\n"
        slow = f"{self.server.url()}slow/"
        self.server.answers["/slow/manifest.json"] = self.server.trickle("manifest.json", at_once=0)
        cases = [
            # Not enrolled yet is no failure, and nothing to say at every check.
            ("no hub", "", None, Checked(), None),
            ("named in the file, up to date", named, None, Checked(), None),
            ("enrolled, up to date", "", self.server.url(), Checked(), None),
            ("unreachable", f"CONNECTOR_HUB={closed}\n", None, Checked(True), f"sync: hub unreachable: {closed}"),
            ("a bad enrolment record", "", 5, Checked(True), "is not an enrolled hub record"),
            # The installation's bound on the whole answer holds the check too.
            ("a manifest a byte at a time", f"CONNECTOR_HUB={slow}\nCONNECTOR_HUB_FETCH_SECONDS=1\n", None,
             Checked(True), f"sync: hub {slow}: manifest.json took longer than 1 s"),
        ]
        for name, env_file, record, checked, said in cases:
            with self.subTest(name):
                self.assertEqual(self.sync(env_file, record), checked)
                self.assertEqual(len(self.said), 0 if said is None else 1, self.said)
                if said:
                    self.assertIn(said, self.said[0])

    def test_a_hub_that_turns_it_away_says_for_how_long(self):
        cases = [
            ("seconds", 503, "120", 120),
            ("429 too", 429, " 7 ", 7),
            # Counted from the check: a little less than when the answer was made.
            ("an HTTP date", 503, email.utils.formatdate(time.time() + 90, usegmt=True), (60, 90)),
            ("a date gone by", 503, "Wed, 21 Oct 2015 07:28:00 GMT", 0),
            ("garbage", 503, "soon", None),
            ("not whole seconds", 503, "1.5", None),
            ("negative", 503, "-5", None),
            ("huge: a day at most", 503, "9" * 40, 86400),
            ("a date too far: a day at most", 503, "Fri, 31 Dec 9999 23:59:59 GMT", 86400),
            ("none", 503, None, None),
            ("only 429 and 503 ask to wait", 500, "120", None),
        ]
        for name, status, header, seconds in cases:
            with self.subTest(name):
                headers = [] if header is None else [("Retry-After", header)]
                self.server.answers["/manifest.json"] = answer(status, headers)
                checked = self.sync(f"CONNECTOR_HUB={self.server.url()}\n")
                self.assertTrue(checked.failed)
                self.assertEqual(self.said, [f"sync: hub {self.server.url()}manifest.json: the answer is {status} "
                                             f"{HTTPStatus(status).phrase}, not 200"])
                if isinstance(seconds, tuple):
                    self.assertTrue(seconds[0] <= checked.retry_after <= seconds[1], checked.retry_after)
                else:
                    self.assertEqual(checked.retry_after, seconds)


if __name__ == "__main__":
    unittest.main()
