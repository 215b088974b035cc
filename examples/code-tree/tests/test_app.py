"""The desktop app's window, driven in this process on a private X server."""

import os
import shutil
import subprocess
import time
import unittest

import hub_keys
import make_bundle
from connector.platform import detect_platform
from support import PYTHON, InstallationCase
from test_runtime import MAIN, free_port

try:
    import tkinter as tk
except ImportError:
    tk = None


SKIP = tk is None or shutil.which("Xvfb") is None
SERVER = {}


def setUpModule():
    # One X server and one Tk for the module: Tk keeps its connection to a
    # display for as long as the process lives.
    if SKIP:
        return
    read, write = os.pipe()
    SERVER["xvfb"] = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "480x240x24",
                                       "-nolisten", "tcp"], pass_fds=(write,),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        SERVER["tk"] = tk.Tk(screenName=":" + f.readline().strip())
    SERVER["tk"].withdraw()


def tearDownModule():
    if "tk" in SERVER:
        SERVER["tk"].destroy()
    if "xvfb" in SERVER:
        SERVER["xvfb"].terminate()
        SERVER["xvfb"].wait()


@unittest.skipIf(SKIP, "needs tkinter and Xvfb (tools/setup installs xvfb)")
class WindowTest(InstallationCase):
    def setUp(self):
        super().setUp()
        self.root_window = tk.Toplevel(SERVER["tk"])
        self.addCleanup(self.root_window.destroy)
        from connector.gui import app
        self.app = app
        self.listen = f"127.0.0.1:{free_port()}"
        self.hub = os.path.join(self.root, "hub")
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB={self.hub}\n")
        self.copy_tree(self.user_tree, "1.0.0")
        self.window = app._Window(tk, self.root_window, detect_platform(), self.listen, "desk")

    def pump(self, until, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.root_window.update()
            if until():
                return True
            time.sleep(0.02)
        return False

    def shown(self, widget):
        return bool(widget.winfo_ismapped())

    def start_runtime(self):
        proc = subprocess.Popen([PYTHON, "-S", "-c", MAIN, "--listen", self.listen], env=self.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        return proc

    def test_the_hint_shows_while_the_runtime_is_not_running(self):
        self.window.refresh()
        self.assertTrue(self.pump(lambda: self.window.state == "not connected"))
        self.assertTrue(self.pump(lambda: self.shown(self.window.hint)))
        self.assertEqual(self.window.hint.cget("text"), "start it with: systemctl --user start tollvane-connector")
        self.start_runtime()
        self.assertTrue(self.pump(lambda: self.window.state == "connected"))
        self.assertTrue(self.pump(lambda: not self.shown(self.window.hint)))
        self.assertEqual(self.window.status.cget("text"), "Connected")

    def test_update_now_shows_the_progress_and_both_versions(self):
        self.start_runtime()  # from the source tree: it keeps answering as that tree's version
        with open(os.path.join(os.path.dirname(self.app.__file__), "..", "VERSION"), encoding="utf-8") as f:
            running = f.read().strip()
        self.window.refresh()
        self.assertTrue(self.pump(lambda: self.window.state == "connected"))
        tree = self.copy_tree(os.path.join(self.root, "publish", "connector"), "9.1.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")])
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        self.window.update_button.invoke()
        self.assertEqual(self.window.update_button.cget("state"), "disabled")
        self.assertTrue(self.pump(lambda: not self.window.updating))
        self.assertEqual(self.window.progress.cget("text").splitlines()[-3:],
                         ["verifying sha256", "installing 9.1.0", "installed 9.1.0"])
        self.assertEqual(self.window.update_button.cget("state"), "normal")
        self.assertEqual(self.window.version.cget("text"), f"9.1.0 (the runtime runs {running})")


if __name__ == "__main__":
    unittest.main()
