"""The desktop app's window, driven in this process on a private X server."""

import gc
import os
import shutil
import signal
import subprocess
import time
import unittest

import hub_keys
import make_bundle
from connector.core import progress as steps
from connector.gui import app, model, view
from connector.platform import detect_platform
from support import PYTHON, InstallationCase
from test_runtime import MAIN, free_port

try:
    import tkinter as tk
except ImportError:
    tk = None


SKIP = tk is None or shutil.which("Xvfb") is None
SERVER = {}
HINT = "start it with: systemctl --user start tollvane-connector"


def setUpModule():
    # One X server and one Tk for the module: Tk keeps its connection to a
    # display for as long as the process lives.
    if SKIP:
        return
    read, write = os.pipe()
    SERVER["xvfb"] = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "640x400x24",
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


class StepsTest(unittest.TestCase):
    def test_progress_events(self):
        Event = steps.Event
        cases = {
            "checking": (Event(steps.CHECKING, "checking https://hub/"), None, False),
            "the download's start": (Event(steps.DOWNLOADING, "downloading connector-1.1.0.tar.gz (1.1.0)",
                                           total=10 ** 6, version="1.1.0"), None, False),
            "a share": (Event(steps.DOWNLOADING, "downloading 40 % (0.4 of 1.0 MB)", 400000, 10 ** 6), 40, False),
            "the whole": (Event(steps.DOWNLOADING, "downloading 100 % (41 of 41 kB)", 41000, 41000), 100, False),
            "more than declared": (Event(steps.DOWNLOADING, "downloading 100 % (42 of 41 kB)", 42000, 41000), 100,
                                   False),
            "a length the hub did not declare": (Event(steps.DOWNLOADING, "downloading 2.5 MB", 2500000), None, False),
            "resumed: the bar waits for the next share": (Event(steps.RESUMING, "resuming at 20 of 41 kB", 20000,
                                                                41000), None, False),
            "the numbers, whatever the words": (Event(steps.DOWNLOADING, "Herunterladen: 3/4", 3, 4), 75, False),
            "installed": (Event(steps.INSTALLED, "installed 1.1.0", version="1.1.0"), None, True),
            "up to date": (Event(steps.UP_TO_DATE, "up to date (1.1.0)", version="1.1.0"), None, True),
            "failed": (Event(steps.FAILED, "update failed: hub unreachable"), None, True),
            "a plain text is a note": ("warning: hub H: its manifest is taken unsigned", None, False),
            "a note that reads as a result is none": ("update failed: only words", None, False),
        }
        for name, (step, percent, final) in cases.items():
            with self.subTest(name):
                self.assertEqual(view.describe_step(step), (str(step), percent, final))

    def test_configuration_problems_name_the_key_and_a_valid_value(self):
        cases = [
            ({"CONNECTOR_LISTEN": "127.0.0.1:47123"}, ""),
            ({"CONNECTOR_LISTEN": "[::1]:47123"}, ""),
            ({}, "CONNECTOR_LISTEN is not set in F: set it to a loopback address, for example "
                 "CONNECTOR_LISTEN=127.0.0.1:47123"),
            ({"CONNECTOR_LISTEN": "127.0.0.1:0"}, "CONNECTOR_LISTEN=127.0.0.1:0 in F is not a listen address (bad port "
                                                 "in '127.0.0.1:0'): write host:port, for example "
                                                 "CONNECTOR_LISTEN=127.0.0.1:47123"),
        ]
        for values, problem in cases:
            with self.subTest(values):
                self.assertEqual(model.configuration_problem("F", values), problem)


@unittest.skipIf(SKIP, "needs tkinter and Xvfb (tools/setup installs xvfb)")
class WindowTest(InstallationCase):
    def setUp(self):
        super().setUp()
        self.listen = f"127.0.0.1:{free_port()}"
        self.hub = os.path.join(self.root, "hub")
        self.env_file = os.path.join(self.prefix, "connector.env")
        self.write(self.env_file, f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_PROFILE=desk\nCONNECTOR_HUB={self.hub}\n")
        with open(os.path.join(os.path.dirname(app.__file__), "..", "VERSION"), encoding="utf-8") as f:
            self.own = f.read().strip()  # the version of the code this window (and the runtime here) runs
        self.copy_tree(self.user_tree, self.own)
        self.toplevel = tk.Toplevel(SERVER["tk"])
        self.addCleanup(self.toplevel.destroy)
        self.window = app._Window(tk, self.toplevel, detect_platform())
        self.addCleanup(self.window.shut_down)

    def pump(self, until, seconds=30):
        """Runs the window's events until until() holds; no probe is asked for here."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.toplevel.update()
            if until():
                return True
            time.sleep(0.02)
        return False

    def shows(self, **expected):
        seen = {}

        def matches():
            seen.update(self.window.painted())
            return all(seen.get(k) == v for k, v in expected.items())
        self.assertTrue(self.pump(matches), f"the window shows {seen}, not {expected}")
        return seen

    def start_runtime(self):
        proc = subprocess.Popen([PYTHON, "-S", "-c", MAIN, "--listen", self.listen], env=self.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.terminate())
        return proc

    def test_the_window_follows_the_runtime_without_being_asked(self):
        self.shows(status="Not connected", hint=HINT, message="", runtime=self.listen, profile="desk")
        # Its record appearing wakes the window, and its end does, even one that leaves the record behind.
        for stop in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=stop):
                runtime = self.start_runtime()
                self.shows(status="Connected", hint="", message="", version=self.own)
                runtime.send_signal(stop)
                runtime.wait()
                self.shows(status="Not connected", hint=HINT, version=self.own)

    def test_update_now_shows_the_progress_and_keeps_the_result(self):
        size = self.shows(status="Not connected", hub=self.hub)["size"]
        tree = self.copy_tree(os.path.join(self.root, "publish", "connector"), "9.1.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")])
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        self.window.view.update_button.invoke()
        self.assertTrue(self.window.view.update_button.instate(["disabled"]))
        self.assertEqual(str(self.window.view.progress.cget("mode")), "indeterminate")
        shown = self.shows(updating=False, step="installed 9.1.0", progress="determinate", value=100.0,
                           version="9.1.0", reopen=True,
                           message=f"9.1.0 was installed; this window still runs {self.own}: reopen it to use 9.1.0")
        self.assertTrue(shown["last check"].endswith(", installed 9.1.0"), shown)
        self.assertTrue(self.window.view.update_button.instate(["!disabled"]))
        self.assertEqual(shown["size"], size)

        # A failure is kept, with the bar back at the start, until the next action.
        os.unlink(os.path.join(self.hub, "manifest.json"))
        self.window.view.update_button.invoke()
        shown = self.shows(updating=False, value=0.0)
        self.assertTrue(shown["step"].startswith("update failed: "), shown)
        self.assertEqual(shown["size"], size)

    def test_a_release_held_back_says_which_control_held_it(self):
        tree = self.copy_tree(os.path.join(self.root, "publish", "connector"), "9.1.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")])
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        self.write(self.env_file,
                   f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_HUB={self.hub}\nCONNECTOR_UPDATE_PIN=1.4\n")
        held = f"9.1.0 is held back: updates are pinned to 1.4.x (CONNECTOR_UPDATE_PIN in {self.env_file})"
        self.shows(message="", profile="default")
        self.window.view.update_button.invoke()
        shown = self.shows(updating=False, step=held, version=self.own, reopen=False)
        self.assertRegex(shown["last check"], r"^\d\d:\d\d:\d\d, held back \(the reason is below\)$")
        # A window opened later says it at once, as it says a failure.
        toplevel = tk.Toplevel(SERVER["tk"])
        later, seen = app._Window(tk, toplevel, detect_platform()), {}
        try:
            self.assertTrue(self.pump(lambda: seen.update(later.painted()) or seen.get("step") == held), seen)
        finally:
            later.shut_down()
            toplevel.destroy()
            # Collected here: Tk's images must not be let go of on another case's threads.
            later = None
            gc.collect()

    def test_a_newer_bootstrap_tree_is_noticed(self):
        self.shows(version=self.own, message="")
        # As a package upgrade puts it in place: the tree removed and written again.
        self.copy_tree(self.bootstrap, "1.3.0")
        self.shows(version="1.3.0", reopen=True,
                   message=f"1.3.0 was installed; this window still runs {self.own}: reopen it to use 1.3.0")
        self.write(os.path.join(self.bootstrap, "VERSION"), "1.4.0\n")
        self.shows(version="1.4.0")

    def test_the_installations_file_is_read_again_when_it_changes(self):
        self.write(self.env_file, "CONNECTOR_LISTEN=127.0.0.1:notaport\n")
        shown = self.shows(runtime="127.0.0.1:notaport", profile="default")
        self.assertTrue(shown["message"].startswith(f"CONNECTOR_LISTEN=127.0.0.1:notaport in {self.env_file} is not"),
                        shown)
        # A value the settings' table refuses, in its words.
        self.write(self.env_file, f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_SYNC_SECONDS=often\n")
        self.shows(runtime=self.listen, hint=view.BLOCKED_HINT,
                   message="CONNECTOR_SYNC_SECONDS must be a number of seconds up to a week, or 0 or off, not 'often' "
                           f"(set in {self.env_file}). Fix it in {self.env_file}, then the window reads it again.")
        self.write(self.env_file, f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_PROFILE=again\n")
        self.shows(runtime=self.listen, profile="again", message="", hint=HINT)


if __name__ == "__main__":
    unittest.main()
