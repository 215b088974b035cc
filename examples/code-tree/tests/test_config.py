import datetime
import json
import os
import re
import subprocess
import unittest

from connector.core import config, controls
from connector.platform import detect_platform
from support import PYTHON, InstallationCase

NOBODY = 65534


class ConfigTest(InstallationCase):
    def settings(self, text, environ):
        """The settings a user's process with `environ` takes from a file of `text`."""
        path = self.write(os.path.join(self.prefix, "connector.env"), text)
        return config.Settings(path, config.file_values(path), environ)

    def test_who_may_set_each_key(self):
        # name, file's text, the environment's, the value seen, the value seen from the file alone
        cases = [
            ("CONNECTOR_LISTEN", "127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:1", "127.0.0.1:1"),
            ("CONNECTOR_ALLOW_REMOTE", "", "1", False, False),
            ("CONNECTOR_ALLOW_REMOTE", "yes", None, True, True),
            ("CONNECTOR_HUB", "file:///hub", "https://127.0.0.1/", "https://127.0.0.1/", "file:///hub"),
            ("CONNECTOR_HUB", "file:///hub", "", "", "file:///hub"),  # set empty in the environment: unset
            ("CONNECTOR_HUB_CA", None, None, "", ""),
            # What an update believes is the installation's alone.
            ("CONNECTOR_HUB_ROOT", "/etc/root.json", "/tmp/other.json", "/etc/root.json", "/etc/root.json"),
            ("CONNECTOR_HUB_UNSIGNED", None, "1", False, False),
            ("CONNECTOR_HUB_UNSIGNED", "on", None, True, True),
            # Automatic updates are on unless the period is turned off.
            ("CONNECTOR_SYNC_SECONDS", None, None, 14400.0, 14400.0),
            ("CONNECTOR_SYNC_SECONDS", "30", None, 30.0, 30.0),
            ("CONNECTOR_SYNC_SECONDS", None, "0.5", 0.5, 14400.0),
            ("CONNECTOR_SYNC_SECONDS", "0", None, 0.0, 0.0),
            ("CONNECTOR_SYNC_SECONDS", " Off ", None, 0.0, 0.0),
            ("CONNECTOR_SYNC_SECONDS", "3600", "off", 0.0, 3600.0),
            # A slow link's bounds: the file's, or a user's own for their updates.
            ("CONNECTOR_HUB_FETCH_SECONDS", None, None, 60.0, 60.0),
            ("CONNECTOR_HUB_FETCH_SECONDS", "300", "2.5", 2.5, 300.0),
            ("CONNECTOR_HUB_MIN_RATE", None, None, 4000, 4000),
            ("CONNECTOR_HUB_MIN_RATE", " 500 ", "1", 1, 500),
            # The administrator's controls on updates: a user's environment cannot lift them.
            ("CONNECTOR_UPDATE_HOLD", None, "forever", None, None),
            ("CONNECTOR_UPDATE_HOLD", "2027-03-01", "forever", datetime.date(2027, 3, 1), datetime.date(2027, 3, 1)),
            ("CONNECTOR_UPDATE_HOLD", " FOREVER ", None, "forever", "forever"),
            ("CONNECTOR_UPDATE_PIN", None, "1.4", "", ""),
            ("CONNECTOR_UPDATE_PIN", "1.4", "2", "1.4", "1.4"),
            ("CONNECTOR_UPDATE_WINDOW", None, "02:00-05:00", None, None),
            ("CONNECTOR_UPDATE_WINDOW", "2:00-05:30", None, controls.Window(120, 330), controls.Window(120, 330)),
            ("CONNECTOR_UPDATE_WINDOW", "23:00-01:00", None, controls.Window(1380, 60), controls.Window(1380, 60)),
        ]
        for name, in_file, in_environ, seen, from_file in cases:
            environ = {} if in_environ is None else {name: in_environ}
            with self.subTest(name=name, file=in_file, environ=in_environ):
                settings = self.settings("" if in_file is None else f"{name}={in_file}\n", environ)
                self.assertEqual((settings.get(name), settings.get(name, from_file=True)), (seen, from_file))

    def test_a_value_the_parser_refuses_names_the_key_and_where_it_was_set(self):
        path = os.path.join(self.prefix, "connector.env")
        period = "must be a number of seconds up to a week, or 0 or off"
        seconds = "must be a number of seconds above 0, up to 86400"
        rate = "must be a whole number of bytes a second from 1 to 1000000000"
        hold = "must be a day, YYYY-MM-DD, or forever"
        pin = re.escape("must be a version of whole numbers between dots, such as 1.4 (which takes 1.4.x only)")
        window = "must be two different times of day, HH:MM-HH:MM, such as 02:00-05:00"
        # key, the file's value, the environment's, where it was set, what must be
        for name, in_file, in_environ, where, must in [
                ("CONNECTOR_SYNC_SECONDS", "soon", None, path, period),
                ("CONNECTOR_SYNC_SECONDS", None, "999999999", "the environment", period),
                ("CONNECTOR_SYNC_SECONDS", "-1", None, path, period),
                ("CONNECTOR_SYNC_SECONDS", "nan", None, path, period),
                ("CONNECTOR_SYNC_SECONDS", "never", None, path, period),
                # No bound is turned off: a hub could hold an update for ever.
                ("CONNECTOR_HUB_FETCH_SECONDS", "0", None, path, seconds),
                ("CONNECTOR_HUB_FETCH_SECONDS", None, "inf", "the environment", seconds),
                ("CONNECTOR_HUB_FETCH_SECONDS", "86401", None, path, seconds),
                ("CONNECTOR_HUB_MIN_RATE", "0", None, path, rate),
                ("CONNECTOR_HUB_MIN_RATE", "4k", None, path, rate),
                ("CONNECTOR_HUB_MIN_RATE", "-5", None, path, rate),
                ("CONNECTOR_HUB_MIN_RATE", None, "9" * 5000, "the environment", rate),
                # A day as ISO writes it, whole numbers between dots, two times of one day.
                ("CONNECTOR_UPDATE_HOLD", "2027-02-30", None, path, hold),
                ("CONNECTOR_UPDATE_HOLD", "20270301", None, path, hold),
                ("CONNECTOR_UPDATE_HOLD", "2027-W09-1", None, path, hold),
                ("CONNECTOR_UPDATE_HOLD", "never", None, path, hold),
                ("CONNECTOR_UPDATE_PIN", "1.4.x", None, path, pin),
                ("CONNECTOR_UPDATE_PIN", "1..4", None, path, pin),
                ("CONNECTOR_UPDATE_PIN", "v1", None, path, pin),
                ("CONNECTOR_UPDATE_PIN", "\u0661.\u0664", None, path, pin),
                ("CONNECTOR_UPDATE_WINDOW", "02:00", None, path, window),
                ("CONNECTOR_UPDATE_WINDOW", "24:00-01:00", None, path, window),
                ("CONNECTOR_UPDATE_WINDOW", "02:00-02:00", None, path, window),
                ("CONNECTOR_UPDATE_WINDOW", "2am-5am", None, path, window)]:
            environ = {} if in_environ is None else {name: in_environ}
            with self.subTest(name=name, file=in_file, environ=in_environ and in_environ[:20]):
                settings = self.settings("" if in_file is None else f"{name}={in_file}\n", environ)
                with self.assertRaises(config.SettingError) as caught:
                    settings.get(name)
                self.assertRegex(str(caught.exception), rf"^{name} {must}, not '[^']*('|\.\.\.) \(set in {where}\)$")

    def test_a_process_running_as_root_takes_every_key_from_the_file_alone(self):
        # What `sudo -E` hands root: the caller's own hub, CA and period.
        in_file = {"CONNECTOR_HUB": "file:///srv/hub", "CONNECTOR_HUB_CA": "/etc/hub-ca.pem",
                   "CONNECTOR_SYNC_SECONDS": "60"}
        in_environ = {"CONNECTOR_HUB": "https://127.0.0.1:1/", "CONNECTOR_HUB_CA": "/tmp/ca.pem",
                      "CONNECTOR_SYNC_SECONDS": "off"}
        self.write(os.path.join(self.prefix, "connector.env"), "".join(f"{k}={v}\n" for k, v in in_file.items()))
        code = ("import json; from connector.core import config; from connector.platform import detect_platform; "
                "settings = config.read(detect_platform()); "
                f"print(json.dumps({{name: settings.get(name) for name in {sorted(in_file)!r}}}))")
        as_root = os.geteuid() == 0
        for who, user, seen in [("root", 0, {**in_file, "CONNECTOR_SYNC_SECONDS": 60.0}),
                                ("a user", NOBODY, {**in_environ, "CONNECTOR_SYNC_SECONDS": 0.0})]:
            with self.subTest(who):
                if user == 0 and not as_root:
                    self.skipTest("needs root: a process running as root")
                command = [PYTHON, "-S", "-c", code]
                if as_root and user != 0:
                    command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]
                env = self.env_for_another_user(**in_environ) if as_root and user != 0 else self.env(**in_environ)
                done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), seen)

    def test_the_file_is_read_once_per_process(self):
        path = os.path.join(self.prefix, "connector.env")
        first = self.settings("CONNECTOR_LISTEN=127.0.0.1:1\n", {})
        with open(path, "w", encoding="utf-8") as f:
            f.write("CONNECTOR_LISTEN=127.0.0.1:2\n")
        # The shell's environment step and every later reader see one reading.
        from connector.core.env_file import load_env
        self.assertEqual(load_env(path), {"CONNECTOR_LISTEN": "127.0.0.1:1"})
        self.assertEqual(config.read(detect_platform()).get("CONNECTOR_LISTEN"), first.get("CONNECTOR_LISTEN"))
        config.forget()
        self.assertEqual(config.read(detect_platform()).get("CONNECTOR_LISTEN"), "127.0.0.1:2")


if __name__ == "__main__":
    unittest.main()
