"""Runs the cases of test modules as CTest runs them.

    run_cases.py [--again] MODULE...   (from the modules' own directory)

Each case's outcome goes on its own line, as `unittest -v` has it; at the
end every skipped case is named with its reason, on a line of its own that
`tools/test` collects, followed by one line counting the cases. A case is a
test method, or each subtest of a method that has them, so that passed,
failed and skipped add up to what ran. When every case skipped, the status
is SKIP_STATUS, which CTest is told is a skip: a run that tested nothing
must not read as passed. With --again the cases are ones another test runs
too (here all in one process): they are not named or counted again, and the
run counts as one test.
"""

import os
import sys
import unittest

SKIP_STATUS = 77


class _CountingResult(unittest.TextTestResult):
    """Counts each outcome once: unittest's own testsRun counts a method with
    subtests as one, while each of its skipped subtests is a skip of its own."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = self.failed = self.skips = 0
        self._with_subtests = set()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self._with_subtests.add(test.id())
        if err is None:
            self.passed += 1
        else:
            self.failed += 1

    def addSuccess(self, test):
        super().addSuccess(test)
        # Its subtests were counted already.
        if test.id() not in self._with_subtests:
            self.passed += 1

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.skips += 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed += 1

    def addError(self, test, err):
        super().addError(test, err)
        self.failed += 1

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.passed += 1

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.failed += 1


def main(names):
    again = names[:1] == ["--again"]
    names = names[1:] if again else names
    # As `python -m unittest` does: the modules lie in the working directory.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, resultclass=_CountingResult).run(suite)
    if again:
        print(f"the same cases again: {result.passed} passed, {result.failed} failed, {result.skips} skipped")
    else:
        for case, reason in result.skipped:
            print(f"SKIPPED: {case.id()}: {reason}")
        print(f"cases: {result.passed} passed, {result.failed} failed, {result.skips} skipped", flush=True)
    if result.failed or not result.wasSuccessful():
        return 1
    return SKIP_STATUS if result.skips and result.passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
