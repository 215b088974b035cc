"""The installed shell where the machine's own Python, Tcl/Tk scripts and packages are hidden."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import test_app_window
from harness import PREFIX, Case, free_port, run, wait_for

BUILD_DIR = os.environ["CONNECTOR_BUILD_DIR"]
CMAKE = os.environ.get("CONNECTOR_CMAKE", "cmake")
# What a machine without Debian's interpreter would lack.
HIDDEN = ("/usr/lib/python3.11", "/usr/lib/python3/dist-packages", "/usr/share/tcltk")
CARRIED_MODULES = ("filelock", "packaging", "typing_extensions", "importlib_metadata", "zipp",
                   "more_itertools", "pip", "setuptools", "pkg_resources", "_distutils_hack")

PROBE = """
    import json, os, sys
    START_PATH = list(sys.path)

    def main():
        import tkinter, ssl, sqlite3, zlib, ctypes, hashlib
        import %s
        tcl = tkinter.Tcl()
        with open("/proc/self/maps") as f:
            mapped = sorted({line.split()[-1] for line in f if ".so" in line})
        print(json.dumps({
            "path": START_PATH,
            "files": sorted({m.__file__ for m in list(sys.modules.values()) if getattr(m, "__file__", None)}),
            "mapped": mapped,
            "tcl_library": tcl.eval("info library"),
            "ssl": ssl.OPENSSL_VERSION,
            "sqlite": sqlite3.sqlite_version,
            "sha256": hashlib.sha256(b"x").hexdigest()[:8],
            "zlib": zlib.decompress(zlib.compress(b"abc")).decode(),
            "ctypes": ctypes.sizeof(ctypes.c_int),
        }))
""" % ", ".join(CARRIED_MODULES)


class Installation:
    """One `cmake --install` of the build, shared by the cases of a run."""

    path = None

    @classmethod
    def get(cls):
        if cls.path is None:
            top = tempfile.mkdtemp(prefix="connector-installed-")
            unittest.addModuleCleanup(shutil.rmtree, top, ignore_errors=True)
            cls.path = os.path.join(top, "inst")
            # Installed elsewhere than the built-in prefix (the cases mount it
            # there), which cmake warns about: the output is kept.
            run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.path])
        return cls.path


class Installed(Case):
    """A fresh copy of the installation per case, run with the system's Python hidden."""

    shell = os.path.join(PREFIX, "bin", "tollvane-connector")

    def lay_out_prefix(self):
        shutil.copytree(Installation.get(), self.prefix, symlinks=True)
        self.empty = os.path.join(self.root, "empty")
        os.makedirs(self.empty)

    def mounts(self):
        return super().mounts() + [(self.empty, hidden) for hidden in HIDDEN if os.path.isdir(hidden)]


class InstalledShell(Installed):
    def test_search_path_and_libraries_lie_inside_the_installation(self):
        self.write_tree(self.user_tree, version="9.0", files={"gui/app.py": PROBE})
        result = self.run_shell("app")
        self.check(result, 0)
        info = json.loads(result.stdout)
        self.assertEqual(info["path"][0], self.loose)
        self.assertEqual(info["path"][1:], [os.path.join(PREFIX, "lib", "python3.11"),
                                            os.path.join(PREFIX, "lib", "python3.11", "lib-dynload"),
                                            os.path.join(PREFIX, "lib", "carried")])
        outside = [f for f in info["files"] if not f.startswith((PREFIX + "/", self.loose + "/"))]
        self.assertEqual(outside, [])
        for name in ("libtcl8.6.so", "libtk8.6.so"):
            self.assertIn(os.path.join(PREFIX, "lib", name), info["mapped"])
        self.assertEqual(info["tcl_library"], os.path.join(PREFIX, "lib", "tcl8.6"))
        # Each library answers, not only loads.
        self.assertEqual(info["zlib"], "abc")
        self.assertEqual(info["sha256"], "2d711642")
        self.assertEqual(info["ctypes"], 4)
        self.assertRegex(info["ssl"], r"^OpenSSL 3\.")
        self.assertRegex(info["sqlite"], r"^3\.")

    def test_reference_tree_runs_and_nothing_is_written_into_the_installation(self):
        port = free_port()
        self.write_installation_env(f"CONNECTOR_LISTEN=127.0.0.1:{port}\nCONNECTOR_PROFILE=hidden\n")
        before = self.snapshot(self.prefix, caches=True)

        self.check(self.run_shell("status"), 1, stdout="not connected\n")
        runtime = self.start_shell("run", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: self.run_shell("status").stdout == b"connected\n" or runtime.poll() is not None))
        if runtime.poll() is not None:
            self.fail(f"the runtime ended: {runtime.communicate()}")
        runtime.send_signal(signal.SIGTERM)
        self.assertEqual(runtime.wait(timeout=30), 0)
        with open(os.path.join(self.user_tree, "VERSION"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), "1.0.0")

        hub = os.path.join(self.root, "hub")
        self.publish(hub, "1.0.0")
        result = self.run_shell("enroll", f"file://{hub}", "-", "--root", self.hub_root(), input=b"secret-token\n")
        self.check(result, 0)
        after = self.snapshot(self.prefix, caches=True)
        for record in ("enrollment.json", "hub.json", "root.json"):
            self.assertIn(record, after)
            del after[record]
        # The root command and the user commands run as root found every
        # compiled file in place: not one byte-code cache was written.
        self.assertEqual(sorted(set(after) ^ set(before)), [])
        self.assertEqual(after, before)


    def test_the_unit_gives_up_on_exactly_the_statuses_that_would_fail_again(self):
        unit = os.path.join(self.prefix, "lib", "systemd", "user", "tollvane-connector.service")
        with open(unit, encoding="utf-8") as f:
            prevented = [line.split("=", 1)[1].split() for line in f if line.startswith("RestartPreventExitStatus=")]
        # The shell's status for a word it does not know, and the runtime's for a configuration it
        # cannot serve with (the installation's file names no listen address).
        self.write_installation_env("CONNECTOR_PROFILE=default\n")
        refused, unserved = self.run_shell("frob"), self.run_shell("run")
        self.assertEqual((refused.returncode, unserved.returncode), (2, os.EX_CONFIG), unserved.stderr)
        self.assertEqual(prevented, [[str(refused.returncode), str(unserved.returncode)]])


class InstalledAppWindow(Installed, test_app_window.AppWindow):
    """The desktop app's window test, run by the installed shell."""




if __name__ == "__main__":
    unittest.main()
