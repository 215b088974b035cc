"""A short run of the bundle fuzzer (fuzz_bundle.py runs the long one), and
proof that it finds faults put into copies of the reader on purpose."""

import os
import shutil
import tempfile
import unittest

import fuzz_bundle
from connector.core import bundle, object_client

SEED = 1
SHORT_RUN = 2000


class FuzzTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="fuzz-bundle-")
        self.addCleanup(shutil.rmtree, root, True)
        self.sandbox = fuzz_bundle.make_sandbox(os.path.join(root, "sandbox"))

    def test_a_short_run_finds_nothing(self):
        problems = []
        fuzz_bundle.run(bundle, SEED, 0, SHORT_RUN, self.sandbox, problems.append)
        self.assertEqual(problems, [])

    def test_it_finds_faults_put_into_the_reader(self):
        cases = [
            ("links not followed", [("        tree.follow_links()\n", "")], "leads out, to"),
            ("no bound on the unpacked size", [("if self.used > self.limits.unpacked_bytes:", "if False:")],
             "more than the limit of"),
            ("no filter on member types", [("        if flag not in _KINDS:", "        if False:"),
                                           ("h.kind = _KINDS[flag]", "h.kind = _KINDS.get(flag, Kind.FILE)")],
             "a member of type b'"),
            ("the publisher's empty device numbers refused", [('            if field.strip(b"\\0"):\n',
                                                               '            if True:\n'),
                                                              (r'(?:[0-7]{7}\0|\0{8}){2}', r'(?:[0-7]{7}\0){2}')],
             "refused a bundle as the publisher writes it"),
            ("memory kept from one bundle to the next", [("LIMITS = Limits()\n", "LIMITS = Limits()\n_KEPT = []\n"),
                                                         ("    tree = _Tree(dest, top, limits)\n",
                                                          "    tree = _Tree(dest, top, limits)\n"
                                                          "    _KEPT.append(b'x' * (1 << 20))\n")],
             "peak memory reached"),
        ]
        for label, replacements, problem in cases:
            with self.subTest(label):
                found = []
                fuzz_bundle.run(fuzz_bundle.weakened(*replacements), SEED, 0, SHORT_RUN, self.sandbox, found.append,
                                stop_at_first=True)
                self.assertTrue(any(problem in line for line in found), found)


class ObjectStoreFuzzTest(FuzzTest):
    def test_a_short_run_finds_nothing(self):
        problems = []
        fuzz_bundle.run_stores(object_client, SEED, 0, SHORT_RUN, self.sandbox, problems.append)
        self.assertEqual(problems, [])

    def test_it_finds_faults_put_into_the_reader(self):
        cases = [
            ("links not followed", [("        tree.follow_links()\n", "")], "leads out, to"),
            ("no check of an object against its name", [("        unpacker.finish()\n", ""), (
                "return data if len(data) == size and objects.digest(data) == name else None", "return data")],
             "not what its name says"),
            ("a directory object not held to its canonical form",
             [("    if encode_directory(entries) != data:", "    if False:")], "not what its name says"),
            ("a size that lies taken where the name is known",
             [("        listing = seen.get((name, size)) if listing is None else listing",
               "        listing = next((v for (n, _), v in seen.items() if n == name), None) if listing is None "
               "else listing")], "not what its name says"),
        ]
        for label, replacements, problem in cases:
            with self.subTest(label):
                found = []
                fuzz_bundle.run_stores(fuzz_bundle.weakened(*replacements, modules=fuzz_bundle.CLIENT), SEED, 0,
                                       SHORT_RUN, self.sandbox, found.append, stop_at_first=True)
                self.assertTrue(any(problem in line for line in found), found)


if __name__ == "__main__":
    unittest.main()
