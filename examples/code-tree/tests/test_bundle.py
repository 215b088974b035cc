import bz2
import hashlib
import json
import os
import stat
import subprocess
import threading
import unittest

import make_bundle
from bundles import MTIME, end, gz, header, member, pax, padded, tree
from connector.core import bundle, versions
from connector.core.bundle import BundleError, Limits, unpack
from connector.core.files import shown
import support
from support import InstallationCase
from test_updater import HubCase

D, F, L, H = b"5", b"0", b"2", b"1"


def nested(depth, top="connector"):
    return b"".join(member(top + "/d" * k, D) for k in range(1, depth + 1))


# Within the bound on a name (4,096 bytes), but too long for the system once
# below any directory to unpack into.
TOO_LONG = "connector/" + ("d" * 250 + "/") * 16 + "f" * 60


def link_chain(count, end_target="VERSION"):
    """connector/l0 -> l1 -> ... -> l<count-1> -> end_target: opening l0 follows count links."""
    return b"".join(member(f"connector/l{i}", L, link=f"l{i + 1}" if i + 1 < count else end_target)
                    for i in range(count))


class UnpackCase(InstallationCase):
    def unpack_bytes(self, data, limits=bundle.LIMITS, label="b.tar.gz"):
        """Unpacks data into a new directory: (its path, None) or (its path, the refusal)."""
        path = os.path.join(self.root, label)
        with open(path, "wb") as f:
            f.write(data)
        dest = os.path.join(self.root, f"dest-{len(os.listdir(self.root))}")
        os.mkdir(dest)
        try:
            unpack(path, dest, limits=limits)
        except BundleError as e:
            return dest, str(e)
        return dest, None

    def assert_refused(self, data, reason, limits=bundle.LIMITS, damaged=False):
        dest, message = self.unpack_bytes(data, limits)
        self.assertIsNotNone(message, "unpacked")
        start = "damaged bundle 'b.tar.gz': " if damaged else "refusing the bundle 'b.tar.gz': "
        self.assertTrue(message.startswith(start), message)
        self.assertIn(reason, message)
        self.assertNotIn("\n", message)
        self.assertLess(len(message), 300, message)
        self.assertEqual(os.listdir(dest), [], "left after the refusal")
        # The decompressing thread has ended too, however much was left to read.
        self.assertEqual([t for t in threading.enumerate() if t.name == "bundle"], [])


class RefusalTest(UnpackCase):
    def test_every_refusal_is_one_line_naming_the_bundle_and_leaves_nothing(self):
        deep = "/".join(f"d{i}" for i in range(20))
        cases = [
            ("absolute", tree(member("/connector/x", data=b"x")), "unsafe path"),
            ("dot-dot", tree(member("connector/../x", data=b"x")), "unsafe path"),
            ("outside the tree", tree(member("other/x", data=b"x")), "outside the 'connector' tree"),
            ("backslash", tree(member("connector\\..\\x", data=b"x")), "unsafe path"),
            ("absolute link", tree(member("connector/l", L, link="/etc/passwd")), "leads out"),
            ("link leading out", tree(member("connector/l", L, link="../../x")), "leads out"),
            ("link to the loose parent", tree(member("connector/l", L, link="..")), "leads out"),
            ("link beside the tree", tree(member("connector/l", L, link="../connector.old/x")), "leads out"),
            ("hard link out", tree(member("connector/h", H, link="/etc/passwd")), "unsafe path"),
            ("hard link to nothing", tree(member("connector/h", H, link="connector/absent")), "does not name a file"),
            ("hard link to a later file", tree(member("connector/h", H, link="connector/x"),
                                               member("connector/x", data=b"x")), "does not name a file"),
            ("hard link through a link", tree(member("connector/s", L, link="."),
                                              member("connector/h", H, link="connector/s/VERSION")),
             "does not name a file"),
            ("device", tree(member("connector/dev", b"3")), "is a device or special file"),
            ("fifo", tree(member("connector/p", b"6")), "is a device or special file"),
            ("GNU long name", tree(member("././@LongLink", b"L", data=b"connector/x\0")), "member of type 'L'"),
            ("contiguous file", tree(member("connector/c", b"7", data=b"x")), "member of type '7'"),
            ("global PAX header", tree(pax([("comment", "x")], b"g"), member("connector/x")), "member of type 'g'"),
            ("global PAX header of 7,000 keys", tree(pax([(f"k{i}", "v") for i in range(7000)], b"g")),
             "member of type 'g'"),
            ("sparse", tree(member("connector/x", data=b"x", records=[("GNU.sparse.map", "0,1")])),
             "'GNU.sparse.map', which bundles never hold"),
            ("sparse size not a number", tree(member("connector/x", records=[("GNU.sparse.realsize", "x")])),
             "'GNU.sparse.realsize', which bundles never hold"),
            ("PAX key twice", tree(member("connector/x", records=[("mtime", "1"), ("mtime", "2")])), "twice"),
            ("size not a number", tree(member("connector/x", records=[("size", "1e3")])), "a size as '1e3'"),
            ("below a link", tree(member("connector/sub", L, link="."), member("connector/sub/x", data=b"x")),
             "lies below a link"),
            ("below a file", tree(member("connector/f", data=b"f"), member("connector/f/x", data=b"x")),
             "lies below a file"),
            ("twice", tree(member("connector/VERSION", data=b"2\n")), "appears twice"),
            ("a file, then a directory of its name", tree(member("connector/x", data=b"x"), member("connector/x", D)),
             "appears twice"),
            ("a directory, then a file of its name", tree(member("connector/x", D), member("connector/x", data=b"x")),
             "appears twice"),
            ("a file named as the tree", member("connector", data=b"x"), "is a file, not a directory"),
            ("the tree as a link", member("connector", L, link="/etc"), "is a link, not a directory"),
            # Each link alone stays inside; followed through the first, the second leads to /etc.
            ("link out through a link", tree(member(f"connector/{deep}/up", L, link="../" * 20),
                                             member("connector/esc", L, link=f"{deep}/up/" + "../" * 21 + "etc")),
             "leads out"),
            ("link out through a later link", tree(member("connector/esc", L, link="sub/up/../../x"),
                                                   member("connector/sub/up", L, link="..")), "leads out"),
            ("links in a loop", tree(member("connector/a", L, link="b"), member("connector/b", L, link="a/x")),
             "loop"),
            ("link to itself", tree(member("connector/a", L, link="a")), "loop"),
            ("41 links in a chain", tree(link_chain(41)), "more than 40 links"),
            ("link with an empty target", tree(member("connector/x", data=b"x"), member("connector/e", L)),
             "empty target"),
            ("link with data", tree(member("connector/l", L, data=b"x", link="VERSION")), "carries data"),
            ("1,000 nested directories", tree(nested(1000)), "more than 64 directories deep"),
            ("a name piece too long", tree(member("connector/" + "n" * 256, data=b"x")), "longer than 255 bytes"),
            ("a name too long for this system once unpacked",
             tree(member("connector/first", data=b"x"), member(TOO_LONG, data=b"x")),
             f"refusing the bundle 'b.tar.gz': member {shown(TOO_LONG)}: name too long for this system"),
            ("a link target too long for this system", tree(member("connector/l", L, link="x/" * 2048)),
             "refusing the bundle 'b.tar.gz': link 'connector/l': name or target too long for this system"),
            ("a name that is not UTF-8", tree(header(b"connector/\xff") + end()), "not UTF-8"),
            ("mtime not a number", tree(member("connector/x", data=b"x", records=[("mtime", "nan")])), "no date"),
            ("mtime too far", tree(member("connector/x", data=b"x", records=[("mtime", "1" + "0" * 30)])), "no date"),
            ("mtime too far back", tree(member("connector/x", data=b"x", records=[("mtime", "-" + "9" * 12)])),
             "no date"),
            ("not a ustar header", tree(header(b"connector/x", magic=b"ustar  \0")), "not a POSIX ustar header"),
            ("data after the end", tree() + end() + b"\1", "follows the end of the archive"),
            ("empty", b"", "holds no 'connector' tree"),
        ]
        for label, body, reason in cases:
            with self.subTest(label):
                if not body.endswith(end()):
                    body += end()
                self.assert_refused(gz(body), reason)

    def test_what_is_no_whole_archive_is_refused_in_one_line(self):
        good = gz(tree(member("connector/big", data=os.urandom(200_000))) + end())
        cases = [
            ("not an archive", b"not a tar archive" * 100, "not a gzip-compressed tar archive", False),
            ("empty file", b"", "not a gzip-compressed tar archive", False),
            ("a plain tar archive", tree() + end(), "not a gzip-compressed tar archive", False),
            ("bzip2", bz2.compress(tree() + end()), "not a gzip-compressed tar archive", False),
            ("truncated", good[: len(good) // 2], "the gzip stream ends early", True),
            ("gzip damaged", good[:1000] + bytes(b ^ 0xFF for b in good[1000:1100]) + good[1100:], "gzip", True),
            ("bytes after the gzip stream", good + b"trailing", "bytes follow the gzip stream", False),
            ("refused with megabytes still to come", gz(tree(member("/connector/x", data=b"x"),
                                                             member("connector/big", data=os.urandom(3_000_000)))
                                                        + end()), "unsafe path", False),
            ("a second gzip stream", good + gz(b"x"), "bytes follow the gzip stream", False),
            ("ends inside a member", gz(tree(member("connector/x", data=b"x" * 5000))[:-2048]), "ends inside", True),
            ("no end-of-archive block", gz(tree()), "ends inside", True),
            ("ends after a PAX header", gz(tree(pax([("path", "connector/x")])) + end()), "after a PAX header", True),
            ("wrong checksum", gz(tree(header(b"connector/x", checksum=1)) + end()), "checksum", True),
            ("time not octal", gz(tree(header(b"connector/x", mtime=b"12345678x")) + end()), "not octal", True),
            ("PAX length wrong", gz(tree(header(b"././@PaxHeader", b"x", 12) + padded(b"99 path=x/y\n"),
                                         member("connector/x")) + end()), "PAX header is malformed", True),
        ]
        for label, data, reason, damaged in cases:
            with self.subTest(label):
                self.assert_refused(data, reason, damaged=damaged)

    def test_each_limit_is_a_field_of_the_value_passed_in(self):
        small = Limits(unpacked_bytes=64 * 1024, members=8, header_bytes=1024, name_bytes=64, depth=3, link_hops=3,
                       names_bytes=1024)
        kib = b"k" * 20 * 1024
        cases = [
            ("members", tree(*(member(f"connector/{i}") for i in range(7))), "more than 8 members"),
            ("directories a name implies count", tree(member("connector/a/b/x"), member("connector/e/f/y"),
                                                      member("connector/g/z")), "more than 8 members"),
            ("unpacked size", tree(member("connector/a", data=kib * 2), member("connector/b", data=kib * 2)),
             "more than 64 KiB"),
            # Hard links count at their file's size: four names of a 20 KiB file are 80 KiB.
            ("hard links round the size", tree(member("connector/a", data=kib),
                                               *(member(f"connector/h{i}", H, link="connector/a") for i in range(3))),
             "more than 64 KiB"),
            ("header record", tree(member("connector/x", records=[("path", "connector/" + "p" * 1100)])),
             "bytes (at most 1 KiB)"),
            ("name", tree(member("connector/" + "n" * 60)), "name too long"),
            ("link target", tree(member("connector/l", L, link="a/" * 40)), "target that is too long"),
            ("depth", tree(member("connector/a/b/c/d", D)), "more than 3 directories deep"),
            ("link hops", tree(link_chain(4)), "more than 3 links"),

        ]
        for label, body, reason in cases:
            with self.subTest(label):
                self.assert_refused(gz(body + end()), reason, small)
        # Names and link targets together, as the reader holds them.
        held = tree(*(member(f"connector/{'n' * 200}{i}") for i in range(5)), member("connector/l", L, link="x" * 200))
        self.assert_refused(gz(held + end()), "its names and links come to more than 1 KiB", Limits(names_bytes=1024))
        # Just within each of them.
        within = tree(member("connector/a", data=kib), member("connector/h", H, link="connector/a"), link_chain(3))
        self.assertIsNone(self.unpack_bytes(gz(within + end()), small)[1])
        self.assertIsNone(self.unpack_bytes(gz(tree(member("connector/a/b/c", D)) + end()), small)[1])


class UnpackTest(UnpackCase):
    def test_tree_with_links_inside_unpacks_with_plain_modes(self):
        long_name = "connector/" + "/".join(["ünïcode-" + "x" * 50] * 3) + "/data.txt"
        dest, message = self.unpack_bytes(gz(tree(
            member("connector/core", D, mode=0o777),
            member("connector/core/tool.py", data=b"print(1)\n", mode=0o4777, records=[("mtime", f"{MTIME}.25")]),
            member("connector/core/same.py", H, link="./connector/core/tool.py"),
            # A hard link to a hard link is one more name of the same file.
            member("connector/core/again.py", H, link="connector/core/same.py"),
            member("connector/alias", L, link="core/tool.py"),
            member("connector/coredir", L, link="core"),
            member("connector/through", L, link="coredir/../coredir/tool.py"),
            member("./connector/data.txt", data=b"d"),
            member(long_name, data=b"long"),
            header(b"data.py", size=2, prefix=b"connector/pre/fixed") + padded(b"ok"),
            member("connector/implied/below/x.py", data=b"x"),
            member("connector/implied", D),
        ) + end()))
        self.assertIsNone(message)
        top = os.path.join(dest, "connector")
        self.assertEqual(sorted(os.listdir(top)), ["VERSION", "alias", "core", "coredir", "data.txt", "implied", "pre",
                                                   "through", "ünïcode-" + "x" * 50])
        with open(os.path.join(top, "through"), "rb") as f:
            self.assertEqual(f.read(), b"print(1)\n")
        self.assertEqual(os.readlink(os.path.join(top, "alias")), "core/tool.py")
        tool = os.stat(os.path.join(top, "core", "tool.py"))
        self.assertEqual(stat.S_IMODE(tool.st_mode), 0o755)
        self.assertEqual(tool.st_mtime_ns, MTIME * 10 ** 9 + 250_000_000)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(top, "core")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(top, "data.txt")).st_mode), 0o644)
        for name in ("same.py", "again.py"):
            self.assertTrue(os.path.samefile(os.path.join(top, "core", name), os.path.join(top, "core", "tool.py")))
        with open(os.path.join(dest, *long_name.split("/")), "rb") as f:
            self.assertEqual(f.read(), b"long")
        with open(os.path.join(top, "pre", "fixed", "data.py"), "rb") as f:
            self.assertEqual(f.read(), b"ok")
        self.assertTrue(os.path.isfile(os.path.join(top, "implied", "below", "x.py")))

    def test_long_chains_and_deep_trees_within_the_limits(self):
        # Hard links each to the one before, links as many as the system
        # follows, directories as deep as allowed.
        chain = b"".join(member(f"connector/h{i}", H, link=f"connector/h{i - 1}" if i else "connector/VERSION")
                         for i in range(2000))
        dest, message = self.unpack_bytes(gz(tree(chain, link_chain(40), nested(64)) + end()))
        self.assertIsNone(message)
        top = os.path.join(dest, "connector")
        self.assertTrue(os.path.samefile(os.path.join(top, "h1999"), os.path.join(top, "VERSION")))
        with open(os.path.join(top, "l0"), "rb") as f:  # the system follows all 40
            self.assertEqual(f.read(), b"1.1.0\n")
        self.assertTrue(os.path.isdir(os.path.join(top, *["d"] * 64)))

    def test_the_publishers_bundle_unpacks_to_the_same_tree(self):
        source = self.copy_tree(os.path.join(self.root, "src", "connector"), "1.1.0")
        self.write(os.path.join(source, "ünïcode", "x" * 120 + ".py"), "long and not ASCII\n")
        os.symlink("../core/bundle.py", os.path.join(source, "ünïcode", "alias"))
        os.link(os.path.join(source, "VERSION"), os.path.join(source, "VERSION.copy"))
        os.chmod(os.path.join(source, "__main__.py"), 0o755)
        for dirpath, dirnames, filenames in os.walk(source):
            for name in dirnames + filenames:
                os.utime(os.path.join(dirpath, name), ns=(MTIME * 10 ** 9 + 5 * 10 ** 8,) * 2, follow_symlinks=False)
        manifest = make_bundle.publish(source, os.path.join(self.root, "hub"))
        dest = os.path.join(self.root, "dest")
        os.mkdir(dest)
        unpack(os.path.join(self.root, "hub", manifest["bundle"]), dest)

        def listing(top):
            out = {}
            for dirpath, dirnames, filenames in os.walk(top):
                dirnames[:] = [d for d in dirnames if d != "__pycache__"]
                for name in dirnames + filenames:
                    path = os.path.join(dirpath, name)
                    st = os.lstat(path)
                    rel = os.path.relpath(path, top)
                    if stat.S_ISLNK(st.st_mode):
                        out[rel] = ("link", os.readlink(path))
                    elif stat.S_ISDIR(st.st_mode):
                        out[rel] = ("dir",)
                    else:
                        with open(path, "rb") as f:
                            out[rel] = ("file", f.read(), st.st_mode & 0o111 != 0, st.st_mtime_ns)
            return out

        self.assertEqual(listing(os.path.join(dest, "connector")), listing(source))


class UpdateTest(HubCase):
    def publish_bytes(self, version, data):
        os.makedirs(self.hub, exist_ok=True)
        with open(os.path.join(self.hub, "b.tar.gz"), "wb") as f:
            f.write(data)
        self.write_manifest({"version": version, "sha256": hashlib.sha256(data).hexdigest(), "bundle": "b.tar.gz"})

    def test_no_bundle_stops_later_updates(self):
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        # What an earlier updater left of such a bundle: deep, with a sealed directory in it.
        deep = os.path.join(self.loose, ".unpack-earlier")
        os.makedirs(deep)
        for _ in range(1000):
            deep = os.path.join(deep, "d")
            os.mkdir(deep)
        os.chmod(os.path.dirname(deep), 0o555)
        cases = [
            ("1,000 nested directories", gz(tree(nested(1000)) + end()), "more than 64 directories deep"),
            ("not an archive", b"<html>not found</html>", "not a gzip-compressed tar archive"),
            ("sparse size not a number", gz(tree(member("connector/x", records=[("GNU.sparse.realsize", "x")]))
                                            + end()), "GNU.sparse.realsize"),
        ]
        for label, data, reason in cases:
            with self.subTest(label):
                self.publish_bytes("1.1.0", data)
                self.lines.clear()
                result = self.apply()
                self.assertFalse(result.ok)
                self.assertEqual(self.lines[-1], "update failed: " + result.message)
                self.assertTrue(result.message.startswith("refusing the bundle 'b.tar.gz': "), result.message)
                self.assertIn(reason, result.message)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])
        for version in ("1.1.0", "1.2.0"):
            self.publish(version)
            self.assertTrue(self.apply().ok, self.lines)
            self.assertEqual(versions.read_version(self.user_tree), version)

    @unittest.skipIf(os.name == "nt" or os.geteuid() != 0, "mounts a small file system: needs root")
    def test_a_disk_that_fills_leaves_nothing_behind(self):
        # In a mount namespace of its own, a 2 MiB file system as the home.
        # A bundle of 3 MiB that packs small fills it while unpacking; one
        # that does not pack fills it while it is stored; either twice, then
        # a small one installs. Neither depends on the size of the tree.
        hubs = {}
        # Hubs under one root, so each its own serial: a second manifest at a serial believed is refused.
        for serial, (name, version, content) in enumerate((("unpack", "1.1.0", lambda: "0" * (3 << 20)),
                                                           ("store", "1.1.5", lambda: os.urandom(3 << 20).hex()),
                                                           ("small", "1.2.0", None)), 1):
            self.hub = hubs[name] = os.path.join(self.root, "hub-" + name)
            self.publish(version, content and (lambda tree, c=content: self.write(os.path.join(tree, "big.txt"), c())),
                         serial=serial)
        script = f"""if True:
            import json, os, shutil, subprocess, sys
            from connector.core import updater, versions
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", {self.home!r}], check=True)
            shutil.copytree({support.CODE_TREE!r}, {self.user_tree!r}, ignore=shutil.ignore_patterns("__pycache__"))
            with open(os.path.join({self.user_tree!r}, "VERSION"), "w") as f:
                f.write("1.0.5\\n")
            out = []
            for hub in {[hubs["unpack"], hubs["unpack"], hubs["store"], hubs["store"], hubs["small"]]!r}:
                result = updater.apply_update(lambda line: None, hub=hub)
                out.append([result.ok, result.message, sorted(os.listdir({self.loose!r})),
                            versions.read_version({self.user_tree!r})])
            print(json.dumps(out))
        """
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", support.PYTHON, "-S", "-c",
                               script], env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        results = json.loads(done.stdout)
        left = ["connector", "connector.lock", "last-check.json", "trust"]
        for result, prefix in zip(results, 2 * ["cannot unpack the bundle 'connector-1.1.0.tar.gz': "]
                                  + 2 * ["cannot store the bundle 'connector-1.1.5.tar.gz': "]):
            with self.subTest(prefix=prefix):
                self.assertEqual(result[0], False)
                self.assertTrue(result[1].startswith(prefix), result[1])
                self.assertIn("No space left on device", result[1])
                self.assertEqual(result[2:], [left, "1.0.5"])
        self.assertEqual(results[-1], [True, "installed 1.2.0", left, "1.2.0"])

    def test_a_version_that_is_no_line_of_text_is_refused(self):
        self.copy_tree(self.user_tree, "1.0.5")
        before = self.snapshot()
        for version in ("1.1.0\0\0\0", "1.1.0\nline two"):
            with self.subTest(version=version):
                manifest = self.publish("1.1.0")
                self.write_manifest({**{k: manifest[k] for k in ("sha256", "bundle", "size")}, "version": version})
                result = self.apply()
                self.assertFalse(result.ok)
                self.assertEqual(result.message, f"hub {self.hub} manifest needs the texts version, sha256 and bundle")
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
