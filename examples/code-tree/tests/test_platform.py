import os
import subprocess
import unittest
from pathlib import Path, PurePosixPath, PureWindowsPath

from connector import platform
from support import CODE_TREE, PYTHON, InstallationCase


class PlacesTest(unittest.TestCase):
    def test_loose_parent_by_system(self):
        home = lambda: "H"
        cases = [
            ("windows", {"LOCALAPPDATA": r"C:\Users\a\AppData\Local"}, PureWindowsPath(r"C:\Users\a\AppData\Local\Tollvane\Connector")),
            ("windows", {"LOCALAPPDATA": ""}, PureWindowsPath(r"H\Tollvane\Connector")),
            ("windows", {}, PureWindowsPath(r"H\Tollvane\Connector")),
            ("mac", {"LOCALAPPDATA": "ignored"}, PurePosixPath("H/Library/Application Support/Tollvane/Connector")),
            ("linux", {"XDG_DATA_HOME": "ignored"}, PurePosixPath("H/.local/share/tollvane-connector")),
        ]
        for tag, environ, want in cases:
            with self.subTest(tag=tag, environ=environ):
                self.assertEqual(platform.loose_parent(tag, environ, home), str(want))

    def test_windows_reads_no_home_when_localappdata_is_set(self):
        def no_home():
            raise AssertionError("home consulted")
        platform.loose_parent("windows", {"LOCALAPPDATA": "L"}, no_home)

    def test_bootstrap_by_system(self):
        cases = [
            ("windows", r"C:\Program Files\Tollvane\tollvane-connector.exe", PureWindowsPath(r"C:\Program Files\Tollvane\connector")),
            ("mac", "/Applications/T.app/Contents/MacOS/tollvane-connector", PurePosixPath("/Applications/T.app/Contents/Resources/connector")),
            ("linux", "/usr/local/bin/tollvane-connector", PurePosixPath("/P/connector")),
        ]
        for tag, exe, want in cases:
            with self.subTest(tag=tag):
                self.assertEqual(platform.bootstrap_dir(tag, exe, "/P"), str(want))

    def test_machine_id_by_system(self):
        # Where there is none, each user's random ID stands in.
        for tag, want in [("linux", "/etc/machine-id"), ("mac", ""), ("windows", "")]:
            with self.subTest(tag=tag):
                self.assertEqual(platform.machine_id_file(tag), want)
                self.assertEqual(platform.Platform(tag).machine_id_path, want)
        self.assertEqual(platform.Platform("linux", machine_id="/elsewhere").machine_id_path, "/elsewhere")

    def test_os_tags(self):
        for system, tag in [("win32", "windows"), ("darwin", "mac"), ("linux", "linux"), ("freebsd14", "linux"), ("cygwin", "linux")]:
            self.assertEqual(platform.os_tag(system), tag)


class DetectedPlatformTest(InstallationCase):
    def test_running_system_uses_the_builds_prefix_and_home(self):
        p = platform.detect_platform()
        self.assertEqual(p.name, "linux")
        self.assertEqual(p.bootstrap_code_dir, Path(self.bootstrap))
        self.assertEqual(p.pkg_dir, Path(self.user_tree))
        self.assertEqual(p.pkg_dir.parent, Path(self.loose))
        self.assertEqual(p.env_path(), os.path.join(self.prefix, "connector.env"))
        self.assertEqual(p.lock_path, Path(self.loose, "connector.lock"))

    def test_a_packaged_build_keeps_settings_and_records_with_the_systems_own(self):
        etc = os.path.join(self.root, "etc", "opt", "tollvane-connector")
        var = os.path.join(self.root, "var", "opt", "tollvane-connector")
        with open(os.path.join(self.build, "_tollvane_build.py"), "a", encoding="utf-8") as f:
            f.write(f"CONFIG_DIR = {etc!r}\nSTATE_DIR = {var!r}\n")
        p = platform.detect_platform()
        self.assertEqual(p.env_path(), os.path.join(etc, "connector.env"))
        self.assertEqual((p.hub_record_path(), p.enrollment_path()),
                         (Path(var, "hub.json"), Path(var, "enrollment.json")))
        self.assertEqual(p.bootstrap_code_dir, Path(self.bootstrap))

    def test_an_installation_keeps_its_records_in_itself(self):
        p = platform.detect_platform()
        self.assertEqual(p.hub_record_path(), Path(self.prefix, "hub.json"))

    def test_without_the_builds_module_the_default_prefix(self):
        code = "from connector.platform import detect_platform; print(detect_platform().bootstrap_code_dir)"
        out = subprocess.run([PYTHON, "-S", "-c", code], env={"HOME": self.home, "PYTHONPATH": os.path.dirname(CODE_TREE)},
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out.strip(), "/opt/tollvane-connector/connector")


if __name__ == "__main__":
    unittest.main()
