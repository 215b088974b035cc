"""The embedded run time: isolation, search path, executable, what the tree is offered."""

import json
import os
import subprocess

from harness import CARRIED, PREFIX, Case, SHELL, base_env

PROBE = """
    import json, os, sys
    def main():
        import encodings, logging.handlers, _tollvane_build
        print(json.dumps({"build": [_tollvane_build.LINUX_PREFIX, _tollvane_build.CONFIG_DIR, _tollvane_build.STATE_DIR],
                          "stdlib_dir": sys._stdlib_dir, "os": os.__file__, "encodings": encodings.__file__,
                          "origin": encodings.__spec__.origin, "cp437": b"\\x81".decode("cp437"),
                          "json": [json.__file__, json.__spec__.origin, json.decoder.__spec__.origin],
                          "handlers": logging.handlers.__spec__.origin,
                          "argv": sys.argv, "executable": sys.executable, "path": sys.path,
                          "flags": [sys.flags.isolated, sys.flags.ignore_environment, sys.flags.no_user_site,
                                    sys.flags.no_site, sys.flags.safe_path],
                          "fsencoding": sys.getfilesystemencoding(), "stdout": sys.stdout.encoding,
                          "modules": sorted(m for m in sys.modules if m.startswith("connector"))}))
"""


class RunTime(Case):
    def setUp(self):
        super().setUp()
        self.write_tree(self.user_tree, files={"gui/app.py": PROBE})

    def probe(self, *args, **kwargs):
        result = self.run_shell(*args, **kwargs)
        self.check(result, 0)
        return json.loads(result.stdout)

    def test_search_path_argv_and_executable(self):
        # Found beside the executable's real place, not where the build took it from.
        stdlib = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(SHELL))), "lib", "python3.11")
        info = self.probe("app", "-c", "x")
        self.assertEqual(info["path"], [self.loose, stdlib, stdlib + "/lib-dynload", CARRIED])
        self.assertEqual(info["argv"], [SHELL, "app", "-c", "x"])
        self.assertEqual(info["executable"], os.path.realpath(SHELL))
        self.assertEqual(info["flags"], [1, 1, 1, 1, True])
        self.assertEqual(info["modules"], ["connector", "connector.gui", "connector.gui.app"])
        # The build's settings, built in: this build keeps its environment file and enrolment's
        # records in the installation.
        self.assertEqual(info["build"], [PREFIX, "", ""])
        # The start's codecs and modules come frozen, with the file names the stock interpreter gives;
        # the codecs and the frozen packages' modules left on disk are still found.
        self.assertEqual((info["stdlib_dir"], info["os"], info["encodings"], info["origin"], info["cp437"]),
                         (stdlib, stdlib + "/os.py", stdlib + "/encodings/__init__.py", "frozen", "\u00fc"))
        self.assertEqual(info["json"], [stdlib + "/json/__init__.py", "frozen", "frozen"])
        self.assertEqual(info["handlers"], stdlib + "/logging/handlers.py")

    def test_executable_comes_from_the_system_not_argv0(self):
        link = os.path.join(self.root, "elsewhere-link")
        os.symlink(SHELL, link)
        result = subprocess.run(self.command(["app"])[:-2] + [link, "app"], env=base_env(self.home),
                                capture_output=True, cwd=self.root)
        self.check(result, 0)
        info = json.loads(result.stdout)
        self.assertEqual(info["executable"], os.path.realpath(SHELL))
        self.assertEqual(info["argv"][0], link)

    def test_environment_and_working_directory_are_ignored(self):
        decoy = os.path.join(self.root, "decoy")
        self.write_tree(os.path.join(decoy, "connector"), files={"gui/app.py": "def main():\n    return 99\n"})
        startup = os.path.join(self.root, "startup.py")
        with open(startup, "w") as f:
            f.write("print('startup ran')\n")
        extra = {"PYTHONPATH": decoy, "PYTHONHOME": "/nonexistent", "PYTHONSTARTUP": startup,
                 "PYTHONINSPECT": "1", "PYTHONUSERBASE": decoy, "PYTHONSAFEPATH": "0", "PYTHONUTF8": "0",
                 "PYTHONIOENCODING": "latin-1", "PYTHONDONTWRITEBYTECODE": "1"}
        result = subprocess.run(self.command(["app"]), env={**base_env(self.home), **extra}, capture_output=True,
                                cwd=decoy, stdin=subprocess.DEVNULL)
        self.check(result, 0, stderr="")
        info = json.loads(result.stdout)
        self.assertNotIn(decoy, info["path"])
        self.assertEqual(info["stdout"], "utf-8")

    def test_utf8_without_a_locale(self):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin"}
        info = self.probe("app", "héllo", env=env)
        self.assertEqual(info["argv"][2], "héllo")
        self.assertEqual(info["fsencoding"], "utf-8")

    def test_libraries_and_carried_packages_are_offered(self):
        app = """
            import importlib
            NAMES = ["tkinter", "_tkinter", "ssl", "sqlite3", "zlib", "ctypes", "hashlib", "filelock",
                     "packaging.version", "typing_extensions", "importlib_metadata", "zipp", "pip", "setuptools"]
            def main():
                for name in NAMES:
                    importlib.import_module(name)
                import _tkinter, ssl, sqlite3, importlib_metadata
                print(_tkinter.TK_VERSION, ssl.OPENSSL_VERSION.split()[0], sqlite3.sqlite_version_info[0],
                      importlib_metadata.version("filelock") != "")
        """
        self.write_tree(self.user_tree, files={"gui/app.py": app})
        self.check(self.run_shell("app"), 0, stdout="8.6 OpenSSL 3 True\n", stderr="")

    def test_nothing_of_the_system_dist_packages(self):
        app = """
            def main():
                try:
                    import yaml
                except ImportError:
                    return 0
                return 1
        """
        self.write_tree(self.user_tree, files={"gui/app.py": app})
        self.check(self.run_shell("app"), 0)
