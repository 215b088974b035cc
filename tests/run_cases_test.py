"""The case runner's counts and status, on small modules of known outcomes."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_cases.py")

MODULES = {
    "all skipped subtests": ("""
        class T(unittest.TestCase):
            def test_rows(self):
                for row in range(3):
                    with self.subTest(row=row):
                        self.skipTest("needs root")
        """, 77, "cases: 0 passed, 0 failed, 3 skipped"),
    "skipped methods": ("""
        class T(unittest.TestCase):
            @unittest.skip("no display")
            def test_a(self):
                pass
            def test_b(self):
                self.skipTest("no network")
        """, 77, "cases: 0 passed, 0 failed, 2 skipped"),
    "subtests of every outcome": ("""
        class T(unittest.TestCase):
            def test_rows(self):
                for row in range(4):
                    with self.subTest(row=row):
                        if row == 1:
                            self.skipTest("not here")
                        self.assertNotEqual(row, 2)
            def test_plain(self):
                pass
        """, 1, "cases: 3 passed, 1 failed, 1 skipped"),
    "passing subtests and a skip": ("""
        class T(unittest.TestCase):
            def test_rows(self):
                for row in range(2):
                    with self.subTest(row=row):
                        pass
            def test_skipped(self):
                self.skipTest("not here")
        """, 0, "cases: 2 passed, 0 failed, 1 skipped"),
    "an error outside the subtests": ("""
        class T(unittest.TestCase):
            def test_rows(self):
                with self.subTest(row=0):
                    pass
                raise OSError("after the rows")
        """, 1, "cases: 1 passed, 1 failed, 0 skipped"),
    "a failing class set-up": ("""
        class T(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                raise OSError("no fixture")
            def test_a(self):
                pass
        """, 1, "cases: 0 passed, 1 failed, 0 skipped"),
}


class RunCasesTest(unittest.TestCase):
    def test_counts_add_up_to_what_ran(self):
        for name, (body, status, counts) in MODULES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "test_m.py"), "w") as f:
                    f.write("import unittest\n" + textwrap.dedent(body))
                env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
                done = subprocess.run([sys.executable, "-S", RUNNER, "test_m"], cwd=d, env=env,
                                      capture_output=True, text=True, timeout=60)
                report = f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
                self.assertEqual(done.returncode, status, report)
                self.assertEqual(done.stdout.splitlines()[-1], counts, report)
                skips = [line for line in done.stdout.splitlines() if line.startswith("SKIPPED: ")]
                self.assertEqual(len(skips), int(counts.split()[-2]), report)

    def test_cases_run_again_are_not_counted_again(self):
        # Cases that other tests count already: a line of its own and no skip named twice;
        # the status is as a first run's.
        for name in ("skipped methods", "a failing class set-up"):
            body, status, _ = MODULES[name]
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "test_m.py"), "w") as f:
                    f.write("import unittest\n" + textwrap.dedent(body))
                env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
                done = subprocess.run([sys.executable, "-S", RUNNER, "--again", "test_m"], cwd=d, env=env,
                                      capture_output=True, text=True, timeout=60)
                lines = done.stdout.splitlines()
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertTrue(lines[-1].startswith("the same cases again: "), lines)
                self.assertFalse([line for line in lines if line.startswith(("SKIPPED: ", "cases: "))], lines)


if __name__ == "__main__":
    unittest.main()
