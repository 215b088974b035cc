"""Command dispatch: refusals, the default word, and results as exit status."""

import os
import signal
import subprocess

from harness import Case, SHELL, base_env, sanitizer_env


class Refusals(Case):
    def test_words_not_in_the_table(self):
        cases = [
            ("frob", "unknown command: 'frob'\n"),
            ("APP", "unknown command: 'APP'\n"),
            ("Run", "unknown command: 'Run'\n"),
            ("--help", "unknown command: '--help'\n"),
            ("-c", "unknown command: '-c'\n"),
            ("-m", "unknown command: '-m'\n"),
            ("-I", "unknown command: '-I'\n"),
            ("", "unknown command: ''\n"),
            ("it's", "unknown command: \"it's\"\n"),
            ("say \"it's\"", "unknown command: 'say \"it\\'s\"'\n"),
            ("a\\b\tc\nd\re", "unknown command: 'a\\\\b\\tc\\nd\\re'\n"),
            ("del\x7f nbsp\xa0 shy\xad", "unknown command: 'del\\x7f nbsp\\xa0 shy\\xad'\n"),
            ("zw\u200b pua\ue000 sep\u2028 \U000e0001", "unknown command: 'zw\\u200b pua\\ue000 sep\\u2028 \\U000e0001'\n"),
            ("héllo ñ 日本", "unknown command: 'héllo ñ 日本'\n"),
        ]
        self.write_tree(self.bootstrap_real)
        for word, line in cases:
            with self.subTest(word=word):
                result = self.run_shell(word, "app")
                self.check(result, 2, stdout="", stderr=line)
        # Nothing on disk: no adoption, no loose parent.
        self.assertEqual(os.listdir(self.home), [])

    def test_locale_as_the_stock_interpreter(self):
        for name, env in [("C.UTF-8", {"LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}),
                          ("env -i", {}), ("LANG=C", {"LANG": "C"}), ("LC_ALL=POSIX", {"LC_ALL": "POSIX"})]:
            with self.subTest(name):
                result = subprocess.run([SHELL, "héllo"], env=sanitizer_env(env), capture_output=True)
                self.check(result, 2, stdout="", stderr="unknown command: 'héllo'\n")
        result = subprocess.run([SHELL, b"\xffx"], env=sanitizer_env({}), capture_output=True)
        self.check(result, 2, stderr="unknown command: '\\udcffx'\n")

    def test_without_standard_error_the_line_goes_to_standard_output(self):
        result = subprocess.run([SHELL, "frob"], env=sanitizer_env({}), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                close_fds=True, preexec_fn=lambda: os.close(2))
        self.assertEqual((result.returncode, result.stdout), (2, b"unknown command: 'frob'\n"))
        result = subprocess.run([SHELL, "frob"], env=sanitizer_env({}), stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: (os.close(1), os.close(2)))
        self.assertEqual(result.returncode, 2)


class Dispatch(Case):
    def setUp(self):
        super().setUp()
        self.write_tree(self.user_tree)

    def test_default_word_and_gui_run_the_app(self):
        for args in [(), ("app",), ("gui",), ("app", "extra", "words")]:
            with self.subTest(args=args):
                rec = self.record(self.run_shell(*args))
                self.assertEqual(rec["entry"], "app")
                self.assertEqual(rec["tree"], self.user_tree)

    def test_results_become_the_exit_status(self):
        cases = [
            ("nothing", "return None", 0, ""),
            ("integer", "return 3", 3, ""),
            ("low eight bits", "return 256 + 7", 7, ""),
            ("negative", "return -1", 255, ""),
            ("huge", "return 2 ** 70 + 5", 5, ""),
            ("low eight bits of 300", "return 300", 44, ""),
            # A failure whose low eight bits are all zero must not read as success.
            ("256", "return 256", 1, ""),
            ("512", "return 512", 1, ""),
            ("2 ** 64", "return 2 ** 64", 1, ""),
            ("-256", "return -256", 1, ""),
            ("exit request 256", "raise SystemExit(256)", 1, ""),
            ("true", "return True", 1, ""),
            ("false", "return False", 0, ""),
            ("fraction", "return 0.0", 1, "0.0\n"),
            ("text", "return 'done'", 1, "done\n"),
            ("exit request", "raise SystemExit(3)", 3, ""),
            ("exit request nothing", "raise SystemExit", 0, ""),
            ("exit request text", "raise SystemExit('bye')", 1, "bye\n"),
            ("exit request true", "import sys; sys.exit(True)", 1, ""),
        ]
        for name, body, status, stderr in cases:
            with self.subTest(name):
                self.write_tree(self.user_tree, files={"gui/app.py": f"def main():\n    {body}\n"})
                self.check(self.run_shell("app"), status, stdout="", stderr=stderr)

    def test_escaping_errors_are_reported_with_status_1(self):
        cases = [
            ("raised", {"gui/app.py": "def main():\n    raise ValueError('broken tree')\n"}, (), "ValueError: broken tree"),
            ("text form raises", {"gui/app.py": "class X:\n    def __str__(self):\n        raise RuntimeError('no text')\ndef main():\n    return X()\n"},
             (), "RuntimeError: no text"),
            ("module without the function", {"gui/app.py": "x = 1\n"}, (), "AttributeError"),
            ("subpackage without the module", {}, ("gui/app.py",), "ModuleNotFoundError: No module named 'connector.gui.app'"),
        ]
        for name, files, drop, message in cases:
            with self.subTest(name):
                self.write_tree(self.user_tree, files=files, drop=drop)
                _, err = self.check(self.run_shell("app"), 1, stdout="")
                self.assertIn(message, err)
                if name == "raised":
                    self.assertIn("Traceback (most recent call last):", err)

    def test_connector_that_is_a_file(self):
        os.makedirs(self.loose, exist_ok=True)
        import shutil
        shutil.rmtree(self.user_tree)
        open(self.user_tree, "w").close()
        _, err = self.check(self.run_shell("app"), 1)
        self.assertIn("ModuleNotFoundError: No module named 'connector", err)

    def test_ordinary_shut_down(self):
        app = """
            import atexit, sys, threading, time
            def main():
                atexit.register(lambda: print("registered first", flush=True))
                atexit.register(lambda: print("registered last", flush=True))
                def worker():
                    time.sleep(0.3)
                    print("thread done", flush=True)
                threading.Thread(target=worker).start()
                threading.Thread(target=lambda: time.sleep(60), daemon=True).start()
                sys.stdout.write("buffered, not flushed")
                return 4
        """
        self.write_tree(self.user_tree, files={"gui/app.py": app})
        self.check(self.run_shell("app"), 4,
                   stdout="buffered, not flushedthread done\nregistered last\nregistered first\n", stderr="")

    def test_interrupt_raises_keyboard_interrupt_and_ends_as_interrupted(self):
        app = """
            import os, signal, time
            def main():
                try:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(5)
                except KeyboardInterrupt:
                    print("caught", flush=True)
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
        """
        self.write_tree(self.user_tree, files={"gui/app.py": app})
        result = self.run_shell("app")
        _, err = self.check(result, -signal.SIGINT, stdout="caught\n")
        self.assertIn("KeyboardInterrupt", err)

    def test_closed_pipe_gives_broken_pipe_error(self):
        app = """
            import sys, time
            def main():
                time.sleep(0.2)
                try:
                    for _ in range(100000):
                        print("x" * 100)
                except BrokenPipeError:
                    sys.stderr.write("broken pipe seen\\n")
                    return 9
        """
        self.write_tree(self.user_tree, files={"gui/app.py": app})
        proc = subprocess.Popen(self.command(["app"]), env=base_env(self.home), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.root)
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        status = proc.wait(timeout=30)
        self.assertIn("broken pipe seen", err)
        # The run time cannot flush what is left at shut-down either.
        self.assertIn(status, (9, 120), err)
