import io
import os
import stat
import tarfile
import unittest

from connector.core import bundle
from connector.core.bundle import BundleError, unpack
from support import InstallationCase


def member(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644, pax=None):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode, info.mtime = kind, link, mode, 1_600_000_000
    info.pax_headers = pax or {}
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


D, F = tarfile.DIRTYPE, tarfile.REGTYPE


def top():
    return [member("connector", D, mode=0o755), member("connector/VERSION", F, b"1.1.0\n")]


class UnpackTest(InstallationCase):
    def archive(self, members, mode="w"):
        path = os.path.join(self.root, "bundle.tar")
        with tarfile.open(path, mode) as tar:
            for info, data in members:
                tar.addfile(info, data)
        return path

    def unpack_into_new(self, path):
        dest = os.path.join(self.root, "dest")
        os.mkdir(dest)
        self.addCleanup(lambda: os.path.isdir(dest) and __import__("shutil").rmtree(dest))
        unpack(path, dest)
        return dest

    def test_unsafe_members_are_refused_before_anything_is_written(self):
        cases = [
            ("absolute", [member("/connector/x", F, b"x")]),
            ("dot-dot", [member("connector/../x", F, b"x")]),
            ("outside the tree", [member("other/x", F, b"x")]),
            ("absolute link", [member("connector/l", tarfile.SYMTYPE, link="/etc/passwd")]),
            ("link leading out", [member("connector/l", tarfile.SYMTYPE, link="../../x")]),
            ("hard link out", [member("connector/h", tarfile.LNKTYPE, link="/etc/passwd")]),
            ("hard link to nothing", [member("connector/h", tarfile.LNKTYPE, link="connector/absent")]),
            ("device", [member("connector/dev", tarfile.CHRTYPE)]),
            ("fifo", [member("connector/p", tarfile.FIFOTYPE)]),
            ("below a link", [member("connector/sub", tarfile.SYMTYPE, link="."), member("connector/sub/x", F, b"x")]),
            ("twice", [member("connector/VERSION", F, b"2\n")]),
            # Each link alone stays inside; followed through the first, the second leads to /etc.
            ("link out through a link", [member("/".join(["connector"] + [f"d{i}" for i in range(20)] + ["up"]),
                                                tarfile.SYMTYPE, link="../" * 20),
                                         member("connector/esc", tarfile.SYMTYPE,
                                                link="/".join(f"d{i}" for i in range(20)) + "/up/" + "../" * 21 + "etc")]),
            ("link out through a later link", [member("connector/esc", tarfile.SYMTYPE, link="sub/up/../../x"),
                                               member("connector/sub/up", tarfile.SYMTYPE, link="..")]),
            ("links in a loop", [member("connector/a", tarfile.SYMTYPE, link="b"),
                                 member("connector/b", tarfile.SYMTYPE, link="a/x")]),
            ("mtime not a number", [member("connector/x", F, b"x", pax={"mtime": "nan"})]),
            ("mtime too far", [member("connector/x", F, b"x", pax={"mtime": "1e30"})]),
            ("mtime too far back", [member("connector/x", F, b"x", pax={"mtime": "-1e30"})]),
            ("sparse", [member("connector/x", F, b"x", pax={"GNU.sparse.map": "0,1", "GNU.sparse.size": "1"})]),
        ]
        for label, extra in cases:
            with self.subTest(label):
                path = self.archive(top() + extra)
                dest = os.path.join(self.root, "dest-" + label.replace(" ", "-"))
                os.mkdir(dest)
                with self.assertRaises(BundleError):
                    unpack(path, dest)
                self.assertEqual(os.listdir(dest), [])

    def test_tree_with_links_inside_unpacks_with_plain_modes(self):
        path = self.archive(top() + [
            member("connector/core", D, mode=0o777),
            member("connector/core/tool.py", F, b"print(1)\n", mode=0o4777),
            member("connector/core/same.py", tarfile.LNKTYPE, link="./connector/core/tool.py"),
            member("connector/alias", tarfile.SYMTYPE, link="core/tool.py"),
            member("connector/coredir", tarfile.SYMTYPE, link="core"),
            member("connector/through", tarfile.SYMTYPE, link="coredir/../coredir/tool.py"),
            member("./connector/data.txt", F, b"d"),
        ])
        dest = self.unpack_into_new(path)
        tree = os.path.join(dest, "connector")
        self.assertEqual(sorted(os.listdir(tree)), ["VERSION", "alias", "core", "coredir", "data.txt", "through"])
        with open(os.path.join(tree, "through"), "rb") as f:
            self.assertEqual(f.read(), b"print(1)\n")
        self.assertEqual(os.readlink(os.path.join(tree, "alias")), "core/tool.py")
        tool = os.stat(os.path.join(tree, "core", "tool.py"))
        self.assertEqual(stat.S_IMODE(tool.st_mode), 0o755)
        self.assertEqual(tool.st_mtime, 1_600_000_000)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(tree, "core")).st_mode), 0o755)
        with open(os.path.join(tree, "core", "same.py"), "rb") as f:
            self.assertEqual(f.read(), b"print(1)\n")

    def test_number_of_members_is_bounded(self):
        old, bundle.MAX_MEMBERS = bundle.MAX_MEMBERS, 3
        self.addCleanup(setattr, bundle, "MAX_MEMBERS", old)
        dest = os.path.join(self.root, "dest")
        os.mkdir(dest)
        with self.assertRaisesRegex(BundleError, "more than 3 members"):
            unpack(self.archive(top() + [member("connector/a", F), member("connector/b", F)]), dest)
        self.assertEqual(os.listdir(dest), [])

    def test_long_names_are_cut_in_messages(self):
        path = self.archive(top() + [member("connector/" + "n" * 3000 + "/../x", F, b"x")])
        dest = os.path.join(self.root, "dest")
        os.mkdir(dest)
        with self.assertRaises(BundleError) as caught:
            unpack(path, dest)
        self.assertLess(len(str(caught.exception)), 200)

    def test_damaged_archives(self):
        good = self.archive(top() + [member("connector/big", F, os.urandom(200_000))], "w:gz")
        with open(good, "rb") as f:
            data = f.read()
        for label, body in [("truncated", data[: len(data) // 2]), ("garbage", b"not a tar archive" * 100), ("empty", b"")]:
            with self.subTest(label):
                path = os.path.join(self.root, label)
                with open(path, "wb") as f:
                    f.write(body)
                dest = os.path.join(self.root, "d-" + label)
                os.mkdir(dest)
                with self.assertRaises(BundleError):
                    unpack(path, dest)


if __name__ == "__main__":
    unittest.main()
