"""The reference tree's desktop app in a real window under Xvfb, with screenshots.

Each step waits for what the window has painted: it asks the window, over its
single-instance socket, for the texts it shows once its drawing has reached
the X server, then checks the screen's pixels for the state's colours.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import ARTIFACTS, CODE_TREE, PREFIX, Case, base_env, free_port, hub_keys, make_bundle, wait_for

sys.path.insert(0, os.path.join(CODE_TREE, "tests"))
from https_hub import HubServer, certificates  # noqa: E402  (the reference tree's HTTPS hub fixture)
from connector.gui import instance, view  # noqa: E402  (the window's own client of its socket, its texts)

TOOLS = ("Xvfb", "xprop", "xwd", "xwdtopnm", "pnmtopng", "evilwm", "xdotool")
MISSING = [t for t in TOOLS if shutil.which(t) is None]
GREEN, RED, AMBER = (0x1A, 0x7F, 0x37), (0xB4, 0x23, 0x18), (0x9A, 0x67, 0x00)  # connected, not, a problem
NOBODY = 65534
PAINT_SECONDS = 60  # a loaded machine under the sanitizers
HINT = "start it with: systemctl --user start tollvane-connector"


@unittest.skipIf(MISSING, f"no {', '.join(MISSING)} here (tools/setup installs xvfb, x11-utils, x11-apps, "
                          "netpbm, evilwm, xdotool)")
class AppWindow(Case):
    def setUp(self):
        super().setUp()
        self.write_reference_tree(self.bootstrap_real, "1.0.0")
        self.listen = f"127.0.0.1:{free_port()}"
        self.write_installation_env(f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_PROFILE=desk\n")
        self.display = self.start_display()

    def start_display(self):
        read, write = os.pipe()
        # -noreset: a client's end never resets the server under the next
        # one's start; its log tells why a display could not be opened.
        self.xvfb_log = os.path.join(self.root, "xvfb.log")
        with open(self.xvfb_log, "wb") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "640x400x24",
                                     "-nolisten", "tcp"], pass_fds=(write,), stdout=log, stderr=log)
        os.close(write)
        self.xvfb = xvfb
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        self.assertNotEqual(display, ":", "Xvfb did not start")
        return display

    def start_window_manager(self):
        wm = subprocess.Popen(["evilwm", "-display", self.display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        self.addCleanup(wm.communicate)
        self.addCleanup(wm.terminate)
        self.assertTrue(wait_for(lambda: "window id" in self.root_property("_NET_SUPPORTING_WM_CHECK")
                                 or wm.poll() is not None), "the window manager did not start")
        if wm.poll() is not None:
            with open(self.xvfb_log, errors="replace") as log:
                server = log.read()[-2000:]
            xvfb = "runs" if self.xvfb.poll() is None else f"ended with {self.xvfb.returncode}"
            self.fail(f"the window manager ended with {wm.returncode}: {wm.communicate()[1].decode()}; Xvfb on "
                      f"{self.display} {xvfb}, its log: {server}")

    def root_property(self, name):
        return subprocess.run(["xprop", "-display", self.display, "-root", name], capture_output=True,
                              text=True).stdout

    def start_app(self, user=None, home=None):
        home = home or self.home
        app = self.start_shell("app", env={**base_env(home), "DISPLAY": self.display}, user=user,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        app.home = home
        return app

    def socket_path(self, app):
        return os.path.join(app.home, ".local", "share", "tollvane-connector",
                            "app-" + re.sub(r"[^A-Za-z0-9._-]", "_", self.display) + ".sock")

    def state(self, app):
        """What the window shows, as it says once its drawing is on the screen; None before it can say."""
        try:
            return json.loads(instance.ask_window(self.socket_path(app), b"state", 10) or b"")
        except ValueError:
            return None

    def painted(self, app, shot, **expected):
        """Waits until the window shows every expected value (a callable
        checks the value); saves a screenshot and returns (state, colours)."""
        seen = [None]

        def matches():
            if app.poll() is not None:
                return True
            seen[0] = self.state(app)
            return seen[0] is not None and seen[0]["viewable"] and all(
                value(seen[0].get(key)) if callable(value) else seen[0].get(key) == value
                for key, value in expected.items())
        self.assertTrue(wait_for(matches, PAINT_SECONDS), f"the window shows {seen[0]}, not {expected}")
        if app.poll() is not None:
            self.fail(f"the app ended with {app.returncode}: {app.communicate()}")
        return seen[0], self.screenshot(shot)

    def screenshot(self, name):
        """Saves a PNG with the test's artefacts; returns the colours on the screen."""
        with tempfile.TemporaryFile() as xwd:
            subprocess.run(["xwd", "-root", "-silent", "-display", self.display], stdout=xwd, check=True)
            xwd.seek(0)
            ppm = subprocess.run(["xwdtopnm"], stdin=xwd, capture_output=True, check=True).stdout
        if ARTIFACTS:
            folder = os.path.join(ARTIFACTS, "app-window")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"{self._testMethodName}-{name}.png"), "wb") as png:
                subprocess.run(["pnmtopng"], input=ppm, stdout=png, stderr=subprocess.DEVNULL, check=True)
        pixels = ppm.split(b"\n", 3)[3]
        return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 3)}

    def ends_cleanly(self, app, how):
        out, err = app.communicate(timeout=60)
        self.assertEqual((app.returncode, err.decode()), (0, ""), how)
        self.assertFalse(os.path.exists(self.socket_path(app)), f"{how} left the single-instance socket")

    def test_window_follows_the_runtime(self):
        app = self.start_app()
        state, colours = self.painted(app, "not-connected", status="Not connected", runtime=self.listen,
                                      version="1.0.0", profile="desk")
        self.assertEqual((state["hint"], state["message"]), (HINT, ""))
        self.assertIn(RED, colours)
        self.assertNotIn(GREEN, colours)
        size = state["size"]

        # One window per user session: a second start brings the first forward and ends.
        second = self.run_shell("app", env={**base_env(self.home), "DISPLAY": self.display}, timeout=60)
        self.check(second, 0, stdout="", stderr="")
        self.assertEqual(len(self.window_ids()), 1)

        # The runtime's record appearing wakes the window; the runtime's end, however abrupt, too.
        runtime = self.start_shell("run")
        state, colours = self.painted(app, "connected", status="Connected", runtime=self.listen, hint="", message="")
        self.assertIn(GREEN, colours)
        self.assertNotIn(RED, colours)
        runtime.kill()
        runtime.wait()
        state, _ = self.painted(app, "runtime-killed", status="Not connected")
        self.assertEqual(state["size"], size, "the window changed its size")

        app.send_signal(signal.SIGTERM)
        self.ends_cleanly(app, "SIGTERM")

    def test_closing_ends_cleanly(self):
        self.start_window_manager()
        cases = [
            # evilwm's close binding sends WM_DELETE_WINDOW, as its close does.
            ("the window manager's close", "ctrl+alt+Escape"),
            ("Ctrl+Q", "ctrl+q"),
            ("Escape", "Escape"),
        ]
        for name, keys in cases:
            with self.subTest(name):
                app = self.start_app()
                self.painted(app, "before-" + keys, status="Not connected")
                # The window manager gives the focus to the window under the pointer.
                self.xdotool("mousemove", "--sync", "--window", self.managed_window(), "20", "20")
                self.painted(app, "focused-" + keys, focused=True)
                self.xdotool("key", keys)
                self.ends_cleanly(app, name)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                              env={**os.environ, "DISPLAY": self.display}).stdout

    def managed_window(self):
        """The app's window, once the window manager has taken it on."""
        found = []

        def managed():
            clients = re.findall(r"0x[0-9a-f]+", self.root_property("_NET_CLIENT_LIST"))
            titled = self.window_ids()
            found[:] = [w for w in titled if hex(int(w)) in clients]
            return bool(found)
        self.assertTrue(wait_for(managed, PAINT_SECONDS), "the window manager never took the window on")
        return found[0]

    def test_a_failed_start_leaves_no_socket(self):
        app = self.start_shell("app", env={**base_env(self.home), "DISPLAY": ":99999"},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        app.home = self.home
        out, err = app.communicate(timeout=60)
        self.assertEqual(app.returncode, 1, err)
        self.assertTrue(err.decode().startswith("tollvane-connector: cannot open the window: "), err)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.socket_path(app))) if n.endswith(".sock")], [])

    def test_a_second_users_window_names_their_own_runtime(self):
        self.needs_root("runs the shell as another user")
        home = os.path.join(self.root, "users", str(NOBODY))
        os.makedirs(home)
        os.chown(home, NOBODY, NOBODY)
        # This user's runtime holds the configured port; the other user's listens elsewhere.
        first = self.start_shell("run")
        self.assertTrue(wait_for(lambda: self.run_shell("status").returncode == 0), "the first runtime never answered")
        other = self.start_shell("run", env=base_env(home), user=NOBODY, stderr=subprocess.PIPE)
        record = os.path.join(home, ".local", "share", "tollvane-connector", "runtime.json")
        self.assertTrue(wait_for(lambda: os.path.exists(record) or other.poll() is not None), "no record")
        with open(record, encoding="utf-8") as f:
            where = json.load(f)["address"]
        self.assertNotEqual(where, self.listen)
        app = self.start_app(user=NOBODY, home=home)
        self.painted(app, "second-user", status="Connected", runtime=f"{where} ({self.listen} is taken)")
        app.send_signal(signal.SIGTERM)
        self.ends_cleanly(app, "SIGTERM")
        for runtime in (other, first):
            runtime.terminate()
            self.assertEqual(runtime.wait(timeout=60), 0)

    def test_configuration_errors_are_shown_until_fixed(self):
        env = f"{PREFIX}/connector.env"
        administrator = (f"Only an administrator can change {env}: ask one to fix it; the window reads it again "
                         f"when it changes.")
        malformed = (f"{env}, line 2: expected KEY=VALUE; the file holds KEY=VALUE lines and # comments, for "
                     f"example CONNECTOR_LISTEN=127.0.0.1:47123")
        # Rows that the file would set say that they cannot be known; the error is shown once, whole.
        unknown = dict(runtime=view.UNKNOWN, profile=view.UNKNOWN, hub=view.UNKNOWN, update_enabled=False)
        cases = [
            ("a malformed line", f"CONNECTOR_LISTEN={self.listen}\nbroken line\n", malformed, unknown, None),
            ("a bad listen value", "CONNECTOR_LISTEN=127.0.0.1:notaport\n",
             f"CONNECTOR_LISTEN=127.0.0.1:notaport in {env} is not a listen address (bad port in "
             f"'127.0.0.1:notaport'): write host:port, for example CONNECTOR_LISTEN=127.0.0.1:47123",
             dict(runtime="127.0.0.1:notaport", update_enabled=True), None),
            ("a malformed line another user reads", f"CONNECTOR_LISTEN={self.listen}\nbroken line\n", malformed,
             unknown, NOBODY),
        ]
        for name, text, problem, rows, user in cases:
            with self.subTest(name):
                if user is not None:
                    self.needs_root("runs the window as another user, who cannot write the installation's file")
                self.write_installation_env(text)
                home = self.user_home(user) if user is not None else None
                app = self.start_app(user=user, home=home)
                fix = administrator if user is not None else f"Fix it in {env}, then the window reads it again."
                shown, colours = self.painted(app, name.replace(" ", "-"), status="Not connected",
                                              hint=view.BLOCKED_HINT, message=f"{problem}. {fix}", **rows)
                self.assertIn(AMBER, colours)
                self.assertEqual([v for v in shown.values() if isinstance(v, str) and problem in v],
                                 [f"{problem}. {fix}"], "the error is shown more than once")
                # Fixed in place, as an administrator's editor saves it: the window reads it again.
                self.write_installation_env(f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_PROFILE=fixed\n")
                self.painted(app, name.replace(" ", "-") + "-fixed", profile="fixed", runtime=self.listen,
                             hint=HINT, message="", update_enabled=True)
                app.send_signal(signal.SIGTERM)
                self.ends_cleanly(app, "SIGTERM")

    def user_home(self, uid):
        home = os.path.join(self.root, "users", str(uid))
        os.makedirs(home, exist_ok=True)
        os.chown(home, uid, uid)
        return home

    def test_update_shows_a_progress_bar_and_keeps_its_result(self):
        manifest = self.publish_large(os.path.join(self.root, "hub"), "1.1.0")
        server = HubServer(os.path.join(self.root, "hub"))
        self.addCleanup(server.close)
        bundle = os.path.join(self.root, "hub", manifest["bundle"])
        go = threading.Event()
        self.addCleanup(go.set)

        def half_then_wait(handler):
            # Half the bundle, then the rest when the test has seen the bar part-way.
            with open(bundle, "rb") as f:
                data = f.read()
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data[:len(data) // 2])
            handler.wfile.flush()
            go.wait(PAINT_SECONDS * 2)
            handler.wfile.write(data[len(data) // 2:])
        server.answers["/" + manifest["bundle"]] = half_then_wait
        self.write_installation_env(f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_HUB={server.url()}\n"
                                    f"CONNECTOR_HUB_CA={certificates().ca}\n")
        app = self.start_app()
        state, _ = self.painted(app, "before-update", hub=server.url(), step="", progress="determinate")
        size = state["size"]
        self.xdotool("mousemove", "--sync", "--window", self.window_ids()[0], *map(str, state["button"]), "click", "1")
        state, _ = self.painted(app, "downloading", updating=True, progress="determinate",
                                value=lambda v: 0 < v < 100, step=lambda s: s.startswith("downloading ") and "%" in s)
        self.assertEqual(state["size"], size)
        go.set()
        state, _ = self.painted(app, "installed", updating=False, step="installed 1.1.0", value=100.0, version="1.1.0",
                                reopen=True)
        self.assertRegex(state["last check"], r"^\d\d:\d\d:\d\d, installed 1\.1\.0$")
        self.assertEqual((state["hint"], state["message"]),
                         (HINT, "1.1.0 was installed; this window still runs 1.0.0: reopen it to use 1.1.0"))
        self.assertEqual(state["size"], size, "the window changed its size")
        app.send_signal(signal.SIGTERM)
        self.ends_cleanly(app, "SIGTERM")

    def test_the_last_check_of_any_process_and_reopening_on_a_newer_tree(self):
        hub = os.path.join(self.root, "hub")
        self.publish_large(hub, "1.1.0")
        server = HubServer(hub)
        self.addCleanup(server.close)
        self.write_installation_env(f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_HUB={server.url()}\n"
                                    f"CONNECTOR_HUB_CA={certificates().ca}\n")
        app = self.start_app()
        self.painted(app, "no-check-yet", hub=server.url(), **{"last check": "not yet"})
        # A failed update in a terminal: the row says when, the reason is shown whole.
        server.answers["/manifest.json"] = lambda handler: handler.send_error(503)
        failed = self.run_shell("update", timeout=120)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        reason = failed.stdout.decode().strip().splitlines()[-1]
        state, _ = self.painted(app, "failed-in-a-terminal", step=reason,
                                **{"last check": lambda v: v.endswith(", failed (the reason is below)")})
        # Installed from the terminal: the window runs the older code, and offers to reopen on the newer.
        del server.answers["/manifest.json"]
        self.check(self.run_shell("update", timeout=120), 0)
        state, _ = self.painted(app, "installed-in-a-terminal", version="1.1.0", reopen=True, step="installed 1.1.0",
                                message="1.1.0 was installed; this window still runs 1.0.0: reopen it to use 1.1.0",
                                **{"last check": lambda v: v.endswith(", installed 1.1.0")})
        self.xdotool("mousemove", "--sync", "--window", self.window_ids()[0], *map(str, state["reopen_at"]),
                     "click", "1")
        # The same process, started again in place on the newer tree.
        self.assertTrue(wait_for(lambda: (self.state(app) or {}).get("own") == "1.1.0" or app.poll() is not None,
                                 PAINT_SECONDS), self.state(app))
        state, _ = self.painted(app, "reopened", version="1.1.0", reopen=False, message="",
                                **{"last check": lambda v: v.endswith(", installed 1.1.0")})
        app.send_signal(signal.SIGTERM)
        self.ends_cleanly(app, "SIGTERM")

    def publish_large(self, hub, version):
        """The reference tree with a megabyte that does not compress: the download takes many reads."""
        tree = self.write_reference_tree(os.path.join(self.root, "publish", version, "connector"), version)
        with open(os.path.join(tree, "filler.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        self.hub_root(os.path.join(self.prefix, "root.json"))  # as enrolment leaves it
        return make_bundle.publish(tree, hub, [hub_keys.key("manifest")])

    def window_ids(self):
        """The app's windows, by their title."""
        found = subprocess.run(["xdotool", "search", "--name", "^Tollvane Connector"], capture_output=True, text=True,
                               env={**os.environ, "DISPLAY": self.display}).stdout
        return found.split()


if __name__ == "__main__":
    unittest.main()
