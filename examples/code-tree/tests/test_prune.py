"""The publisher's prune: a hub's objects that no kept tree reaches go, those
of the kept trees stay, and nothing goes while the current tree is broken."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import hub_keys
import make_bundle
from connector.core import objects
from support import PYTHON, wait_for


def write_tree(where, version, files):
    """A `connector` directory: VERSION, `files` ({path: text}) and a link."""
    shutil.rmtree(where, ignore_errors=True)
    for path, text in {**files, "VERSION": version + "\n"}.items():
        full = os.path.join(where, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    os.symlink("core/a.py", os.path.join(where, "alias"))
    return where


# Each release changes a file of the last, so that each has objects of its own
# and shares the rest.
RELEASES = [
    ("1.0", {"core/a.py": "a = 1\n", "core/b.py": "b = 1\n", "data/big.txt": "x" * 5000}),
    ("1.1", {"core/a.py": "a = 2\n", "core/b.py": "b = 1\n", "data/big.txt": "x" * 5000}),
    ("1.2", {"core/a.py": "a = 2\n", "core/b.py": "b = 3\n", "data/big.txt": "x" * 5000}),
    ("1.3", {"core/a.py": "a = 2\n", "core/b.py": "b = 3\n", "data/big.txt": "y" * 5000, "data/new/c.py": "c\n"}),
]


def stored(hub):
    """The paths of the files below the hub's objects directory."""
    top = os.path.join(hub, "objects")
    return {os.path.relpath(os.path.join(d, n), hub) for d, _, names in os.walk(top) for n in names}


class PruneTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-prune-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.hub = os.path.join(self.root, "hub")
        self.objects_of = {}  # version: the object files its tree alone makes

    def publish(self, version, files, with_objects=True):
        tree = write_tree(os.path.join(self.root, "trees", version, "connector"), version, files)
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")], with_objects=with_objects)
        alone = os.path.join(self.root, "alone", version)
        make_bundle.write_objects(tree, alone)
        self.objects_of[version] = stored(alone)

    def prune(self, *words):
        done = subprocess.run([PYTHON, make_bundle.__file__, "prune", self.hub, *words], capture_output=True,
                              text=True)
        return done.returncode, done.stdout, done.stderr

    def kept_of(self, *versions):
        return set().union(*(self.objects_of[v] for v in versions))

    def test_what_goes_and_what_stays(self):
        # (name, releases published (a version twice: renewed), prune's words,
        #  the versions whose objects must stay)
        cases = [
            ("the default keeps three trees", ["1.0", "1.1", "1.2", "1.3"], [], ["1.1", "1.2", "1.3"]),
            ("only the current tree", ["1.0", "1.1", "1.2", "1.3"], ["--keep", "1"], ["1.3"]),
            ("more kept than published", ["1.0", "1.1"], ["--keep", "5"], ["1.0", "1.1"]),
            ("a tree published again counts once", ["1.0", "1.1", "1.2", "1.2", "1.2"], ["--keep", "2"],
             ["1.1", "1.2"]),
        ]
        releases = dict(RELEASES)
        for name, published, words, kept in cases:
            with self.subTest(name):
                shutil.rmtree(self.hub, ignore_errors=True)
                for version in published:
                    self.publish(version, releases[version])
                before = stored(self.hub)
                self.assertEqual(before, self.kept_of(*published))
                # A dry run says what a run removes, and removes nothing.
                status, dry, errors = self.prune(*words, "--dry-run")
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual(stored(self.hub), before)
                status, out, errors = self.prune(*words)
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual(stored(self.hub), self.kept_of(*kept))
                gone = len(before - self.kept_of(*kept))
                self.assertIn(f"would remove {gone} objects", dry)
                self.assertIn(f"removed {gone} objects", out)
                # Nothing more goes the second time.
                self.assertIn("removed 0 objects", self.prune(*words)[1])

    def test_a_hub_without_objects(self):
        for version, files in RELEASES[:2]:
            self.publish(version, files, with_objects=False)
        before = sorted(os.listdir(self.hub))
        self.assertEqual(self.prune()[::2], (0, ""))
        self.assertEqual(sorted(os.listdir(self.hub)), before)
        # Once the current manifest names no objects, those of the earlier trees kept stay.
        shutil.rmtree(self.hub)
        for (version, files), with_objects in zip(RELEASES, (True, True, True, False)):
            self.publish(version, files, with_objects)
        self.assertEqual(self.prune("--keep", "2")[::2], (0, ""))
        self.assertEqual(stored(self.hub), self.kept_of("1.2"))

    def damage(self, version):
        """The path of the object of `version`'s VERSION file, which no other
        tree has, a bit of its content flipped."""
        path = objects.path_of(objects.digest(f"{version}\n".encode()))
        with open(os.path.join(self.hub, path), "wb") as f:
            f.write(objects.pack(f"{version}\n".encode().replace(b"1", b"0")))  # its length, not its bytes
        return path

    def test_damage(self):
        # (name, what is done to the hub of four releases: returns the path
        #  prune must name, status, whether anything may be removed)
        def old_object():
            return self.damage("1.2")

        def current_object():
            return self.damage("1.3")

        def current_missing():
            path = sorted(self.objects_of["1.3"] - self.kept_of("1.0", "1.1", "1.2"))[0]
            os.unlink(os.path.join(self.hub, path))
            return path

        def stray():
            path = os.path.join("objects", "ab", "left-by-a-publication.tmp")
            os.makedirs(os.path.join(self.hub, "objects", "ab"), exist_ok=True)
            with open(os.path.join(self.hub, path), "w") as f:
                f.write("half")
            return path

        # A damaged object stops every removal: what it reaches is not known.
        cases = [
            ("a damaged object of an earlier kept tree", old_object, 1, False),
            ("a damaged object of the current tree", current_object, 1, False),
            ("an object of the current tree missing", current_missing, 1, False),
            ("a file that is no object is left alone", stray, 0, True),
        ]
        for name, harm, status, removes in cases:
            with self.subTest(name):
                shutil.rmtree(self.hub, ignore_errors=True)
                for version, files in RELEASES:
                    self.publish(version, files)
                path = harm()
                before = stored(self.hub)
                got, out, errors = self.prune("--keep", "2")
                self.assertEqual(got, status, (out, errors))
                self.assertIn(path, errors.splitlines()[0])
                if "damaged" in name:
                    self.assertEqual(errors.splitlines()[0],
                                     f"make_bundle.py prune: {path}: damaged: its content does not match its name")
                if removes:
                    self.assertEqual(len(errors.splitlines()), 1, errors)
                    self.assertTrue(errors.endswith(", left alone\n"), errors)
                    self.assertEqual(stored(self.hub), self.kept_of("1.2", "1.3") | {path})
                else:
                    self.assertEqual(stored(self.hub), before)
                    self.assertEqual(out, "")
                    damaged = ("make_bundle.py prune: 1 object of the kept trees damaged (named above): nothing "
                               "removed; remove it and publish its tree again")
                    self.assertEqual(errors.splitlines()[-1], damaged if "damaged" in name else
                                     f"make_bundle.py prune: the current manifest's tree is incomplete: {path} "
                                     f"missing: nothing removed")

    def test_refusals(self):
        # (name, what is done to a hub of two releases, the line prune ends with)
        def no_manifest():
            os.unlink(os.path.join(self.hub, "manifest.json"))

        def bad_history():
            with open(os.path.join(self.hub, make_bundle.HISTORY, "1.json"), "w") as f:
                f.write("{")

        def later_form():
            # A later publisher's objects: which of them its tree needs is not known here.
            path = os.path.join(self.hub, "manifest.json")
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            document["signed"]["objects"]["format"] = 2
            with open(path, "w", encoding="utf-8") as f:
                json.dump(document, f)

        def linked_store():
            shared = os.path.join(self.root, "shared-objects")
            shutil.rmtree(shared, ignore_errors=True)
            os.rename(os.path.join(self.hub, "objects"), shared)
            os.symlink(shared, os.path.join(self.hub, "objects"))

        cases = [
            ("no manifest", no_manifest, f"make_bundle.py prune: {self.hub} has no manifest.json: nothing tells "
                                         f"which objects to keep\n"),
            ("an earlier manifest that cannot be read", bad_history,
             f"make_bundle.py prune: {os.path.join(self.hub, make_bundle.HISTORY, '1.json')}: not a manifest "
             f"(not JSON)\n"),
            ("nothing kept", lambda: None, "make_bundle.py: --keep must be 1 or more: the current manifest's tree "
                                           "is always kept\n"),
            ("objects in a form it does not read", later_form,
             "make_bundle.py prune: manifest.json names objects in a form this publisher does not read: nothing "
             "removed\n"),
            ("a store that is a link", linked_store,
             f"make_bundle.py prune: {os.path.join(self.hub, 'objects')} is a link: prune the store where it lies, "
             f"nothing removed\n"),
        ]
        for name, harm, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.hub, ignore_errors=True)
                for version, files in RELEASES[:2]:
                    self.publish(version, files)
                harm()
                before = stored(self.hub)
                self.assertEqual(self.prune(*(["--keep", "0"] if name == "nothing kept" else ["--keep", "2"])),
                                 (1, "", line))
                self.assertEqual(stored(self.hub), before)
        with self.assertRaises(make_bundle.PruneError):
            make_bundle.prune(self.hub, keep=0)

    def test_a_prune_waits_for_a_publication_under_way(self):
        for version, files in RELEASES[:2]:
            self.publish(version, files)
        import fcntl
        lock = os.open(os.path.join(self.hub, make_bundle.HISTORY, ".lock"), os.O_RDWR)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)  # as a publication holds it
        proc = subprocess.Popen([PYTHON, make_bundle.__file__, "prune", self.hub, "--keep", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)

        def waiting():
            # The kernel lists a process blocked on a lock with "->".
            with open("/proc/locks", encoding="ascii") as f:
                return any("->" in line and f" {proc.pid} " in line for line in f)
        self.assertTrue(wait_for(waiting, 30), "prune never waited for the lock")
        self.assertEqual(stored(self.hub), self.kept_of("1.0", "1.1"))
        fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, ""))
        self.assertEqual(stored(self.hub), self.kept_of("1.1"))


class PublisherFilesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-publish-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.hub = os.path.join(self.root, "hub")
        self.tree = write_tree(os.path.join(self.root, "tree", "connector"), "1.0", RELEASES[0][1])

    def test_a_tree_published_again_is_the_same_bundle_renamed_into_place(self):
        first = make_bundle.publish(self.tree, self.hub, [hub_keys.key("manifest")])
        bundle = os.path.join(self.hub, first["bundle"])
        inode = os.stat(bundle).st_ino
        again = make_bundle.publish(self.tree, self.hub, [hub_keys.key("manifest")])
        self.assertEqual((again["sha256"], again["size"]), (first["sha256"], first["size"]))
        self.assertNotEqual(os.stat(bundle).st_ino, inode, "written in place, under a download")

    def test_a_link_planted_in_the_hub_is_never_written_through(self):
        make_bundle.publish(self.tree, self.hub, [hub_keys.key("manifest")])
        victim = os.path.join(self.root, "victim")
        with open(victim, "w", encoding="utf-8") as f:
            f.write("mine\n")
        os.chmod(victim, 0o600)
        planted = [os.path.join(self.hub, make_bundle.HISTORY, ".2.json.tmp"),
                   os.path.join(self.hub, ".manifest.json.tmp"),
                   os.path.join(self.hub, ".connector-1.0.tar.gz.tmp")]
        for path in planted:
            os.symlink(victim, path)
        make_bundle.publish(self.tree, self.hub, [hub_keys.key("manifest")])
        with open(victim, encoding="utf-8") as f:
            self.assertEqual(f.read(), "mine\n")
        self.assertEqual(os.stat(victim).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.islink(os.path.join(self.hub, make_bundle.HISTORY, "2.json")))
        self.assertFalse([p for p in planted if os.path.lexists(p)])


if __name__ == "__main__":
    unittest.main()
