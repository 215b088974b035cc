import os
import subprocess
import unittest

from support import PYTHON, InstallationCase


class OtherSystemsTest(InstallationCase):
    """The macOS helpers and the desktop app say clearly why they cannot run here."""

    def call(self, code, env=None):
        return subprocess.run([PYTHON, "-S", "-c", "import sys; " + code], env=env or self.env(),
                              capture_output=True, text=True, timeout=30)

    def test_macos_helpers_refuse_on_other_systems(self):
        cases = [
            ("from connector.platform.mac_tunnel import main; sys.exit(main(['wg0.conf']))", "only on macOS"),
            ("from connector.platform.mac_install import native_helper; from pathlib import Path;"
             f"sys.exit(native_helper(Path({self.bootstrap!r})))", "only on macOS"),
            ("from connector.platform.mac_install import postinstall; from pathlib import Path;"
             f"sys.exit(postinstall(Path({self.bootstrap!r})))", "only on macOS"),
        ]
        self.copy_tree(self.bootstrap, "1.0.0")
        for code, message in cases:
            with self.subTest(code=code):
                done = self.call(code)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_a_malformed_environment_file_is_named_not_traced(self):
        self.write(os.path.join(self.prefix, "connector.env"), "CONNECTOR_LISTEN=127.0.0.1:1\nbroken line\n")
        # (The app opens its window and says it there.)
        cases = [
            # The runtime's status for what the unit must not restart on.
            ("from connector.__main__ import main; sys.exit(main(['--listen', '127.0.0.1:1']))", "stderr", 78),
            ("from connector.core.updater import main; sys.exit(main(['apply']))", "stdout", 1),
        ]
        for code, stream, status in cases:
            with self.subTest(code=code):
                done = self.call(code)
                self.assertEqual(done.returncode, status)
                self.assertIn("connector.env, line 2: expected KEY=VALUE", getattr(done, stream))
                self.assertNotIn("Traceback", done.stderr)

    def test_app_without_a_display(self):
        env = self.env()
        env.pop("DISPLAY", None)
        done = self.call("from connector.gui.app import main; sys.exit(main())", env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open the window", done.stderr)


if __name__ == "__main__":
    unittest.main()
