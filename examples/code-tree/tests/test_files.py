import os
import signal
import tempfile
import shutil
import unittest

from connector.core import files

OTHER = 4242


class OneRuleTest(unittest.TestCase):
    """Every file others may reach, read or appended to, under one rule."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-files-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # Opening a FIFO that blocks would hang the run: fail it instead.
        signal.signal(signal.SIGALRM, lambda *_: self.fail("an open blocked"))
        signal.alarm(20)
        self.addCleanup(signal.alarm, 0)

    def file(self, name, mode=0o644, owner=None, data=b"A=1\n"):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def fifo(self, name, owner=None):
        path = os.path.join(self.root, name)
        os.mkfifo(path, 0o600)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def link(self, name, target):
        path = os.path.join(self.root, name)
        os.symlink(target, path)
        return path

    def cases(self):
        """(name, path, follow links, the reason refused or None, needs root)"""
        own = self.file("own")
        theirs = self.file("theirs", owner=OTHER) if os.geteuid() == 0 else None
        return [
            ("own file", own, True, None, False),
            ("a link followed where links are expected", self.link("to-own", own), True, None, False),
            ("a link where none is expected", self.link("to-own-2", own), False,
             "a symbolic link, which is not followed here", False),
            ("writable by the group", self.file("group", 0o664), True, "others than its owner can write it (mode 0664)",
             False),
            ("writable by others", self.file("other", 0o646), True, "others than its owner can write it (mode 0646)",
             False),
            ("a FIFO nobody writes to", self.fifo("fifo"), True, "not a regular file", False),
            ("a directory", self.root, True, "not a regular file", False),
            ("too large", self.file("big", data=b"x" * 2000), True, "larger than 1 KiB", False),
            ("another user's file", theirs, True, f"belongs to uid {OTHER}, not to root or to you", True),
            ("a link to another user's file", theirs and self.link("to-theirs", theirs), True,
             f"belongs to uid {OTHER}, not to root or to you", True),
        ]

    def test_reading(self):
        for name, path, follow, reason, needs_root in self.cases():
            with self.subTest(name):
                if needs_root and os.geteuid() != 0:
                    self.skipTest("needs root to hand a file to another user")
                if reason is None:
                    self.assertEqual(files.read_regular(path, 1024, follow_links=follow), b"A=1\n")
                    continue
                with self.assertRaises(files.FileShapeError) as caught:
                    files.read_regular(path, 1024, follow_links=follow)
                self.assertEqual(str(caught.exception), f"{path}: {reason}")

    def test_appending_to_a_log(self):
        fifo_with_reader = self.fifo("read-fifo")
        reader = os.open(fifo_with_reader, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        cases = [(name, path, reason) for name, path, follow, reason, needs_root in self.cases()
                 # A log has no size limit, and a link to it is never followed (below).
                 if follow and "link" not in name and name not in ("too large", "a directory")
                 and not (needs_root and os.geteuid() != 0)]
        cases += [("a link to one's own file", self.link("log-link", os.path.join(self.root, "own")),
                   "a symbolic link, which is not followed here"),
                  ("a FIFO someone reads", fifo_with_reader, "not a regular file")]
        for name, path, reason in cases:
            with self.subTest(name):
                before = os.path.getsize(path) if os.path.isfile(path) else None
                if reason is None:
                    with files.open_log(path) as f:
                        f.write("line\n")
                    continue
                with self.assertRaises(files.FileShapeError) as caught:
                    files.open_log(path)
                self.assertEqual(str(caught.exception), f"{path}: {reason}")
                if before is not None:
                    self.assertEqual(os.path.getsize(path), before)
        made = os.path.join(self.root, "new.log")
        with files.open_log(made) as f:
            f.write("first\n")
        self.assertEqual(os.stat(made).st_mode & 0o777, 0o600)
        with open(os.path.join(self.root, "own"), "rb") as f:
            self.assertEqual(f.read(), b"A=1\nline\n")


if __name__ == "__main__":
    unittest.main()
