import os
import unittest

from connector.core.env_file import EnvFileError, load_env, read_env
from support import InstallationCase


class LoadEnvTest(InstallationCase):
    def load(self, text, encoding="utf-8"):
        path = os.path.join(self.root, "connector.env")
        with open(path, "w", encoding=encoding, newline="") as f:
            f.write(text)
        return read_env(path)

    def test_lines(self):
        cases = [
            ("A=1\nB=2\n", {"A": "1", "B": "2"}),
            ("\n# comment\n  \nA = spaced out \n", {"A": "spaced out"}),
            ("A=\"quoted # not a comment\"\nB='x'\nC=\"\"\n", {"A": "quoted # not a comment", "B": "x", "C": ""}),
            ("A=a=b\r\nB=\r\n", {"A": "a=b", "B": ""}),
            ("A=first\nA=second\n", {"A": "second"}),
            ("A=1", {"A": "1"}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.load(text), want)

    def test_order_is_the_files(self):
        self.assertEqual(list(self.load("Z=1\nA=2\nM=3\n")), ["Z", "A", "M"])

    def test_byte_order_mark_is_not_part_of_the_first_key(self):
        self.assertEqual(self.load("\ufeffA=1\n"), {"A": "1"})

    def test_malformed_lines_name_file_and_line(self):
        cases = [("A=1\nno equals sign\n", 2, "KEY=VALUE"), ("=x\n", 1, "KEY=VALUE"),
                 ("#\nA B=1\n", 2, "KEY=VALUE"), ("A=\"open\n", 1, "quote"), ("A='mixed\"\n", 1, "quote"),
                 ("A=x\0y\n", 1, "NUL")]
        for text, line, reason in cases:
            with self.subTest(text=text):
                with self.assertRaises(EnvFileError) as caught:
                    self.load(text)
                self.assertIn(f"connector.env, line {line}:", str(caught.exception))
                self.assertIn(reason, str(caught.exception))

    def test_undecodable_file_is_named(self):
        path = os.path.join(self.root, "connector.env")
        with open(path, "wb") as f:
            f.write(b"A=\xff\n")
        with self.assertRaisesRegex(EnvFileError, "connector.env: not UTF-8"):
            read_env(path)

    def test_missing_file_is_empty(self):
        self.assertEqual(read_env(os.path.join(self.root, "absent.env")), {})
        self.assertEqual(load_env(os.path.join(self.root, "absent.env")), {})

    def test_only_a_regular_file_of_bounded_size_is_read(self):
        fifo = os.path.join(self.root, "fifo.env")
        os.mkfifo(fifo)  # no writer: reading it would wait for ever
        big = self.write(os.path.join(self.root, "big.env"), "A=" + "x" * (64 * 1024) + "\n")
        shared = self.write(os.path.join(self.root, "shared.env"), "A=1\n")
        os.chmod(shared, 0o666)
        cases = [(fifo, "not a regular file"), ("/dev/zero", "not a regular file"), (self.root, "not a regular file"),
                 (big, "larger than 64 KiB"), (shared, r"others than its owner can write it \(mode 0666\)")]
        for path, reason in cases:
            with self.subTest(path=path):
                with self.assertRaisesRegex(EnvFileError, f"^{path}: {reason}$"):
                    read_env(path)

    def test_the_shells_step_ends_with_one_line(self):
        path = self.write(os.path.join(self.root, "connector.env"), "A=1\nno equals sign\n")
        with self.assertRaises(SystemExit) as caught:
            load_env(path)
        self.assertEqual(caught.exception.code, f"tollvane-connector: {path}, line 2: expected KEY=VALUE")


if __name__ == "__main__":
    unittest.main()
