"""Two users of one machine, each with their own runtime of the reference tree."""

import json
import os
import signal
import stat
import subprocess
import urllib.request

from harness import Case, base_env, free_port, wait_for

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
