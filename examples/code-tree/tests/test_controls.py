"""The administrator's controls on updates (a hold, a pin, a window of local
time) against the runtime's own updates and those asked for by hand, from a
signed hub on disk; and what `status` and the window say of a release they
held back."""

import contextlib
import datetime
import io
import os
import shutil
import time
import unittest

from connector.core import last_check, state_sync, updater, versions
from connector.core import progress as steps
from connector.core.state_sync import Checked
from connector.core.updater import UpdateResult
from connector.core.updater_config import UpdaterConfig
from connector.gui import controller, model, view
from connector.platform import detect_platform
from test_runtime import free_port
from test_updater import HubCase

HOLD, PIN, WINDOW = "CONNECTOR_UPDATE_HOLD", "CONNECTOR_UPDATE_PIN", "CONNECTOR_UPDATE_WINDOW"


def at(text):
    """A moment of local time, as the clock handed to the updater gives it."""
    return datetime.datetime.fromisoformat(text)


class ControlsCase(HubCase):
    """A bootstrap tree at 1.0.0 and a signed hub on disk; each case starts
    from a per-user tree at 1.0.0, trusting nothing yet, with the settings
    it names."""

    def setUp(self):
        super().setUp()
        self.env_file = os.path.join(self.prefix, "connector.env")
        self.offered = None

    def offer(self, version):
        if version != self.offered:
            self.publish(version, with_objects=True)
            self.offered = version

    def settle(self, settings):
        self.write(self.env_file, f"CONNECTOR_HUB={self.hub}\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        shutil.rmtree(self.loose, ignore_errors=True)
        self.copy_tree(self.user_tree, "1.0.0")  # as the shell's first user command adopts it

    def update(self, automatic, now):
        events = []
        result = updater.apply_update(events.append, config=UpdaterConfig(), automatic=automatic, clock=lambda: now)
        return result, events

    def held_lines(self, version, env_file):
        hold = f"{version} is held back: updates are on hold"
        return {
            "until": f"{hold} until 2027-03-01 ({HOLD} in {env_file})",
            "for good": f"{hold} for good ({HOLD} in {env_file})",
            "pin": f"{version} is held back: updates are pinned to 1.4.x ({PIN} in {env_file})",
            "window": f"{version} is held back: the runtime installs updates only from 02:00 to 05:00 local time "
                      f"({WINDOW} in {env_file})",
            "midnight": f"{version} is held back: the runtime installs updates only from 22:00 to 02:00 local time "
                        f"({WINDOW} in {env_file})",
        }


class EachControlTest(ControlsCase):
    def test_each_control_against_the_runtimes_updates_and_those_by_hand(self):
        until, for_good = (f"updates are on hold {when} ({HOLD} in {self.env_file}); this update, asked for by hand, "
                           f"installs all the same" for when in ("until 2027-03-01", "for good"))
        # settings, the release offered, local time, what holds it back from the runtime and from
        # an update by hand (None: it installs), and what an update by hand says of a hold.
        rows = {
            "a hold until a day gone by": ({HOLD: "2027-02-28"}, "1.5.0", "2027-02-28 00:00", None, None, None),
            "a hold until a day to come": ({HOLD: "2027-03-01"}, "1.5.0", "2027-02-28 23:59", "until", None, until),
            "a hold for good": ({HOLD: "Forever"}, "1.5.0", "2027-02-28 12:00", "for good", None, for_good),
            "a pin the release is on": ({PIN: "1.5"}, "1.5.0", "2027-02-28 12:00", None, None, None),
            "a pin that takes the release's line": ({PIN: "1.4"}, "1.4.7", "2027-02-28 12:00", None, None, None),
            "a pin the release is not on": ({PIN: "1.4"}, "1.5.0", "2027-02-28 12:00", "pin", "pin", None),
            "a pin of 1.4 and release 1.40": ({PIN: "1.4"}, "1.40", "2027-02-28 12:00", "pin", "pin", None),
            "a pin before a hold": ({PIN: "1.4", HOLD: "forever"}, "1.5.0", "2027-02-28 12:00", "pin", "pin", None),
            "inside the window, at its start": ({WINDOW: "02:00-05:00"}, "1.5.0", "2027-02-28 02:00", None, None,
                                                None),
            "outside the window, at its end": ({WINDOW: "02:00-05:00"}, "1.5.0", "2027-02-28 05:00", "window", None,
                                               None),
            "inside a window past midnight": ({WINDOW: "22:00-02:00"}, "1.5.0", "2027-02-28 01:59", None, None, None),
            "after a window past midnight": ({WINDOW: "22:00-02:00"}, "1.5.0", "2027-02-28 02:00", "midnight", None,
                                             None),
            "before a window past midnight": ({WINDOW: "22:00-02:00"}, "1.5.0", "2027-02-28 21:59", "midnight", None,
                                              None),
        }
        platform = detect_platform()
        for name, (settings, version, now, by_runtime, by_hand, note) in rows.items():
            lines = self.held_lines(version, self.env_file)
            self.offer(version)
            for mode, automatic, held in (("the runtime's update-apply", True, by_runtime),
                                          ("by hand", False, by_hand)):
                with self.subTest(name, mode=mode):
                    self.settle(settings)
                    result, events = self.update(automatic, at(now))
                    notes = [e.text for e in events if e.phase == steps.NOTE]
                    self.assertEqual(notes, [note] if note and not automatic else [])
                    if held:
                        self.assertEqual(result, UpdateResult(True, lines[held], "1.0.0"))
                        self.assertEqual(events[-1], steps.Event(steps.HELD, lines[held], version=version))
                        self.assertNotIn(steps.DOWNLOADING, [e.phase for e in events])
                        self.assertEqual(versions.read_version(self.user_tree), "1.0.0")
                        self.assertFalse([n for n in os.listdir(self.loose) if n.startswith(".partial-")])
                        self.assertEqual(last_check.read(platform)[1:], (True, lines[held], True))
                    else:
                        self.assertEqual(result, UpdateResult(True, f"installed {version}", version))
                        self.assertEqual(versions.read_version(self.user_tree), version)
                        self.assertEqual(last_check.read(platform)[1:], (True, f"installed {version}", False))
            with self.subTest(name, mode="the runtime's check"):
                self.settle(settings)
                said = []
                checked = state_sync.sync(said.append, platform, clock=lambda: at(now))
                if by_runtime:
                    # No update-apply is started, and it is no failure to back off from.
                    self.assertEqual(checked, Checked())
                    self.assertEqual(said, [f"sync: {lines[by_runtime]}"])
                    self.assertEqual(last_check.read(platform)[1:], (True, lines[by_runtime], True))
                else:
                    # Started with the word that has it bound as the runtime's (here no shell takes it).
                    checked.applying.wait()
                    self.assertEqual(checked.applying.args[1:], ["update-apply", updater.AUTOMATIC])
                    self.assertEqual(said, [f"sync: the hub offers {version}; starting update-apply"])

    def test_a_bad_value_is_one_line_naming_the_setting_and_the_file(self):
        self.offer("1.5.0")
        rows = {
            HOLD: ("soon", "must be a day, YYYY-MM-DD, or forever"),
            PIN: ("1.4.*", "must be a version of whole numbers between dots, such as 1.4 (which takes 1.4.x only)"),
            WINDOW: ("02:00-02:00", "must be two different times of day, HH:MM-HH:MM, such as 02:00-05:00"),
        }
        for name, (value, must) in rows.items():
            line = f"{name} {must}, not {value!r} (set in {self.env_file})"
            with self.subTest(name, mode="by hand"):
                self.settle({name: value})
                result, events = self.update(False, at("2027-02-28 12:00"))
                self.assertEqual(result, UpdateResult(False, line))
                self.assertEqual(events[-1].text, f"update failed: {line}")
            with self.subTest(name, mode="the runtime's check"):
                said = []
                self.assertEqual(state_sync.sync(said.append, detect_platform(), clock=lambda: at("2027-02-28 12:00")),
                                 Checked(True))
                self.assertEqual(said, [f"sync: {line}"])

    def test_update_apply_takes_the_runtimes_word(self):
        self.offer("1.5.0")
        held = self.held_lines("1.5.0", self.env_file)["for good"]
        # update-apply as the shell hands it on: ["apply", ...].
        rows = [
            ("the runtime's", ["apply", updater.AUTOMATIC], 0, held, "1.0.0"),
            ("the runtime's, from a hub named", ["apply", updater.AUTOMATIC, "--hub", self.hub], 0, held, "1.0.0"),
            ("by hand", ["apply"], 0, "installed 1.5.0", "1.5.0"),
            ("the word after the hub", ["apply", "--hub", self.hub, updater.AUTOMATIC], 2, "", "1.0.0"),
            ("the word twice", ["apply", updater.AUTOMATIC, updater.AUTOMATIC], 2, "", "1.0.0"),
        ]
        for name, words, status, last, installed in rows:
            with self.subTest(name):
                self.settle({HOLD: "forever"})
                out, err = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    self.assertEqual(updater.main(words), status)
                self.assertEqual(out.getvalue().splitlines()[-1:], [last] if last else [])
                if status == 2:
                    self.assertIn("usage:", err.getvalue())
                self.assertEqual(versions.read_version(self.user_tree), installed)


class WhatIsShownTest(ControlsCase):
    def test_status_and_the_window_say_which_control_held_the_release_back(self):
        self.offer("1.5.0")
        platform = detect_platform()
        listen = f"127.0.0.1:{free_port()}"  # no runtime there
        not_running = f"tollvane-connector status: {controller.why_not_connected(listen, platform)}"
        lines = self.held_lines("1.5.0", self.env_file)
        rows = {
            "held by a pin": ({PIN: "1.4"}, lines["pin"]),
            "held by the window": ({WINDOW: "02:00-05:00"}, lines["window"]),
            "installed: nothing held back": ({}, None),
        }
        for name, (settings, held) in rows.items():
            with self.subTest(name):
                self.settle(settings)
                self.update(True, at("2027-02-28 12:00"))
                moment = last_check.read(platform)[0]
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertIs(controller._probe_cdp(listen), False)
                when = time.strftime("%Y-%m-%d %H:%M", time.localtime(moment))
                self.assertEqual(err.getvalue().splitlines(),
                                 [not_running] + ([f"tollvane-connector status: {held} (the last check, {when})"]
                                                  if held else []))
                shown = model.Model(platform)
                shown.read_last_check()
                row = view.texts_of(shown)["Last check"]
                self.assertRegex(row, r"^\d\d:\d\d:\d\d, held back \(the reason is below\)$" if held else
                                 r"^\d\d:\d\d:\d\d, installed 1\.5\.0$")
                if held:
                    # The update's last step, in the window's step box as "Update now" ends.
                    step = steps.Event(steps.HELD, held, version="1.5.0")
                    self.assertEqual(view.describe_step(step), (held, None, True))


if __name__ == "__main__":
    unittest.main()
