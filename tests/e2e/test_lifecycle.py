"""The reference code tree under the shell, from installation through updates."""

import hashlib
import json
import os
import stat
import subprocess
import sys
import textwrap
import time
import urllib.request

from harness import CODE_TREE, PREFIX, Case, free_port, hub_keys, make_bundle, wait_for

sys.path.insert(0, os.path.join(CODE_TREE, "tests"))
from https_hub import HubServer, answer, certificates  # noqa: E402  (the reference tree's HTTPS hub fixture)
from support import accepts, read_until  # noqa: E402

TOKEN = "enrol-Token-9f8e7d6c5b4a"


class Lifecycle(Case):
    def setUp(self):
        super().setUp()
        self.write_reference_tree(self.bootstrap_real, "1.0.0")
        self.hub = os.path.join(self.root, "hub")
        self.listen = f"127.0.0.1:{free_port()}"
        self.write_installation_env(f"""\
            # written by the installer
            CONNECTOR_LISTEN={self.listen}
            CONNECTOR_PROFILE="ci"
            CONNECTOR_HUB=file://{self.hub}
        """)
        self.hub_root(os.path.join(self.prefix, "root.json"))  # as enrolment leaves it

    def user_version(self):
        with open(os.path.join(self.user_tree, "VERSION"), encoding="utf-8") as f:
            return f.read().strip()

    def runtime_identity(self):
        with urllib.request.urlopen(f"http://{self.listen}/json/version", timeout=5) as r:
            return json.load(r)

    def served_version(self):
        try:
            return self.runtime_identity()["version"]
        except (OSError, ValueError):
            return None

    def moves_onto(self, runtime, version):
        """Waits until the runtime serves version, in the same process, and says so."""
        self.assertTrue(wait_for(lambda: self.served_version() == version), f"the runtime never moved to {version}")
        self.assertIsNone(runtime.poll())
        self.check(self.run_shell("status"), 0, "connected\n", "")

    def start_runtime(self, **kwargs):
        proc = self.start_shell("run", **kwargs)
        self.assertTrue(wait_for(lambda: self.run_shell("status").returncode == 0 or proc.poll() is not None),
                        "the runtime never answered")
        self.assertIsNone(proc.poll(), "the runtime ended early")
        return proc

    def stop(self, proc):
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_status_says_why_it_is_not_connected(self):
        env = f"{PREFIX}/connector.env"
        not_running = "tollvane-connector status: this user's runtime is not running; start it with: " \
                      "systemctl --user start tollvane-connector\n"
        other = f"127.0.0.1:{free_port()}"
        cases = [
            ("nothing runs", f"CONNECTOR_LISTEN={self.listen}\n", None, not_running),
            ("a port no system has", "# settings\nCONNECTOR_LISTEN=127.0.0.1:99999\n", None,
             "tollvane-connector status: listen address '127.0.0.1:99999': bad port in '127.0.0.1:99999'; "
             f"fix CONNECTOR_LISTEN in {env}, line 2\n"),
            ("the same, set with spaces after an earlier setting", "CONNECTOR_LISTEN=127.0.0.1:1\n"
             "CONNECTOR_LISTEN = 127.0.0.1:99999\n", None,
             "tollvane-connector status: listen address '127.0.0.1:99999': bad port in '127.0.0.1:99999'; "
             f"fix CONNECTOR_LISTEN in {env}, line 2\n"),
            ("no listen address", "CONNECTOR_PROFILE=ci\n", None,
             f"tollvane-connector status: no listen address: set CONNECTOR_LISTEN in {env}\n"),
            ("another program on the port", f"CONNECTOR_LISTEN={self.listen}\n", "listen",
             "tollvane-connector status: this user's runtime is not running; another program (another user's "
             f"runtime, say) listens on '{self.listen}'; start it with: systemctl --user start tollvane-connector\n"),
            ("a runtime started for another address", f"CONNECTOR_LISTEN={other}\n", "runtime",
             f"tollvane-connector status: this user's runtime was started for '{self.listen}', not '{other}': "
             f"restart it to take the settings\n"),
        ]
        for name, text, meanwhile, why in cases:
            with self.subTest(name):
                if meanwhile == "listen":
                    import socket
                    holder = socket.create_server(("127.0.0.1", int(self.listen.rsplit(":", 1)[1])))
                    self.addCleanup(holder.close)
                elif meanwhile == "runtime":
                    self.write_installation_env(f"CONNECTOR_LISTEN={self.listen}\n")
                    runtime = self.start_runtime()
                self.write_installation_env(text)
                self.check(self.run_shell("status"), 1, "not connected\n", why)
                if meanwhile == "listen":
                    holder.close()
                elif meanwhile == "runtime":
                    self.stop(runtime)

    def test_install_run_status_update_reinstall_refuse(self):
        # The first user command adopts the bootstrap tree; nothing listens yet.
        not_running = "tollvane-connector status: this user's runtime is not running; start it with: " \
                      "systemctl --user start tollvane-connector\n"
        self.check(self.run_shell("status"), 1, "not connected\n", not_running)
        self.assertEqual(self.user_version(), "1.0.0")

        # run serves from the adopted tree with the file's profile; status sees it.
        runtime = self.start_runtime()
        self.check(self.run_shell("status"), 0, "connected\n", "")
        self.assertEqual(self.runtime_identity(), {"service": "connector", "version": "1.0.0", "profile": "ci"})
        self.stop(runtime)
        self.check(self.run_shell("status"), 1, "not connected\n", not_running)

        # update installs 1.1.0 from the hub with its progress lines: of its
        # objects, only VERSION differs from what is installed.
        self.publish(self.hub, "1.1.0")
        update = self.run_shell("update")
        self.check(update, 0, None, "")
        lines = update.stdout.decode().splitlines()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[0], f"checking file://{self.hub}")
        self.assertRegex(lines[1], r"^fetching 6 bytes of 1\.1\.0 \(\d+ kB in all\)$")
        self.assertEqual(lines[2:], ["installing 1.1.0", "installed 1.1.0"])
        self.assertEqual(self.user_version(), "1.1.0")

        # The next start keeps 1.1.0 and runs it.
        runtime = self.start_runtime()
        self.assertEqual(self.runtime_identity()["version"], "1.1.0")
        self.assertEqual(self.user_version(), "1.1.0")
        self.check(self.run_shell("update"), 0, f"checking file://{self.hub}\nup to date (1.1.0)\n")

        # A reinstalled bootstrap tree at 1.2.0 is adopted: the runtime starts again for it.
        self.write_reference_tree(self.bootstrap_real, "1.2.0")
        self.moves_onto(runtime, "1.2.0")
        self.assertEqual(self.user_version(), "1.2.0")
        self.stop(runtime)

        # A hub bundle whose digest is wrong is refused; 1.2.0 stays, byte for byte.
        manifest = self.publish(self.hub, "1.3.0")
        manifest["sha256"] = "f" * 64
        del manifest["objects"]  # the bundle alone, whose digest is what is checked
        make_bundle.write_manifest(self.hub, manifest, [hub_keys.key("manifest")])
        # The refused update took the tree lock, so only the lock file may have been touched.
        before = (self.snapshot(self.user_tree), sorted(os.listdir(self.loose)))
        out, _ = self.check(self.run_shell("update"), 1)
        self.assertTrue(out.endswith(f"update failed: digest mismatch: connector-1.3.0.tar.gz has sha256 "
                                     f"{self.digest('connector-1.3.0.tar.gz')}, the manifest says {'f' * 64}\n"), out)
        self.assertEqual((self.snapshot(self.user_tree), sorted(os.listdir(self.loose))), before)
        self.assertEqual(self.user_version(), "1.2.0")
        # And it is not fetched again while the hub offers the same digest.
        self.check(self.run_shell("update"), 1, f"checking file://{self.hub}\nupdate failed: 1.3.0 was refused before "
                   f"(digest mismatch: connector-1.3.0.tar.gz has sha256 {self.digest('connector-1.3.0.tar.gz')}, the "
                   f"manifest says {'f' * 64}); 1.2.0 stays until the hub offers another bundle\n")

    def test_a_stop_as_soon_as_it_listens_or_as_it_moves_ends_it_with_0(self):
        host, _, port = self.listen.rpartition(":")
        record = os.path.join(self.loose, "runtime.json")
        # Many times over, since the moment is short.
        for attempt in range(10):
            with self.subTest("as soon as it listens", attempt=attempt):
                runtime = self.start_shell("run", stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while not accepts((host, int(port))) and runtime.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.001)
                runtime.terminate()
                _, err = runtime.communicate(timeout=30)
                self.assertEqual(runtime.returncode, 0, err)
                self.assertFalse(os.path.exists(record))
        # The new image is the shell again, which adopts the newer tree before the runtime's code runs.
        for version in ("1.1.0", "1.2.0", "1.3.0"):
            with self.subTest("as it moves", version=version):
                runtime = self.start_shell("run", stderr=subprocess.PIPE)
                self.assertTrue(wait_for(lambda: self.served_version() is not None or runtime.poll() is not None))
                self.write_reference_tree(self.bootstrap_real, version)
                self.assertTrue(read_until(runtime.stderr, f"version {version} was installed; restarting on it"))
                runtime.terminate()
                _, err = runtime.communicate(timeout=30)
                self.assertEqual(runtime.returncode, 0, err)
                self.assertFalse(os.path.exists(record))

    def test_a_hub_tree_that_cannot_start_under_the_shell_is_never_swapped_in(self):
        self.check(self.run_shell("status"), 1)
        tree = self.write_reference_tree(os.path.join(self.root, "publish", "broken", "connector"), "1.1.0")
        with open(os.path.join(tree, "gui", "controller.py"), "w", encoding="utf-8") as f:
            f.write("def build_default_controller(:\n")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")])
        before = self.snapshot(self.user_tree)
        out, _ = self.check(self.run_shell("update"), 1, stderr="")
        self.assertTrue(out.endswith("update failed: 1.1.0 does not start (connector.gui.app.main: SyntaxError: invalid "
                                     "syntax (controller.py, line 1)); 1.0.0 stays\n"), out)
        self.assertEqual(self.snapshot(self.user_tree), before)
        out, _ = self.check(self.run_shell("update"), 1, stderr="")
        self.assertIn("update failed: 1.1.0 was refused before (it does not start: ", out)
        # The same tree, whole, is another digest: it passes and is swapped in.
        self.publish(self.hub, "1.1.0")
        self.check(self.run_shell("update"), 0, stderr="")
        self.assertEqual(self.user_version(), "1.1.0")

    def digest(self, name):
        with open(os.path.join(self.hub, name), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_the_runtime_checks_an_enrolled_hub_by_itself_and_waits_as_long_as_it_asks(self):
        self.publish(self.hub, "1.1.0")
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        asked = []

        def busy(request):  # the first two asks are turned away
            asked.append(time.monotonic())
            if len(asked) > 2:
                return False
            answer(503, [("Retry-After", "2")])(request)
        server.answers["/manifest.json"] = busy
        # No hub named in the file, and no setting but a short period.
        self.write_installation_env(f"""\
            CONNECTOR_LISTEN={self.listen}
            CONNECTOR_HUB_CA={certificates().ca}
            CONNECTOR_SYNC_SECONDS=0.2
        """)
        self.check(self.run_shell("status"), 1)
        stderr = open(os.path.join(self.root, "runtime.log"), "w+", encoding="utf-8")
        self.addCleanup(stderr.close)
        runtime = self.start_runtime(stderr=stderr)
        # Enrolled while it runs: its next check finds the hub.
        with open(os.path.join(self.prefix, "hub.json"), "w", encoding="utf-8") as f:
            json.dump({"hub": server.url(), "enrolled_at": "2026-01-01T00:00:00Z"}, f)
        log = os.path.join(self.loose, "update-apply.log")

        def applied():
            try:
                with open(log, encoding="utf-8") as f:
                    return f.read().endswith("installed 1.1.0\n")
            except FileNotFoundError:
                return False
        self.assertTrue(wait_for(applied, 60), "no detached update-apply installed 1.1.0")
        self.assertEqual(self.user_version(), "1.1.0")
        # Each ask after a 503 came no sooner than its Retry-After.
        self.assertGreaterEqual(asked[1] - asked[0], 2)
        self.assertGreaterEqual(asked[2] - asked[1], 2)
        # The runtime moves onto the tree its own check installed.
        self.moves_onto(runtime, "1.1.0")
        self.stop(runtime)
        stderr.seek(0)
        said = [line.split(": ", 1)[1] for line in stderr.read().splitlines() if ": sync: " in line]
        refused = f"sync: hub {server.url()}manifest.json: the answer is 503 Service Unavailable, not 200"
        self.assertEqual(said, [refused, refused, "sync: the hub offers 1.1.0; starting update-apply"])

    def test_unusable_environment_file_is_one_line_for_every_command(self):
        env = os.path.join(self.prefix, "connector.env")
        shown = os.path.join(PREFIX, "connector.env")
        cases = [
            ("a line without =", b"CONNECTOR_LISTEN=x\nnot a setting\n", f"{shown}, line 2: expected KEY=VALUE"),
            ("not UTF-8", b"CONNECTOR_PROFILE=\xff\n", f"{shown}: not UTF-8 text (byte 18)"),
            ("a FIFO", None, f"{shown}: not a regular file"),
            ("a device", "/dev/zero", f"{shown}: not a regular file"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                os.unlink(env)
                if content is None:
                    os.mkfifo(env)
                elif isinstance(content, str):
                    os.symlink(content, env)
                else:
                    with open(env, "wb") as f:
                        f.write(content)
                for word in ("status", "update", "run"):
                    self.check(self.run_shell(word, timeout=20), 1, stdout="", stderr=f"tollvane-connector: {message}\n")

    def test_tree_and_shell_agree_on_places(self):
        probe = """
            import json, sys
            from connector.platform import detect_platform
            def main(*_):
                p = detect_platform()
                places = {"first": sys.path[0], "bootstrap": str(p.bootstrap_code_dir), "env": str(p.env_path())}
                if sys.argv[1] != "tunnel-daemon":
                    places["loose"] = str(p.pkg_dir.parent)
                print(json.dumps(places))
                return 0
        """
        # The probe stands in for one root and one user entry point of the reference tree.
        for module in ("platform/mac_tunnel.py", "gui/app.py"):
            with open(os.path.join(self.bootstrap_real, module), "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(probe))
        root = json.loads(self.check(self.run_shell("tunnel-daemon"), 0)[0])
        self.assertEqual(root, {"first": PREFIX, "bootstrap": os.path.join(PREFIX, "connector"),
                                "env": os.path.join(PREFIX, "connector.env")})
        self.assertFalse(os.path.exists(self.loose), "a root command touched the user's directory")
        user = json.loads(self.check(self.run_shell("app"), 0)[0])
        self.assertEqual(user, {"first": self.loose, "loose": self.loose, **{k: root[k] for k in ("bootstrap", "env")}})

    def test_roots_update_takes_the_hub_and_its_ca_from_the_installation_alone(self):
        self.needs_root("root's own update")
        self.publish(self.hub, "1.1.0")
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        self.write_installation_env(f"""\
            CONNECTOR_LISTEN={self.listen}
            CONNECTOR_HUB={server.url()}
            CONNECTOR_HUB_CA={certificates().ca}
        """)
        # Signed as the installation's hub is: only where it lies tells them apart.
        elsewhere = os.path.join(self.root, "elsewhere")
        self.publish(elsewhere, "1.9.0")
        self.check(self.run_shell("update"), 0, stderr="")
        # What `sudo -E tollvane-connector update` hands root: the caller's settings.
        cases = [
            ("another hub", {"CONNECTOR_HUB": f"file://{elsewhere}"}),
            ("another CA", {"CONNECTOR_HUB_CA": certificates().other_ca}),
            ("both", {"CONNECTOR_HUB": f"file://{elsewhere}", "CONNECTOR_HUB_CA": certificates().other_ca}),
        ]
        for name, environ in cases:
            with self.subTest(name):
                self.check(self.run_shell("update", extra_env=environ), 0,
                           f"checking {server.url()}\nup to date (1.1.0)\n", "")
                self.assertEqual(self.user_version(), "1.1.0")

    def test_enrolment_over_https_configures_every_users_updates(self):
        self.publish(self.hub, "1.1.0")
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        # The installation names the hub's CA; the hub and its root come from enrolment.
        self.write_installation_env(f"""\
            CONNECTOR_LISTEN={self.listen}
            CONNECTOR_HUB_CA={certificates().ca}
        """)
        os.unlink(os.path.join(self.prefix, "root.json"))
        root_file = self.hub_root()
        os.chmod(self.home, 0o755)
        self.check(self.run_shell("enroll", server.url(), TOKEN, user=65534), 1, stdout="",
                   stderr="tollvane-connector enroll: enrolment needs root rights; run it as root (for example with sudo)\n")
        self.check(self.run_shell("update"), 1, stdout=(
            f"update failed: no hub is set: name one with CONNECTOR_HUB in {PREFIX}/connector.env, or enrol one as "
            f"root (tollvane-connector enroll HUB), which records it in {PREFIX}/hub.json\n"))
        self.assertEqual(self.user_version(), "1.0.0")

        result = self.run_shell("enroll", server.url(), "-", "--root", root_file, input=TOKEN.encode() + b"\n")
        out, err = self.check(result, 0, stderr="")
        with open(root_file, encoding="utf-8") as f:
            expires = json.load(f)["signed"]["expires"]
        self.assertEqual(out, f"enrolled with {server.url()}, which offers 1.1.0; every user's updates take it from "
                              f"{PREFIX}/hub.json (the token's fingerprint is in {PREFIX}/enrollment.json, readable by "
                              f"root only)\nthe hub's root of trust (version 1, expires {expires}) is in "
                              f"{PREFIX}/root.json\n")
        private, public = (os.path.join(self.prefix, n) for n in ("enrollment.json", "hub.json"))
        self.assertEqual((stat.S_IMODE(os.stat(private).st_mode), stat.S_IMODE(os.stat(public).st_mode)), (0o600, 0o644))
        for path in (private, public):
            with open(path, encoding="utf-8") as f:
                self.assertNotIn(TOKEN, f.read())

        # A user's update, with no hub named anywhere, installs from the enrolled one over HTTPS.
        out, _ = self.check(self.run_shell("update"), 0, stderr="")
        self.assertTrue(out.startswith(f"checking {server.url()}\nfetching 6 bytes of 1.1.0 ("), out)
        self.assertTrue(out.endswith("installed 1.1.0\n"), out)
        self.assertEqual(self.user_version(), "1.1.0")
