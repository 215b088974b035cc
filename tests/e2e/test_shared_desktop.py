"""Two users of one machine, each with their own runtime of the reference tree."""

import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import time
import urllib.request

from harness import BUILT, CODE_TREE, PREFIX, Case, base_env, free_port, hub_keys, make_bundle, wait_for

USERS = (65534, 4242)


class SharedDesktop(Case):
    def setUp(self):
        super().setUp()
        self.needs_root("runs the shell as two other users")
        self.write_reference_tree(self.bootstrap_real, "1.0.0")
        self.hub = os.path.join(self.root, "hub")
        self.publish(self.hub, "1.0.0")
        self.listen = f"127.0.0.1:{free_port()}"
        # Today's installation file, one address for every user, and a relative chrome log.
        self.write_installation_env(f"""\
            CONNECTOR_LISTEN={self.listen}
            CONNECTOR_PROFILE=shared
            CONNECTOR_CHROME_LOG=chrome.log
            CONNECTOR_HUB=file://{self.hub}
        """)
        self.hub_root(os.path.join(self.prefix, "root.json"))  # as enrolment leaves it
        self.homes = {}
        for uid in USERS:
            home = os.path.join(self.root, "users", str(uid))
            os.makedirs(home)
            os.chown(home, uid, uid)
            self.homes[uid] = home

    def loose_of(self, uid):
        return os.path.join(self.homes[uid], ".local", "share", "tollvane-connector")

    def shell_as(self, uid, *args):
        return self.run_shell(*args, env=base_env(self.homes[uid]), user=uid)

    def status(self, uid):
        return self.shell_as(uid, "status").stdout.decode()

    def start_runtime(self, uid):
        proc = self.start_shell("run", env=base_env(self.homes[uid]), user=uid,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: self.status(uid) == "connected\n" or proc.poll() is not None),
                        f"the runtime of uid {uid} never answered")
        if proc.poll() is not None:
            self.fail(f"the runtime of uid {uid} ended: {proc.communicate()}")
        return proc

    def record(self, uid):
        with open(os.path.join(self.loose_of(uid), "runtime.json"), encoding="utf-8") as f:
            return json.load(f)

    def identity(self, uid):
        try:
            with urllib.request.urlopen(f"http://{self.record(uid)['address']}/json/version", timeout=5) as r:
                return json.load(r)
        except (OSError, ValueError):
            return None

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        return err.decode()

    def test_two_users_run_at_once_each_connected_to_their_own(self):
        first, second = USERS
        runtimes = {uid: self.start_runtime(uid) for uid in USERS}
        addresses = {uid: self.record(uid)["address"] for uid in USERS}
        self.assertEqual(addresses[first], self.listen)
        self.assertNotEqual(addresses[second], self.listen)
        for uid in USERS:
            self.assertEqual(self.status(uid), "connected\n")
            log = os.path.join(self.loose_of(uid), "chrome.log")
            st = os.stat(log)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (uid, 0o600))
            with open(log, encoding="utf-8") as f:
                self.assertIn(f"listening on {addresses[uid]}", f.read())

        err = self.stop(runtimes[first])
        self.assertEqual(self.status(first), "not connected\n")
        # The first user's address is free again, and only the second user's runtime answers anywhere.
        self.assertEqual(self.status(second), "connected\n")
        self.assertIn(f"tollvane-connector run: listening on {self.listen}\n", err)
        self.assertTrue(err.endswith("tollvane-connector run: stopped\n"), err)
        err = self.stop(runtimes[second])
        self.assertIn(f"{self.listen} is taken (by another user's runtime or another server); "
                      f"listening on {addresses[second]} instead", err)

    def test_an_update_moves_that_users_runtime_onto_the_new_tree(self):
        first, second = USERS
        runtimes = {uid: self.start_runtime(uid) for uid in USERS}
        self.publish(self.hub, "1.1.0")
        done = self.shell_as(first, "update")
        self.assertEqual(done.returncode, 0, done)
        self.assertTrue(wait_for(lambda: (self.identity(first) or {}).get("version") == "1.1.0", 20),
                        self.identity(first))
        self.assertEqual(self.record(first)["pid"], runtimes[first].pid, "the runtime restarted in place")
        self.assertEqual(self.status(first), "connected\n")
        self.assertEqual(self.identity(second)["version"], "1.0.0")
        err = self.stop(runtimes[first])
        self.assertIn("tollvane-connector run: version 1.1.0 was installed; restarting on it\n", err)
        self.assertIn(f"tollvane-connector run: version 1.1.0, profile shared, pid {runtimes[first].pid}\n", err)
        self.stop(runtimes[second])


VICTIM, ATTACKER = 61001, 61002
STARTS = 200  # a race that is open is won within a few dozen starts

# Runs as another user, flipping a place until stopped; prints how often it did.
FLIPPER = r"""
import ctypes, os, signal, sys
what, a, b = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
flips = 0
signal.signal(signal.SIGTERM, lambda *_: sys.exit())
print("ready", flush=True)
try:
    while True:
        if what == "link":  # the link at `a` now leads to one place, now to the other
            for target in (b, sys.argv[4]):
                os.symlink(target, a + ".tmp")
                os.replace(a + ".tmp", a)
        elif libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:  # RENAME_EXCHANGE
            raise OSError(ctypes.get_errno(), "renameat2")
        flips += 1
finally:
    print(flips, flush=True)
"""

ATTACKERS_INIT = "print('the attacker\\'s code ran', flush=True)\n"


class Attacks(Case):
    """Another local user's attempts on a victim's places, with real uids."""

    def setUp(self):
        super().setUp()
        self.needs_root("runs the shell as two other users")
        self.write_tree(self.bootstrap_real, version="1.0")
        self.users = os.path.join(self.root, "users")
        os.makedirs(self.users)
        os.chmod(self.users, 0o755)
        self.victim_home = self.own_dir(os.path.join(self.users, "victim"), VICTIM)

    def own_dir(self, path, uid, mode=0o755):
        os.makedirs(path, exist_ok=True)
        os.chown(path, uid, uid)
        os.chmod(path, mode)
        return path

    def chown_all(self, top, uid):
        for dirpath, dirnames, filenames in os.walk(top):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.chown(name, uid, uid, follow_symlinks=False)

    def tree_of(self, where, uid, attacker=False):
        self.write_tree(where, version="9.0", files={"__init__.py": ATTACKERS_INIT} if attacker else None)
        self.chown_all(os.path.dirname(where), uid)
        return where

    def refusal(self, place, owner, runner):
        def label(uid):
            try:
                return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
            except KeyError:
                return f"uid {uid}"
        return (f"tollvane-connector: {place} belongs to {label(owner)}, not to {label(runner)}, who runs this "
                "command: no code is run from it and nothing is written there\n")

    def flipper(self, uid, *args):
        proc = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--",
                                 "/usr/bin/python3.11", "-I", "-c", FLIPPER, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                proc.terminate()
            out, err = proc.communicate(timeout=30)
            return int(out.split()[-1]) if out.split() else 0, err.decode()
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline(), b"ready\n", proc.stderr)
        return stop

    def race(self, user, env, flipping):
        """STARTS starts of `status` while `flipping` flips; each start's (status, text)."""
        done = subprocess.run(self.repeated(["status"], STARTS, user=user), env=self.readable_for(user, env),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              cwd=self.root, timeout=600)
        flips, err = flipping()
        starts = self.starts(done.stdout)
        self.assertEqual(len(starts), STARTS, done.stdout[-2000:])
        self.assertGreater(flips, 0, f"the other user never flipped: {err}")
        return starts

    def assert_all_refused(self, starts, line):
        ran = sum("the attacker's code ran" in text for _, text in starts)
        self.assertEqual(ran, 0, f"the other user's code ran in {ran} of {len(starts)} starts")
        for status, text in starts:
            self.assertEqual((status, text), (1, line))

    def test_root_never_runs_a_users_code_that_a_flipped_link_leads_to(self):
        home = self.victim_home
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        self.own_dir(os.path.dirname(loose), VICTIM)
        self.chown_all(os.path.join(home, ".local"), VICTIM)
        self.tree_of(os.path.join(home, "mine", "connector"), VICTIM, attacker=True)
        os.symlink(PREFIX, loose)
        os.chown(loose, VICTIM, VICTIM, follow_symlinks=False)
        # The link leads now to the installation (root's, holding connector), now to the user's own tree.
        flipping = self.flipper(VICTIM, "link", loose, PREFIX, os.path.join(home, "mine"))
        starts = self.race(None, base_env(home), flipping)
        self.assert_all_refused(starts, self.refusal(home, VICTIM, 0))
        for dirpath, dirnames, filenames in os.walk(home):
            for name in dirnames + filenames:
                self.assertNotEqual(os.lstat(os.path.join(dirpath, name)).st_uid, 0, "root wrote into the home")

    def test_a_user_never_runs_code_another_user_swaps_in(self):
        # A directory of the attacker's that anyone may create entries in, as /tmp would be.
        shared = self.own_dir(os.path.join(self.root, "shared"), ATTACKER, 0o1777)
        mine = self.own_dir(os.path.join(shared, "mine"), VICTIM)
        self.tree_of(os.path.join(mine, "connector"), VICTIM)
        theirs = self.own_dir(os.path.join(shared, "theirs"), ATTACKER)
        self.tree_of(os.path.join(theirs, "connector"), ATTACKER, attacker=True)
        loose = os.path.join(self.victim_home, ".local", "share", "tollvane-connector")
        os.makedirs(os.path.dirname(loose))
        os.symlink(mine, loose)
        self.chown_all(os.path.join(self.victim_home, ".local"), VICTIM)
        flipping = self.flipper(ATTACKER, "exchange", mine, theirs)
        starts = self.race(VICTIM, base_env(self.victim_home), flipping)
        self.assert_all_refused(starts, self.refusal(shared, ATTACKER, VICTIM))

    def test_a_home_reached_through_a_link_of_root_or_the_user_works(self):
        real = self.own_dir(os.path.join(self.users, "real"), VICTIM)
        tree = self.tree_of(os.path.join(real, ".local", "share", "tollvane-connector", "connector"), VICTIM)
        for owner in (0, VICTIM, ATTACKER):
            with self.subTest(link_owner=owner):
                home = os.path.join(self.users, f"linked-{owner}")
                os.symlink(real, home)
                os.chown(home, owner, owner, follow_symlinks=False)
                result = self.run_shell("app", env=base_env(home), user=VICTIM)
                if owner == ATTACKER:
                    self.check(result, 1, stdout="", stderr=self.refusal(home, ATTACKER, VICTIM))
                else:
                    self.assertEqual(self.record(result)["tree"], tree)


class OutsideFiles(Case):
    """Files of the installation and of the victim's runtime that another user puts in place."""

    def setUp(self):
        super().setUp()
        self.needs_root("runs the shell as two other users")
        self.write_reference_tree(self.bootstrap_real, "1.0.0")
        self.hub = os.path.join(self.root, "hub")
        self.publish(self.hub, "1.1.0")
        self.hub_root(os.path.join(self.prefix, "root.json"))  # as enrolment leaves it
        self.victim_home = os.path.join(self.root, "users", "victim")
        os.makedirs(self.victim_home)
        os.chown(self.victim_home, VICTIM, VICTIM)
        self.victim_loose = os.path.join(self.victim_home, ".local", "share", "tollvane-connector")
        # Anyone may create files here, as in /tmp.
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)

    def victim(self, *args, **kwargs):
        return self.run_shell(*args, env=base_env(self.victim_home), user=VICTIM, **kwargs)

    def test_a_ca_file_others_can_write_or_that_is_no_file_is_refused(self):
        sys.path.insert(0, os.path.join(CODE_TREE, "tests"))
        from https_hub import HubServer, certificates
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        place = os.path.join(self.root, "ca")
        os.makedirs(place)

        def copy(name, uid, mode):
            path = os.path.join(place, name)
            shutil.copyfile(certificates().ca, path)
            os.chown(path, uid, uid)
            os.chmod(path, mode)
            return path

        theirs = copy("theirs.pem", ATTACKER, 0o644)
        fifo = os.path.join(place, "fifo.pem")
        os.mkfifo(fifo, 0o644)
        link = os.path.join(place, "link.pem")
        os.symlink(theirs, link)
        cases = [
            ("owned by another user", theirs, f"{theirs}: belongs to uid {ATTACKER}, not to root or to you"),
            ("writable by its group", copy("group.pem", 0, 0o664),
             f"{place}/group.pem: others than its owner can write it (mode 0664)"),
            ("a FIFO", fifo, f"{fifo}: not a regular file"),
            ("a link to another user's file", link, f"{link}: belongs to uid {ATTACKER}, not to root or to you"),
        ]
        for name, path, why in cases:
            with self.subTest(name):
                self.write_installation_env(f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={path}\n")
                self.check(self.victim("update", timeout=30), 1, stderr="",
                           stdout=f"checking {server.url()}\nupdate failed: cannot use the hub CA file {why}\n")
        # The same certificate in root's file is trusted.
        self.write_installation_env(f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={copy('ca.pem', 0, 0o644)}\n")
        out, _ = self.check(self.victim("update"), 0, stderr="")
        self.assertTrue(out.endswith("installed 1.1.0\n"), out)

    def test_a_chrome_log_that_is_a_fifo_or_another_users_file_is_passed_over(self):
        their_fifo = os.path.join(self.tmp, "fifo.log")
        os.mkfifo(their_fifo, 0o666)
        os.chown(their_fifo, ATTACKER, ATTACKER)
        their_file = os.path.join(self.tmp, "chrome.log")
        with open(their_file, "w"):
            pass
        os.chown(their_file, ATTACKER, ATTACKER)
        os.chmod(their_file, 0o666)
        own_fifo = os.path.join(self.victim_loose, "chrome.log")
        # (setting, the file, what the line says of it where the system does not refuse the open itself)
        cases = [("chrome.log", own_fifo, "not a regular file"),
                 (their_fifo, their_fifo, "not a regular file"),
                 (their_file, their_file, f"belongs to uid {ATTACKER}, not to root or to you")]
        for setting, path, why in cases:
            with self.subTest(setting):
                listen = f"127.0.0.1:{free_port()}"
                self.write_installation_env(f"CONNECTOR_LISTEN={listen}\nCONNECTOR_CHROME_LOG={setting}\n")
                if path == own_fifo and not os.path.exists(own_fifo):
                    self.check(self.victim("status"), 1, stdout="not connected\n")  # adopts the tree
                    os.mkfifo(own_fifo, 0o600)
                    os.chown(own_fifo, VICTIM, VICTIM)
                proc = self.start_shell("run", env=base_env(self.victim_home), user=VICTIM,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertTrue(wait_for(lambda: self.victim("status").stdout == b"connected\n"
                                         or proc.poll() is not None), "the runtime never answered")
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=30)
                err = err.decode()
                self.assertEqual(proc.returncode, 0, err)
                lines = [line for line in err.splitlines() if "chrome log" in line]
                # fs.protected_fifos and fs.protected_regular make the open itself fail in a sticky directory.
                self.assertIn(lines, ([f"tollvane-connector run: cannot open the chrome log {path}: {why}; "
                                       "serving without it"],
                                      [f"tollvane-connector run: cannot open the chrome log {path}: Permission "
                                       "denied; serving without it"]), err)
        self.assertEqual(os.path.getsize(their_file), 0)

    def hold_open(self, uid, path):
        """A process of uid that opened path read-only (all flock needs) and
        holds its flock; a function that stops it."""
        script = ("import fcntl, os, sys\nfd = os.open(sys.argv[1], os.O_RDONLY)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\nprint('holding', flush=True)\nsys.stdin.read()\n")
        proc = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--",
                                 "/usr/bin/python3.11", "-I", "-c", script, path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline(), b"holding\n", proc.stderr)
        return lambda: proc.communicate(timeout=30)

    def test_a_lock_another_user_holds_open_holds_back_an_update_or_adoption_only_for_the_time_out(self):
        # The built time-out: about a minute for each case. A holder of the old
        # file may be an earlier version at work, so it is waited for.
        lock, timeout = os.path.join(self.victim_loose, "connector.lock"), BUILT["LOCK_TIMEOUT_SECONDS"]
        self.check(self.victim("status"), 1, stdout="not connected\n")  # adopts the tree, taking the lock
        st = os.stat(lock)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (VICTIM, 0o600))
        self.write_installation_env(f"CONNECTOR_HUB=file://{self.hub}\n")

        def update():
            out, _ = self.check(self.victim("update", timeout=timeout + 60), 0, stderr="")
            self.assertTrue(out.endswith("installed 1.1.0\n"), out)

        def adoption():
            self.write_reference_tree(self.bootstrap_real, "2.0.0")
            self.check(self.victim("status", timeout=timeout + 60), 1, stdout="not connected\n")
            with open(os.path.join(self.victim_loose, "connector", "VERSION"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "2.0.0\n")

        # The tree's updater takes the lock for the update, the shell for the adoption.
        for name, run in (("an update", update), ("an adoption", adoption)):
            with self.subTest(name):
                os.chmod(lock, 0o644)  # as an earlier version made it
                stop = self.hold_open(ATTACKER, lock)
                start = time.monotonic()
                try:
                    run()
                    self.assertGreaterEqual(time.monotonic() - start, timeout)
                finally:
                    stop()
                st = os.stat(lock)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (VICTIM, 0o600))
                self.assertEqual(sorted(n for n in os.listdir(self.victim_loose) if n.startswith("connector.lock")),
                                 ["connector.lock"])

    def test_a_long_version_is_cut_in_every_line(self):
        manifest = os.path.join(self.hub, "manifest.json")
        with open(manifest, encoding="utf-8") as f:
            data = json.load(f)["signed"]
        data["version"] = "1." + "9" * (900 * 1024)
        make_bundle.write_manifest(self.hub, data, [hub_keys.key("manifest")])
        self.write_installation_env(f"CONNECTOR_HUB=file://{self.hub}\n")
        out, _ = self.check(self.victim("update"), 1, stderr="")
        self.assertLess(len(out), 2000, out[:2000])
        self.assertEqual(out.splitlines()[-1],
                         "update failed: the objects hold version '1.1.0', the manifest says '1." + "9" * 117 + "...")
