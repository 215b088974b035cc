"""The reference tree's desktop app in a real window under Xvfb, with screenshots."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import ARTIFACTS, Case, base_env, free_port, wait_for

TOOLS = ("Xvfb", "xwininfo", "xwd", "xwdtopnm", "pnmtopng")
MISSING = [t for t in TOOLS if shutil.which(t) is None]
GREEN, RED = (0x1A, 0x7F, 0x37), (0xB4, 0x23, 0x18)  # the status line's colours


@unittest.skipIf(MISSING, f"no {', '.join(MISSING)} here (tools/setup installs xvfb, x11-utils, x11-apps, netpbm)")
class AppWindow(Case):
    def setUp(self):
        super().setUp()
        self.write_reference_tree(self.bootstrap_real, "1.0.0")
        self.write_installation_env(f"CONNECTOR_LISTEN=127.0.0.1:{free_port()}\nCONNECTOR_PROFILE=desk\n")
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "480x240x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.assertNotEqual(self.display, ":", "Xvfb did not start")

    def titles(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.display],
                              capture_output=True, text=True).stdout
        return re.findall(r'"(Tollvane Connector[^"]*)"', tree)

    def title(self):
        found = self.titles()
        return found[0] if found else None

    def screenshot(self, name):
        """Saves a PNG for people to look at; returns the pixels as RGB triples."""
        with tempfile.TemporaryFile() as xwd:
            subprocess.run(["xwd", "-root", "-silent", "-display", self.display], stdout=xwd, check=True)
            xwd.seek(0)
            ppm = subprocess.run(["xwdtopnm"], stdin=xwd, capture_output=True, check=True).stdout
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            with open(os.path.join(ARTIFACTS, name), "wb") as png:
                subprocess.run(["pnmtopng"], input=ppm, stdout=png, check=True)
        header = ppm.split(b"\n", 3)
        pixels = header[3]
        return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 3)}

    def test_window_shows_the_runtime_state_and_follows_it(self):
        app = self.start_shell("app", env={**base_env(self.home), "DISPLAY": self.display},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: self.title() == "Tollvane Connector (not connected)" or app.poll() is not None))
        if app.poll() is not None:
            self.fail(f"the app ended: {app.communicate()}")
        colours = self.screenshot("app-not-connected.png")
        self.assertIn(RED, colours)
        self.assertGreater(len(colours), 3)

        # One window per user session: a second start brings the first forward and ends.
        second = self.run_shell("app", env={**base_env(self.home), "DISPLAY": self.display}, timeout=30)
        self.check(second, 0, stdout="", stderr="")
        self.assertEqual(self.titles(), ["Tollvane Connector (not connected)"])

        runtime = self.start_shell("run")
        self.assertTrue(wait_for(lambda: self.title() == "Tollvane Connector (connected)"), self.title())
        self.assertIn(GREEN, self.screenshot("app-connected.png"))

        runtime.terminate()
        self.assertEqual(runtime.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: self.title() == "Tollvane Connector (not connected)"), self.title())

        app.send_signal(signal.SIGTERM)
        out, err = app.communicate(timeout=30)
        self.assertEqual(app.returncode, 0, err)
        self.assertNotIn(b"Traceback", err)
