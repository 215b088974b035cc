"""Runs the cases of test modules as CTest runs them.

    run_cases.py MODULE...   (from the modules' own directory)

Each case's outcome goes on its own line, as `unittest -v` has it; at the
end every skipped case is named with its reason, on a line of its own that
`tools/test` collects, followed by one line counting the cases. When every
case skipped, the status is SKIP_STATUS, which CTest is told is a skip: a
run that tested nothing must not read as passed.
"""

import os
import sys
import unittest

SKIP_STATUS = 77


def main(names):
    # As `python -m unittest` does: the modules lie in the working directory.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    skipped = result.skipped
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(skipped)
    for case, reason in skipped:
        print(f"SKIPPED: {case.id()}: {reason}")
    print(f"cases: {passed} passed, {failed} failed, {len(skipped)} skipped", flush=True)
    if failed or not result.wasSuccessful():
        return 1
    return SKIP_STATUS if skipped and passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
