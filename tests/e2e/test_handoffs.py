"""Hand-offs: the environment step, runtime options, update, status, root commands."""

import json
import os

from harness import Case


class UserCommands(Case):
    def setUp(self):
        super().setUp()
        self.write_tree(self.user_tree)

    def test_run_options_come_from_the_file(self):
        cases = [
            ("all keys", "CONNECTOR_LISTEN=127.0.0.1:9\nCONNECTOR_PROFILE=work\nCONNECTOR_CHROME_LOG=/tmp/c.log\n",
             {}, ["--listen", "127.0.0.1:9", "--profile", "work", "--chrome-log", "/tmp/c.log"]),
            ("missing keys", "OTHER=1\n", {}, ["--listen", "", "--profile", ""]),
            ("empty chrome log", "CONNECTOR_LISTEN=a\nCONNECTOR_PROFILE=p\nCONNECTOR_CHROME_LOG=\n", {},
             ["--listen", "a", "--profile", "p"]),
            ("environment differs", "CONNECTOR_PROFILE=from-file\n", {"CONNECTOR_PROFILE": "from-env"},
             ["--listen", "", "--profile", "from-file"]),
        ]
        for name, text, extra, options in cases:
            with self.subTest(name):
                self.write_env_file(text)
                rec = self.record(self.run_shell("run", "ignored", "--listen", "x", extra_env=extra))
                self.assertEqual(rec["options"], options)
                if extra:
                    self.assertEqual(rec["environ"]["CONNECTOR_PROFILE"], "from-env")

    def test_environment_step_fills_only_absent_names(self):
        self.write_env_file("CONNECTOR_A=file\nCONNECTOR_B=file\nCONNECTOR_C=file\n")
        rec = self.record(self.run_shell("run", extra_env={"CONNECTOR_B": "", "CONNECTOR_C": "env"}))
        self.assertEqual(rec["environ"], {"CONNECTOR_A": "file", "CONNECTOR_B": "", "CONNECTOR_C": "env"})

    def test_children_inherit_the_filled_environment(self):
        main = """
            import subprocess
            def main(options):
                return subprocess.call(["sh", "-c", 'test "$CONNECTOR_CHILD" = seen'])
        """
        self.write_tree(self.user_tree, files={"__main__.py": main})
        self.write_env_file("CONNECTOR_CHILD=seen\n")
        self.check(self.run_shell("run"), 0)

    def test_environment_step_failures(self):
        keep = """
            import atexit, os
            def load_env(path):
                atexit.register(lambda: print("A=" + str(os.environ.get("CONNECTOR_A")), flush=True))
                return {RESULT}
        """
        cases = [
            ("a list", "[('CONNECTOR_A', 'x')]", "AttributeError", None),
            ("non-text value", "{'CONNECTOR_A': 'kept', 'CONNECTOR_N': 5}", "TypeError", "A=kept\n"),
            ("name with =", "{'CONNECTOR_A': 'kept', 'BAD=NAME': 'x'}", "ValueError", "A=kept\n"),
            ("empty name", "{'': 'x'}", "Error", None),
            ("NUL in value", "{'CONNECTOR_A': 'a\\0b'}", "ValueError", None),
        ]
        for name, mapping, error, stdout in cases:
            with self.subTest(name):
                self.write_tree(self.user_tree, files={"core/env_file.py": keep.replace("{RESULT}", mapping)})
                for word in ("run", "status", "update"):
                    _, err = self.check(self.run_shell(word), 1, stdout=stdout)
                    self.assertIn(error, err)
        self.write_tree(self.user_tree, files={"platform/__init__.py": "def detect_platform():\n    return 42\n"})
        _, err = self.check(self.run_shell("status"), 1, stdout="")
        self.assertIn("AttributeError: 'int' object has no attribute 'env_path'", err)

    def test_environment_step_before_anything_loads_os(self):
        # A tree whose platform layer and environment file reader need no os:
        # the step sets the variables without it, and os.environ imported
        # later, and child processes, see them as usual.
        tree = {
            "platform/__init__.py": f"""
                class Platform:
                    def env_path(self):
                        return {self.env_file!r}
                def detect_platform():
                    return Platform()
            """,
            "core/env_file.py": """
                import atexit, sys
                OS_LOADED = None
                def load_env(path):
                    global OS_LOADED
                    OS_LOADED = "os" in sys.modules
                    atexit.register(lambda: print("NEW=" + str(__import__("os").environ.get("CONNECTOR_NEW")), flush=True))
                    return {RESULT}
            """,
            "__main__.py": """
                import json, os, subprocess
                from connector.core import env_file
                def main(options):
                    child = subprocess.run(["sh", "-c", 'printf %s "$CONNECTOR_NEW"'], capture_output=True, text=True)
                    print(json.dumps({"os_loaded": env_file.OS_LOADED, "child": child.stdout,
                                      "environ": {k: os.environ.get(k) for k in ("CONNECTOR_NEW", "CONNECTOR_EMPTY", "CONNECTOR_ENV")}}))
                    return 0
            """,
        }
        ok = "{'CONNECTOR_NEW': 'n\u00e9w', 'CONNECTOR_EMPTY': 'file', 'CONNECTOR_ENV': 'file'}"
        self.write_tree(self.user_tree, files={k: v.replace("{RESULT}", ok) for k, v in tree.items()})
        out, _ = self.check(self.run_shell("run", extra_env={"CONNECTOR_EMPTY": "", "CONNECTOR_ENV": "env"}), 0,
                            stderr="")
        record, atexit_line = out.splitlines()
        self.assertEqual(json.loads(record), {"os_loaded": False, "child": "n\u00e9w", "environ": {
            "CONNECTOR_NEW": "n\u00e9w", "CONNECTOR_EMPTY": "", "CONNECTOR_ENV": "env"}})
        self.assertEqual(atexit_line, "NEW=n\u00e9w")
        # Failures are os.environ's own, and what came before stays set.
        cases = [("non-text value", "{'CONNECTOR_NEW': 'kept', 'CONNECTOR_N': 5}", "TypeError: str expected, not int"),
                 ("name with =", "{'CONNECTOR_NEW': 'kept', 'BAD=NAME': 'x'}",
                  "ValueError: illegal environment variable name"),
                 ("empty name", "{'CONNECTOR_NEW': 'kept', '': 'x'}", "ValueError: illegal environment variable name"),
                 ("NUL in value", "{'CONNECTOR_NEW': 'kept', 'CONNECTOR_Z': 'a\\0b'}", "ValueError: embedded null byte")]
        for name, mapping, error in cases:
            with self.subTest(name):
                self.write_tree(self.user_tree, files={k: v.replace("{RESULT}", mapping) for k, v in tree.items()})
                out, err = self.check(self.run_shell("status"), 1, stdout="NEW=kept\n")
                self.assertIn(error, err)

    def test_update_prints_progress_and_settles(self):
        cases = [
            ("nothing", "return None", 0),
            ("ok", "return types.SimpleNamespace(ok=True)", 0),
            ("ok truthy", "return types.SimpleNamespace(ok=[1])", 0),
            ("not ok", "return types.SimpleNamespace(ok=False)", 1),
        ]
        for name, ret, status in cases:
            with self.subTest(name):
                controller = f"""
                    import sys, types
                    class C:
                        def run_update(self, progress):
                            progress("checking")
                            progress(42)
                            {ret}
                    def build_default_controller():
                        return C()
                """
                self.write_tree(self.user_tree, files={"gui/controller.py": controller})
                self.check(self.run_shell("update", "ignored"), status, stdout="checking\n42\n")
        controller = """
            class C:
                def run_update(self, progress):
                    progress("one")
                    return object()
            def build_default_controller():
                return C()
        """
        self.write_tree(self.user_tree, files={"gui/controller.py": controller})
        _, err = self.check(self.run_shell("update"), 1, stdout="one\n")
        self.assertIn("AttributeError", err)

    def test_progress_lines_are_flushed_and_follow_sys_stdout(self):
        controller = """
            import io, os, sys
            class C:
                def run_update(self, progress):
                    progress("first")
                    os.write(1, b"raw after first\\n")
                    saved, sys.stdout = sys.stdout, io.StringIO()
                    progress("captured")
                    captured = sys.stdout.getvalue()
                    sys.stdout = None
                    progress("dropped")
                    sys.stdout = saved
                    print("captured was " + repr(captured))
            def build_default_controller():
                return C()
        """
        self.write_tree(self.user_tree, files={"gui/controller.py": controller})
        self.check(self.run_shell("update"), 0, stdout="first\nraw after first\ncaptured was 'captured\\n'\n")

    def test_status(self):
        cases = [
            ("connected", "CONNECTOR_LISTEN=ok:1\n", {}, 0, "connected\n"),
            ("refused", "CONNECTOR_LISTEN=down:1\n", {}, 1, "not connected\n"),
            ("missing key probes empty text", "", {}, 1, "not connected\n"),
            ("file wins over environment", "CONNECTOR_LISTEN=ok:file\n", {"CONNECTOR_LISTEN": "down:env"}, 0,
             "connected\n"),
        ]
        for name, text, extra, status, line in cases:
            with self.subTest(name):
                self.write_env_file(text)
                result = self.run_shell("status", "ignored", extra_env=extra)
                out, _ = self.check(result, status, stderr="")
                self.assertTrue(out.endswith(line), out)
        for name, ret in [("nothing", "None"), ("false", "0")]:
            with self.subTest(name):
                self.write_tree(self.user_tree, files={"gui/controller.py": f"def _probe_cdp(listen):\n    return {ret}\n"})
                self.check(self.run_shell("status"), 1, stdout="not connected\n", stderr="")

    def test_update_apply_puts_apply_first(self):
        for words, expected in [((), ["apply"]), (("a", "b"), ["apply", "a", "b"])]:
            with self.subTest(words=words):
                rec = self.record(self.run_shell("update-apply", *words))
                self.assertEqual((rec["entry"], rec["words"]), ("updater", expected))


class RootCommands(Case):
    def test_root_commands_run_from_the_bootstrap_tree_only(self):
        self.write_tree(self.bootstrap_real, version="1.0.0")
        self.write_tree(self.user_tree, version="9.0")
        home = self.snapshot(self.home, caches=True)
        cases = [
            (("enroll", "hub", "tok"), "enroll", {"words": ["hub", "tok"]}),
            (("tunnel-daemon", "x"), "tunnel", {"words": ["x"]}),
            (("native-helper", "ignored"), "native_helper", {"type": "pathlib.PosixPath", "path": self.bootstrap}),
            (("postinstall",), "postinstall", {"type": "pathlib.PosixPath", "path": self.bootstrap}),
        ]
        for args, entry, fields in cases:
            with self.subTest(args=args):
                rec = self.record(self.run_shell(*args))
                self.assertEqual(rec["entry"], entry)
                self.assertEqual(rec["tree"], self.bootstrap)
                for key, value in fields.items():
                    self.assertEqual(rec[key], value)
        # Even a newer per-user tree is never used, and nothing is written in HOME.
        self.assertEqual(self.snapshot(self.home, caches=True), home)

    def test_root_commands_keep_only_a_safe_environment(self):
        # What `sudo -E` or `su` without `-` hand over: a user's settings for
        # the libraries a root command loads.
        record_environ = """
            import os
            from connector import _fixture
            def main(words):
                _fixture.record("enroll", environ=dict(os.environ))
                return 0
        """
        self.write_tree(self.bootstrap_real, files={"core/enroll.py": record_environ})
        self.write_tree(self.user_tree, files={"gui/app.py": record_environ.replace("main(words)", "main()")})
        given = {
            "HOME": self.home, "USER": "u", "LOGNAME": "u", "TERM": "xterm", "LANG": "C.UTF-8", "LC_TIME": "C",
            "TZ": "UTC", "PATH": f"{self.home}/bin:/usr/bin:/bin",
            "OPENSSL_CONF": f"{self.home}/evil.cnf", "OPENSSL_MODULES": self.home, "GCONV_PATH": self.home,
            "TCL_LIBRARY": self.home, "LOCPATH": self.home, "LC_MESSAGES": f"{self.home}/locale",
            "CONNECTOR_HUB": self.home, "SOMETHING_NEW": "x",
        }
        rec = self.record(self.run_shell("enroll", env=given))
        self.assertEqual(rec["environ"], {
            "HOME": self.home, "USER": "u", "LOGNAME": "u", "TERM": "xterm", "LANG": "C.UTF-8", "LC_TIME": "C",
            "TZ": "UTC", "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        })
        # A user command keeps the environment it was given.
        rec = self.record(self.run_shell("app", env=given))
        self.assertEqual({k: rec["environ"].get(k) for k in given}, given)

    def test_without_bootstrap_version_there_is_no_fallback(self):
        self.write_tree(self.bootstrap_real, version=None)
        self.write_tree(self.user_tree, version="9.0")
        before = self.snapshot(self.home)
        for word in ("enroll", "tunnel-daemon", "native-helper", "postinstall"):
            with self.subTest(word):
                _, err = self.check(self.run_shell(word), 1, stdout="")
                self.assertIn("ModuleNotFoundError: No module named 'connector'", err)
        self.assertEqual(self.snapshot(self.home), before)

    def test_bootstrap_test_that_fails_is_an_error(self):
        self.write_tree(self.bootstrap_real)
        os.chmod(self.prefix, 0o700)
        self.addCleanup(os.chmod, self.prefix, 0o755)
        _, err = self.check(self.run_shell("enroll", user=65534), 1, stdout="")
        self.assertIn("PermissionError", err)
