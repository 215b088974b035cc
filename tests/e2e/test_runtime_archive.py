"""The optimised interpreter's build: which Debian version it is made for, when configuring refuses, and the
kept object a later build takes.

The installed packages' versions are read by dpkg-query; the cases hand it a
copy of the machine's dpkg database (DPKG_ADMINDIR) with versions changed,
as an update or a half-done upgrade would leave them.
"""

import hashlib
import os
import re
import shutil
import tempfile
import unittest

from harness import run

SOURCE_DIR = os.environ.get("CONNECTOR_SOURCE_DIR", "")
CMAKE = os.environ.get("CONNECTOR_CMAKE", "cmake")
TOOL = os.path.join(SOURCE_DIR, "tools", "build-runtime-archive")
STATUS = "/var/lib/dpkg/status"
PYTHON = "python3.11"


def with_version(status, package, version):
    """The status database's text with the package's Version field changed."""
    pattern = rf"(Package: {re.escape(package)}\n(?:[^\n]+\n)*?Version: )[^\n]+"
    changed, count = re.subn(pattern, lambda m: m.group(1) + version, status)
    assert count == 1, package
    return changed


@unittest.skipIf(not SOURCE_DIR, "runs the build's tool, from a CTest run")
@unittest.skipIf(not os.path.exists(STATUS), "no dpkg database here")
class Versions(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-archive-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        with open(STATUS, encoding="utf-8") as f:
            self.status = f.read()
        self.installed = run(["dpkg-query", "-W", "-f=${Version}", f"lib{PYTHON}-dev"]).stdout.decode()
        self.cache = os.path.join(self.root, "cache")

    def admindir(self, name, changes):
        """A dpkg database like the machine's, with {package: version} changed."""
        where = os.path.join(self.root, name)
        os.makedirs(os.path.join(where, "info"))
        os.makedirs(os.path.join(where, "updates"))
        status = self.status
        for package, version in changes.items():
            status = with_version(status, package, version)
        with open(os.path.join(where, "status"), "w", encoding="utf-8") as f:
            f.write(status)
        return {**os.environ, "DPKG_ADMINDIR": where}

    def key(self, env):
        done = run([TOOL, "check", "--cache", self.cache], env=env)
        key, kept = done.stdout.decode().splitlines()
        return key, kept

    def test_the_key_follows_the_debian_version_and_two_versions_are_refused(self):
        update = self.installed + "+security1"
        same_key, kept = self.key(self.admindir("same", {}))
        self.assertTrue(same_key.startswith(self.installed + "-"), same_key)
        self.assertEqual(kept, os.path.join(self.cache, same_key))
        # A security update of both packages: a new key, so the next build makes the new version's object.
        updated_key, _ = self.key(self.admindir("updated", {f"lib{PYTHON}-dev": update,
                                                            f"lib{PYTHON}-stdlib": update}))
        self.assertEqual(updated_key, update + same_key.removeprefix(self.installed))
        # Half an update: the standard library the shell carries would not be the interpreter's.
        half = self.admindir("half", {f"lib{PYTHON}-stdlib": update})
        refused = run([TOOL, "check", "--cache", self.cache], env=half, check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stdout, b"")
        self.assertEqual(refused.stderr.decode().count("\n"), 1, refused.stderr)
        self.assertIn(f"lib{PYTHON}-dev is {self.installed} but lib{PYTHON}-stdlib is {update}", refused.stderr.decode())
        # Configuring the optimised build stops there, before anything is built.
        configured = run([CMAKE, "-S", SOURCE_DIR, "-B", os.path.join(self.root, "build"), "-G", "Ninja",
                          "-DCONNECTOR_PYTHON_ARCHIVE=optimised", "-DCONNECTOR_BUILD_TESTS=OFF",
                          f"-DCONNECTOR_PYTHON_ARCHIVE_CACHE={self.cache}"], env=half, check=False)
        self.assertNotEqual(configured.returncode, 0)
        self.assertIn(f"lib{PYTHON}-stdlib is {update}", configured.stderr.decode())
        self.assertIn("CONNECTOR_PYTHON_ARCHIVE=debian-pic", configured.stderr.decode())
        self.assertFalse(os.path.exists(self.cache))

    def test_a_kept_object_is_taken_as_it_is(self):
        _, kept = self.key(os.environ)
        os.makedirs(kept)
        # Not an object a real build makes: taking it shows that nothing was built.
        content = b"kept by an earlier build\n"
        with open(os.path.join(kept, f"lib{PYTHON}-opt.o"), "wb") as f:
            f.write(content)
        with open(os.path.join(kept, "SHA256SUMS"), "w", encoding="utf-8") as f:
            f.write(f"{hashlib.sha256(content).hexdigest()}  lib{PYTHON}-opt.o\n")
        for out in ("first.o", "second.o"):
            with self.subTest(out):
                run([TOOL, "build", os.path.join(self.root, out), "--cache", self.cache])
                with open(os.path.join(self.root, out), "rb") as f:
                    self.assertEqual(f.read(), content)
        self.assertEqual(sorted(os.listdir(self.cache)), [os.path.basename(kept), os.path.basename(kept) + ".lock"])


if __name__ == "__main__":
    unittest.main()
