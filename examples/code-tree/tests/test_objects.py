"""Updates from the hub's objects: exactly the new tree from what the
installed one lacks, over a directory hub and nginx; a hostile store refused
in one line; a killed update resumed; the bundle when there are no objects."""

import contextlib
import gzip
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

import fuzz_bundle
import hub_keys
import make_bundle
from connector.core import object_client, object_index, objects, start_check, storage
from connector.core.updater_config import UpdaterConfig
from https_hub import HubServer, certificates
from nginx_hub import serve_hub
from support import PYTHON, wait_for
from test_updater import HubCase

# Every change through the objects, however much changed.
ALWAYS = UpdaterConfig(objects_share=2.0)


def listing(top):
    """{relative path: what it is} of a tree, its byte-code caches left out."""
    return fuzz_bundle.tree_listing(top, leave_out={"__pycache__"})


def base(tree):
    """What both versions hold besides the reference tree: data files and a link."""
    os.makedirs(os.path.join(tree, "data"), exist_ok=True)
    for name, text in (("notes.txt", "notes\n"), ("more.txt", "more\n")):
        with open(os.path.join(tree, "data", name), "w", encoding="utf-8") as f:
            f.write(text)
    os.symlink("notes.txt", os.path.join(tree, "data", "alias"))


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def relink(tree):
    os.unlink(os.path.join(tree, "data", "alias"))
    os.symlink("more.txt", os.path.join(tree, "data", "alias"))


def file_to_directory(tree):
    os.unlink(os.path.join(tree, "data", "more.txt"))
    os.mkdir(os.path.join(tree, "data", "more.txt"))
    append(os.path.join(tree, "data", "more.txt", "inner.txt"), "inner\n")


def everything(tree):
    for dirpath, _, filenames in os.walk(tree):
        for name in filenames:
            if name != "VERSION" and not os.path.islink(os.path.join(dirpath, name)):
                append(os.path.join(dirpath, name), "\n# changed\n" if name.endswith(".py") else "changed\n")


def change_would_show(path, scratch):
    """True once a change made now would move the file's change time, which
    a coarse clock moves once a tick: a probe in `scratch`, touched, is later."""
    probe = os.path.join(scratch, "probe")
    with open(probe, "w"):
        pass
    try:
        return wait_for(lambda: (os.utime(probe), os.stat(probe).st_ctime_ns)[1] > os.stat(path).st_ctime_ns, 5)
    finally:
        os.unlink(probe)


# name: (the change, object requests: the root, VERSION and what changed; None: not counted)
CHANGES = {
    "one file": (lambda t: append(os.path.join(t, "core", "errors.py"), "\n# changed\n"), 4),
    "an executable bit": (lambda t: os.chmod(os.path.join(t, "data", "notes.txt"), 0o755), 3),
    "a link target": (relink, 3),
    "a file becoming a directory": (file_to_directory, 5),
    "a rename": (lambda t: os.rename(os.path.join(t, "data", "more.txt"), os.path.join(t, "data", "most.txt")), 3),
    "a deletion": (lambda t: os.unlink(os.path.join(t, "data", "more.txt")), 3),
    "everything": (everything, None),
}


class ObjectsCase(HubCase):
    def setUp(self):
        super().setUp()
        self.config = ALWAYS

    def install_old(self):
        self.copy_tree(self.user_tree, "1.0.5")
        base(self.user_tree)

    def publish(self, version, edit=None, **kwargs):
        kwargs.setdefault("with_objects", True)
        return super().publish(version, edit, **kwargs)

    def published(self, version):
        return listing(os.path.join(self.root, "publish", version))


class ChangesTest(ObjectsCase):
    """From a directory hub; NginxChangesTest counts the requests too."""
    requested = None  # () -> the paths the hub was asked for since forget()

    def test_each_change_installs_exactly_the_new_tree(self):
        requested = self.requested
        for name, (change, requests) in CHANGES.items():
            with self.subTest(name):
                shutil.rmtree(self.loose, ignore_errors=True)
                self.install_old()
                self.publish("1.1.0", lambda t: (base(t), change(t)))
                self.lines.clear()
                if requested:
                    self.server.forget()
                result = self.apply()
                self.assertTrue(result.ok, self.lines)
                self.assertTrue(any(line.startswith("fetching ") for line in self.lines), self.lines)
                self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
                if requested:
                    asked = requested()
                    self.assertFalse([uri for uri in asked if uri.endswith(".tar.gz")], asked)
                    if requests is not None:
                        self.assertEqual(len([uri for uri in asked if uri.startswith("/objects/")]), requests, asked)


class IndexTest(ObjectsCase):
    def test_an_installed_file_changed_in_place_is_hashed_again(self):
        self.install_old()
        self.publish("1.1.0", base)
        self.assertTrue(self.apply().ok, self.lines)
        # The same size and modification time: only its change time and content tell.
        path = os.path.join(self.user_tree, "data", "notes.txt")
        self.assertTrue(change_would_show(path, self.root))
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(b"N")
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.publish("1.2.0", base)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.2.0"))

    def test_hashes_that_cannot_be_kept_leave_the_installed_tree_installed(self):
        self.install_old()
        os.makedirs(os.path.join(self.loose, object_client.PLACE, "index.json", "in-the-way"))
        self.publish("1.1.0", base)
        result = self.apply()
        self.assertEqual((result.ok, result.message), (True, "installed 1.1.0"), self.lines)
        self.assertTrue(any(line.startswith("the installed tree's hashes are not kept (") for line in self.lines),
                        self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))


def regular_files(top):
    """{relative path: os.lstat} of a tree's files, its byte-code caches left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        for name in filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISREG(st.st_mode):
                out[os.path.relpath(os.path.join(dirpath, name), top)] = st
    return out


def _copy_mode(st):
    """The mode a copy of the file would be written with."""
    mask = os.umask(0)
    os.umask(mask)
    return (0o755 if st.st_mode & 0o111 else 0o644) & ~mask


class SharedFilesTest(ObjectsCase):
    """Unchanged files go into the new tree as links to the per-user tree's,
    where nothing else names them and a copy would have their mode: once
    the old tree is gone, every file of the new one is named once."""

    def install_old(self):
        super().install_old()
        for rel, st in regular_files(self.user_tree).items():
            os.chmod(os.path.join(self.user_tree, rel), _copy_mode(st))
        for name in ("pair-a.txt", "pair-b.txt"):  # one content, named twice
            self.write(os.path.join(self.user_tree, "data", name), "pair\n")

    def edit(self, tree):
        base(tree)
        for name in ("pair-a.txt", "pair-b.txt"):
            self.write(os.path.join(tree, "data", name), "pair\n")
        append(os.path.join(tree, "core", "errors.py"), "\n# changed\n")

    def test_unchanged_files_are_linked_where_nothing_else_shares_them(self):
        self.install_old()
        data = os.path.join(self.user_tree, "data")
        outside = os.path.join(self.root, "outside.txt")
        os.link(os.path.join(data, "notes.txt"), outside)
        os.chmod(os.path.join(data, "more.txt"), 0o400)
        before = {rel: st.st_ino for rel, st in regular_files(self.user_tree).items()}
        self.publish("1.1.0", self.edit)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertFalse([line for line in self.lines if line.endswith("fetching the bundle")], self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
        after = regular_files(self.user_tree)
        self.assertEqual({rel for rel, st in after.items() if st.st_nlink != 1}, set())
        self.assertEqual(os.stat(outside).st_nlink, 1)
        kept = {rel for rel, st in after.items() if before.get(rel) == st.st_ino}
        self.assertIn(os.path.join("core", "updater.py"), kept)
        self.assertFalse(kept & {os.path.join("data", "notes.txt"), os.path.join("data", "more.txt"),
                                 os.path.join("core", "errors.py")}, kept)
        self.assertEqual(stat.S_IMODE(after[os.path.join("data", "more.txt")].st_mode),
                         _copy_mode(after[os.path.join("data", "more.txt")]))
        # The index holds every file as it is now, the old tree gone: the next update hashes none again.
        tree, known = object_client.read_index(self.loose, 1 << 24)
        self.assertEqual(tree, os.fspath(self.user_tree))
        self.assertEqual({rel: entry[:4] for rel, entry in known.items()},
                         {rel.replace(os.sep, "/"): object_index.stamp(st) for rel, st in after.items()})

    def test_a_file_changed_while_it_is_shared_sends_the_bundle(self):
        target = os.path.join(self.user_tree, "core", "updater.py")
        outside = os.path.join(self.root, "outside.py")
        real_link, real_check = os.link, start_check.load_in_child

        # Each change made by another process of the user's at the worst moment.
        @contextlib.contextmanager
        def as_it_is_linked(change, after=False):
            done = []

            def link(src, dst, **kwargs):
                if not done and (src == target) != after and (not after or target in linked):
                    done.append(change())
                real_link(src, dst, **kwargs)
                linked.add(src)
            linked = set()
            with mock.patch("os.link", link):
                yield

        def while_checked(change):
            return mock.patch.object(start_check, "load_in_child", lambda *a: (change(), real_check(*a))[1])

        def in_place_times_put_back(at, data):
            def change():
                self.assertTrue(change_would_show(target, self.root))
                st = os.stat(target)
                with open(target, "r+b") as f:
                    f.seek(at, os.SEEK_SET if at >= 0 else os.SEEK_END)
                    f.write(data)
                os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
            return change
        rows = {
            "made world-writable as it is linked": as_it_is_linked(lambda: os.chmod(target, 0o666)),
            "given another name as it is linked": as_it_is_linked(lambda: real_link(target, outside)),
            "written to as the files after it are linked": as_it_is_linked(lambda: append(target, "# more\n"),
                                                                           after=True),
            "written to in place while the new tree is checked, its times put back":
                while_checked(in_place_times_put_back(-1, b" ")),
            # Its start check fails, which is not the release's to be remembered for.
            "broken in place while the new tree is checked": while_checked(in_place_times_put_back(0, b"(")),
        }
        self.publish("1.1.0", self.edit)
        for name, moment in rows.items():
            with self.subTest(name):
                shutil.rmtree(self.loose, ignore_errors=True)
                if os.path.lexists(outside):
                    os.unlink(outside)
                self.install_old()
                self.lines.clear()
                with moment:
                    self.assertTrue(self.apply().ok, self.lines)
                self.assertTrue([line for line in self.lines if line.endswith(
                    f"{target} changed while the update read it: fetching the bundle")], self.lines)
                self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
                after = regular_files(self.user_tree)
                self.assertEqual({rel for rel, st in after.items()
                                  if st.st_nlink != 1 or stat.S_IMODE(st.st_mode) != _copy_mode(st)}, set())
                # The index vouches for no content a file does not hold.
                _, known = object_client.read_index(self.loose, 1 << 24)
                for rel, entry in known.items():
                    path = os.path.join(self.user_tree, rel)
                    if os.path.exists(path) and object_index.stamp(os.lstat(path)) == entry[:4]:
                        with open(path, "rb") as f:
                            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), entry[4], rel)

    def test_a_file_system_that_numbers_each_name_apart_gets_copies(self):
        # As some FUSE file systems link: the new name has an inode number of its own.
        self.install_old()
        before = {rel: st.st_ino for rel, st in regular_files(self.user_tree).items()}
        self.publish("1.1.0", self.edit)
        with mock.patch("os.link", lambda src, dst, **kwargs: shutil.copy2(src, dst)):
            self.assertTrue(self.apply().ok, self.lines)
        self.assertFalse([line for line in self.lines if line.endswith("fetching the bundle")], self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
        after = regular_files(self.user_tree)
        self.assertEqual({rel for rel, st in after.items() if st.st_nlink != 1 or before.get(rel) == st.st_ino}, set())

    def test_a_file_written_to_as_the_tree_is_swapped_in_is_hashed_again(self):
        self.install_old()
        self.publish("1.1.0", self.edit)
        fetched = os.path.join(self.user_tree, "core", "errors.py")
        real_swap = storage.swap_in

        def swap_in(platform, tree):
            real_swap(platform, tree)
            st = os.stat(fetched)
            with open(fetched, "r+b") as f:
                f.write(b"(")
            os.utime(fetched, ns=(st.st_atime_ns, st.st_mtime_ns))
        with mock.patch.object(storage, "swap_in", swap_in):
            self.assertTrue(self.apply().ok, self.lines)
        _, known = object_client.read_index(self.loose, 1 << 24)
        self.assertNotIn("core/errors.py", known)
        self.assertIn("core/updater.py", known)

    def test_a_tree_that_does_not_start_leaves_the_old_one_as_it_was(self):
        self.install_old()
        before = {rel: (st.st_ino, st.st_mode, st.st_nlink, st.st_mtime_ns)
                  for rel, st in regular_files(self.user_tree).items()}
        old = listing(self.user_tree)
        self.publish("1.1.0", lambda t: (self.edit(t), self.write(os.path.join(t, "core", "updater.py"),
                                                                  "import nothing_of_the_kind\n")))
        result = self.apply()
        self.assertFalse(result.ok, self.lines)
        self.assertIn("1.1.0 does not start", result.message)
        self.assertEqual(listing(self.user_tree), old)
        self.assertEqual({rel: (st.st_ino, st.st_mode, st.st_nlink, st.st_mtime_ns)
                          for rel, st in regular_files(self.user_tree).items()}, before)
        self.publish("1.2.0", self.edit)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.2.0"))

    def test_the_installations_tree_is_copied_never_linked(self):
        self.publish("1.1.0", base)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertFalse([line for line in self.lines if line.endswith("fetching the bundle")], self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
        theirs = regular_files(self.bootstrap)
        self.assertEqual({st.st_ino for st in regular_files(self.user_tree).values()}
                         & {st.st_ino for st in theirs.values()}, set())
        self.assertEqual({rel for rel, st in theirs.items() if st.st_nlink != 1}, set())


class NginxChangesTest(ChangesTest):
    def setUp(self):
        super().setUp()
        self.server = serve_hub(self)

    def requested(self):
        return [e["uri"] for e in self.server.entries()]


def _put(hub, data, name=None):
    """Stores `data` as the object `name` (its own hash unless forged); returns the name."""
    name = name or objects.digest(data)
    path = os.path.join(hub, objects.path_of(name))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(gzip.compress(data, mtime=0))
    return name


def _directory(hub, entries):
    data = objects.encode_directory(entries)
    return objects.Entry("", objects.DIRECTORY, hash=_put(hub, data), size=len(data))


def _with_version(hub, *entries):
    version = b"1.1.0\n"
    return _directory(hub, [objects.Entry("VERSION", objects.FILE, False, _put(hub, version), len(version)),
                            *entries])


def forged_self(hub):
    name = "ab" * 32
    data = objects.encode_directory([objects.Entry("loop", objects.DIRECTORY, hash=name, size=100)])
    _put(hub, data, name)
    return objects.Entry("", objects.DIRECTORY, hash=name, size=len(data))


def many_entries(hub):
    # 10^6 entries, written as the canonical form would be, without a million objects.
    file = "f" * 64
    parts = [f'{{"exec":false,"hash":"{file}","kind":"file","name":"{i:07d}","size":1}}' for i in range(10 ** 6)]
    data = ("[" + ",".join(parts) + "]").encode()
    return objects.Entry("", objects.DIRECTORY, hash=_put(hub, data), size=len(data))


def too_many_members(hub):
    # Four directories of 30,000 entries each, each directory object below
    # the size read whole: the bound on members holds before any file is fetched.
    file = "f" * 64
    parts = [f'{{"exec":false,"hash":"{file}","kind":"file","name":"{i:05d}","size":1}}' for i in range(30000)]
    data = ("[" + ",".join(parts) + "]").encode()
    one = objects.Entry("", objects.DIRECTORY, hash=_put(hub, data), size=len(data))
    return _with_version(hub, *(objects.Entry(f"d{i}", objects.DIRECTORY, hash=one.hash, size=one.size)
                                for i in range(4)))


def too_deep(hub):
    inner = _directory(hub, [])
    for _ in range(65):
        inner.name = "d"
        inner = _directory(hub, [inner])
    inner.name = "deep"
    return _with_version(hub, inner)


def link_out(hub):
    return _with_version(hub, objects.Entry("x", objects.LINK, target="../../outside"))


def lying_size(hub):
    data = b"more than twenty bytes\n"
    return _with_version(hub, objects.Entry("f", objects.FILE, False, _put(hub, data), 20))


def never_ends(hub):
    entry = lying_size(hub)
    name = objects.digest(b"more than twenty bytes\n")
    with open(os.path.join(hub, objects.path_of(name)), "wb") as f:
        f.write(os.urandom(1 << 20))
    return entry


def not_its_name(hub):
    entry = _with_version(hub)
    path = os.path.join(hub, objects.path_of(entry.hash))
    with open(path, "rb") as f:
        data = gzip.decompress(f.read())
    with open(path, "wb") as f:
        f.write(gzip.compress(data.replace(b"VERSION", b"VERSIOM"), mtime=0))  # as long, and as well formed
    return entry


def missing(hub):
    entry = _with_version(hub)
    os.unlink(os.path.join(hub, objects.path_of(entry.hash)))
    return entry


# name: (the store's root, the line; True: the bundle installs instead)
HOSTILE = {
    "an object whose content does not match its name": (not_its_name, "its content does not match its name", True),
    "a directory object naming itself": (forged_self, "its content does not match its name", True),
    "an object missing": (missing, "the hub has no objects/", True),
    "10^6 entries": (many_entries, "a directory object of 129000001 bytes, more than 4 MiB", True),
    "more members than a tree may hold": (too_many_members, "the tree holds more than 100000 members", False),
    "depth past the limit": (too_deep, "lies more than 64 directories deep", False),
    "a link out of the tree": (link_out, "link 'connector/x' leads out of the tree", False),
    "a size that lies": (lying_size, "more than the 20 bytes its entry says", True),
    "an object that never ends": (never_ends, "longer than 43 bytes", True),
}


class HttpsAnswerTest(ObjectsCase):
    def test_a_content_length_past_any_bound_sends_the_bundle(self):
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        manifest = self.publish("1.1.0", base)

        def endless(request):
            request.send_response(200)
            request.send_header("Content-Length", "9" * 5000)  # more digits than int() reads
            request.end_headers()
        server.answers["/" + objects.path_of(manifest["objects"]["root"])] = endless
        self.write(os.path.join(self.prefix, "connector.env"),
                   f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={certificates().ca}\n")
        self.assertTrue(self.apply().ok, self.lines)
        self.assertTrue([line for line in self.lines if line.endswith("a bad Content-Length: fetching the bundle")],
                        self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))


class HostileStoreTest(ObjectsCase):
    def test_a_hostile_store_is_refused_in_one_line(self):
        for serial, (name, (make, reason, falls_back)) in enumerate(HOSTILE.items(), 1):
            with self.subTest(name):
                shutil.rmtree(self.loose, ignore_errors=True)
                shutil.rmtree(self.hub, ignore_errors=True)
                self.install_old()
                before = listing(self.user_tree)
                fields = self.publish("1.1.0", base, with_objects=False, serial=serial)
                root = make(self.hub)
                fields = {k: fields[k] for k in ("version", "sha256", "bundle", "size")}
                fields.update(objects.manifest_field(objects.Root(root.hash, root.size)))
                make_bundle.write_manifest(self.hub, fields, [hub_keys.key("manifest")], serial=serial)
                self.lines.clear()
                result = self.apply()
                said = [line for line in self.lines if reason in line]
                self.assertEqual(len(said), 1, self.lines)
                if falls_back:
                    self.assertTrue(said[0].endswith(": fetching the bundle"), said)
                    self.assertTrue(result.ok, self.lines)
                    self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
                else:
                    self.assertFalse(result.ok)
                    self.assertEqual(self.lines[-1], said[0])
                    self.assertTrue(said[0].startswith("update failed: refusing the objects of 1.1.0: "), said)
                    self.assertEqual(listing(self.user_tree), before)
                self.assertFalse([n for n in os.listdir(self.loose) if n.startswith(".unpack-")])


class UncheckedLoopTest(unittest.TestCase):
    def test_a_directory_naming_itself_ends_at_the_depth_bound_even_with_its_hash_unchecked(self):
        # Its hash cannot be its own: here the builder's hash checks are taken
        # out, and the walk must still end.
        client = fuzz_bundle.weakened(("        unpacker.finish()\n", ""), (
            "return data if len(data) == size and objects.digest(data) == name else None", "return data"),
            modules=fuzz_bundle.CLIENT)
        name, size = "ab" * 32, 0
        while True:  # the size the entry gives is its own object's
            data = objects.encode_directory([objects.Entry("loop", objects.DIRECTORY, hash=name, size=size)])
            if len(data) == size:
                break
            size = len(data)
        store = fuzz_bundle.Store()
        store.packed[objects.path_of(name)] = gzip.compress(data, mtime=0)
        work = tempfile.mkdtemp(prefix="objects-loop-")
        self.addCleanup(shutil.rmtree, work, True)
        os.mkdir(os.path.join(work, "stage"))
        cache = client.Cache(work)
        cache.sweep(1 << 20)
        with self.assertRaises(client.Refused) as caught:
            client.build(store, objects.Root(name, size), client.Local(), cache,
                         os.path.join(work, "stage"), UpdaterConfig())
        self.assertEqual(str(caught.exception), "connector/" + "/".join(["loop"] * 65) +
                         " lies more than 64 directories deep")
        self.assertEqual(os.listdir(os.path.join(work, "stage")), [])


class FallbackTest(ObjectsCase):
    def test_a_hub_without_objects_or_with_too_much_changed_sends_the_bundle(self):
        rows = {
            "no objects": (dict(with_objects=False), ALWAYS, "the hub has no objects of 1.1.0: fetching its bundle"),
            "more than the share": ({}, UpdaterConfig(objects_share=0.01), "of 1.1.0 changed: fetching the bundle"),
            # No fault of the tree's, which its bundle holds as well: never remembered as refused.
            "a directory larger than the updater reads whole": (
                {}, UpdaterConfig(objects_share=2.0, max_directory_bytes=64), "a directory object of "),
        }
        for name, (kwargs, config, line) in rows.items():
            with self.subTest(name):
                shutil.rmtree(self.loose, ignore_errors=True)
                self.install_old()
                self.publish("1.1.0", lambda t: (base(t), everything(t)), **kwargs)
                self.lines.clear()
                self.assertTrue(self.apply(config=config).ok, self.lines)
                self.assertTrue(any(line in said for said in self.lines), self.lines)
                self.assertIn("downloading connector-1.1.0.tar.gz (1.1.0)", self.lines)
                self.assertEqual(listing(self.user_tree), self.published("1.1.0"))


class DamageTest(ObjectsCase):
    def test_a_torn_object_in_the_cache_is_fetched_again(self):
        self.install_old()
        self.publish("1.1.0", lambda t: (base(t), append(os.path.join(t, "data", "notes.txt"), "more notes\n")))
        with open(os.path.join(self.root, "publish", "1.1.0", "data", "notes.txt"), "rb") as f:
            name = objects.digest(f.read())
        cache = os.path.join(self.loose, object_client.PLACE, "cache")
        os.makedirs(cache)
        with open(os.path.join(cache, name), "wb") as f:
            f.write(b"notes\nmore")  # a killed update's, cut short
        self.assertTrue(self.apply().ok, self.lines)
        self.assertFalse([line for line in self.lines if line.startswith("downloading ")], self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))

    def test_the_publisher_writes_a_torn_object_again(self):
        tree = os.path.join(self.root, "tree")
        self.copy_tree(tree, "1.1.0")
        hub = os.path.join(self.root, "store")
        root = make_bundle.write_objects(tree, hub)
        path = os.path.join(hub, objects.path_of(root.hash))
        with open(path, "r+b") as f:
            f.truncate(10)
        self.assertEqual(make_bundle.write_objects(tree, hub), root)
        with open(path, "rb") as f:
            self.assertEqual(objects.digest(gzip.decompress(f.read())), root.hash)


class KilledUpdateTest(ObjectsCase):
    def test_a_killed_update_is_resumed_without_fetching_again_what_it_had(self):
        server = serve_hub(self, rate="256k", rated="^/objects/", env="CONNECTOR_HUB_MIN_RATE=1000\n")
        # Enough that stays for the new files to be under the share the bundle is fetched at.
        kept = {f"kept{i}.bin": os.urandom(256 * 1024) for i in range(40)}
        new = {f"blob{i}.bin": os.urandom(256 * 1024) for i in range(8)}

        def large_files(tree, blobs):
            base(tree)
            for name, data in blobs.items():
                with open(os.path.join(tree, "data", name), "wb") as f:
                    f.write(data)
        self.copy_tree(self.user_tree, "1.0.5")
        large_files(self.user_tree, kept)
        before = listing(self.user_tree)
        self.publish("1.1.0", lambda tree: large_files(tree, {**kept, **new}))
        cache = os.path.join(self.loose, object_client.PLACE, "cache")
        proc = subprocess.Popen([PYTHON, "-S", "-c", "import sys\nfrom connector.core.updater import main\n"
                                 "sys.exit(main(['apply']))\n"], env=self.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Killed once a new file is in the cache, and before the last.
            self.assertTrue(wait_for(lambda: os.path.isdir(cache) and any(
                os.path.getsize(os.path.join(cache, n)) == 256 * 1024 for n in os.listdir(cache)
                if not n.startswith(".tmp-")), 60))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        had = {n for n in os.listdir(cache) if not n.startswith(".tmp-")}
        self.assertEqual(listing(self.user_tree), before)  # the old tree, whole
        server.forget()
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(listing(self.user_tree), self.published("1.1.0"))
        asked = {os.path.basename(e["uri"]).removesuffix(".gz") for e in server.entries()}
        self.assertFalse(had & asked, sorted(had & asked))
        self.assertTrue(asked, "the rest was fetched")


if __name__ == "__main__":
    unittest.main()
