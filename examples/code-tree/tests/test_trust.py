"""Signed hub metadata: what the updater believes, and what it refuses with
the per-user tree left as it was."""

import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import hub_keys
import make_bundle
from connector.core import trust, versions
from support import PYTHON
from test_updater import HubCase


def days(n):
    return make_bundle.expiry(n) if n >= 0 else trust.format_time(
        datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=n))


class SignedHubTest(HubCase):
    def setUp(self):
        super().setUp()
        self.copy_tree(self.user_tree, "1.0.5")

    def hub_file(self, name, document):
        os.makedirs(self.hub, exist_ok=True)
        make_bundle.write_json(os.path.join(self.hub, name), document)

    def refused(self, reason):
        """An update that fails with one line naming the hub and `reason`, the tree as it was."""
        before, version = self.snapshot(), versions.read_version(self.user_tree)
        self.lines.clear()
        result = self.apply()
        self.assertFalse(result.ok, self.lines)
        self.assertEqual(self.lines[-1], "update failed: " + result.message)
        self.assertTrue(result.message.startswith(f"hub {self.hub}"), result.message)
        self.assertIn(reason, result.message)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(versions.read_version(self.user_tree), version)

    def test_refusals(self):
        def tampered():
            fields = self.publish("1.1.0")
            path = os.path.join(self.hub, "manifest.json")
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            document["signed"]["bundle"] = "other.tar.gz"  # the signature stays the old one's
            self.hub_file("manifest.json", document)
            return fields

        def two_of_two():
            hub_keys.write_root(os.path.join(self.prefix, "root.json"), hub_keys.root(
                manifest_keys=("manifest", "manifest2"), manifest_threshold=2))
            self.publish("1.1.0")

        def rotated(document):
            def make():
                self.hub_file("2.root.json", document)
                self.publish("1.1.0")
            return make

        cases = [
            ("bad signature", tampered, "manifest: bad signature by key"),
            ("key not in the root", lambda: self.write_manifest(self.publish("1.1.0"), keys=("stranger",)),
             f"which root 1 does not give the manifest role"),
            ("threshold not met", two_of_two, "threshold not met: 1 of the 2 signatures the manifest role needs"),
            ("expired manifest", lambda: self.publish("1.1.0", expires=days(-1)), "manifest: expired at"),
            ("unsigned manifest", lambda: make_bundle.write_manifest(self.hub, self.publish("1.1.0"), []),
             "is not signed metadata"),
            ("a root signed by its own keys alone", rotated(hub_keys.root(2, root_keys=("root2",))),
             "2.root.json: root 2 by root 1's keys: signed by key"),
            ("a root that skips a version", rotated(hub_keys.root(3, root_keys=("root2",), signers=("root", "root2"))),
             "2.root.json: holds root 3 where 2 is due"),
            ("a rotation not signed by the new keys", rotated(hub_keys.root(2, root_keys=("root2",), signers=("root",))),
             "root 2 by its own keys: signed by key"),
            ("an expired root", rotated(hub_keys.root(2, signers=("root",), expires=days(-1))),
             "root 2 expired at"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                for entry in os.listdir(self.hub) if os.path.isdir(self.hub) else ():
                    os.unlink(os.path.join(self.hub, entry))
                hub_keys.write_root(os.path.join(self.prefix, "root.json"))
                make()
                self.refused(reason)

    def test_a_serial_lower_than_the_last_seen_is_refused(self):
        self.publish("1.1.0", serial=5)
        self.assertTrue(self.apply().ok, self.lines)
        self.publish("1.2.0", serial=4)  # an older manifest, replayed or rolled back
        self.refused("manifest: serial 4 is lower than 5, the last seen")
        self.publish("1.2.0", serial=5)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")

    def test_a_rotation_chain_is_walked_one_version_at_a_time(self):
        # root 1 (key root) -> 2 (root2, new manifest key) -> 3 (root3 with a threshold of two).
        self.hub_file("2.root.json", hub_keys.root(2, root_keys=("root2",), manifest_keys=("manifest2",),
                                                   signers=("root", "root2")))
        self.hub_file("3.root.json", hub_keys.root(3, root_keys=("root2", "root3"), manifest_keys=("manifest2",),
                                                   signers=("root2", "root3"), root_threshold=2))
        tree = self.copy_tree(os.path.join(self.root, "publish", "1.1.0"), "1.1.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest2")])
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
        # The user now trusts root 3: a manifest signed by the first manifest key is refused.
        make_bundle.write_manifest(self.hub, {**self.publish("1.2.0"), "serial": 9}, [hub_keys.key("manifest")])
        self.refused("which root 3 does not give the manifest role")

    def test_new_manifest_keys_start_the_serial_again(self):
        # A stolen manifest key pushed the serial far ahead; rotating it away undoes that.
        self.publish("1.1.0", serial=1 << 40)
        self.assertTrue(self.apply().ok, self.lines)
        tree = self.copy_tree(os.path.join(self.root, "publish", "1.2.0"), "1.2.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest")], serial=2)
        self.refused(f"serial 2 is lower than {1 << 40}")
        self.hub_file("2.root.json", hub_keys.root(2, manifest_keys=("manifest2",)))
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest2")], serial=2)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")
        tree = self.copy_tree(os.path.join(self.root, "publish", "1.3.0"), "1.3.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest2")], serial=3)
        self.assertTrue(self.apply().ok, self.lines)
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest2")], serial=1)
        self.refused("serial 1 is lower than 3")

    def test_no_root_pinned_says_what_to_do_and_the_opt_out_is_said(self):
        os.unlink(os.path.join(self.prefix, "root.json"))
        self.publish("1.1.0")
        self.refused(f"no root of trust is pinned, so nothing the hub serves is believed; give this installation "
                     f"the hub's root, as root: tollvane-connector enroll {self.hub} --root ROOT.json")
        # The opt-out counts only in the installation's own file, never from the environment.
        os.environ["CONNECTOR_HUB_UNSIGNED"] = "1"
        self.addCleanup(os.environ.pop, "CONNECTOR_HUB_UNSIGNED")
        self.refused("no root of trust is pinned")
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB={self.hub}\nCONNECTOR_HUB_UNSIGNED=1\n")
        self.lines.clear()
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(self.lines[1], f"warning: hub {self.hub}: its manifest is taken unsigned, as "
                                        f"CONNECTOR_HUB_UNSIGNED in {self.prefix}/connector.env allows")

    def test_a_root_named_by_the_installation_file(self):
        os.unlink(os.path.join(self.prefix, "root.json"))
        named = hub_keys.write_root(os.path.join(self.root, "pinned-root.json"),
                                    hub_keys.root(manifest_keys=("manifest2",)))
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB={self.hub}\nCONNECTOR_HUB_ROOT={named}\n")
        self.publish("1.1.0")
        self.refused("which root 1 does not give the manifest role")
        tree = self.copy_tree(os.path.join(self.root, "publish", "1.2.0"), "1.2.0")
        make_bundle.publish(tree, self.hub, [hub_keys.key("manifest2")])
        self.assertTrue(self.apply().ok, self.lines)
        if os.name != "nt":
            os.chmod(named, 0o666)
            self.publish("1.3.0")
            result = self.apply()
            self.assertEqual(result.message, f"the root of trust {named}: others than its owner can write it "
                                             f"(mode 0666)")


class MakeBundleTest(HubCase):
    def test_root_and_publish_from_the_command_line(self):
        keys = hub_keys.key_paths()
        root_path = os.path.join(self.root, "made-root.json")
        done = subprocess.run([PYTHON, make_bundle.__file__, "root", root_path, "--root-key", keys["root"],
                               "--manifest-key", keys["manifest"], "--expires", "30"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(root_path, "rb") as f:
            root = trust.self_signed_root(f.read(), root_path)
        self.assertEqual(root.version, 1)
        tree = self.copy_tree(os.path.join(self.root, "publish", "2.0"), "2.0")
        for serial in (1, 2):
            done = subprocess.run([PYTHON, make_bundle.__file__, tree, self.hub, "--key", keys["manifest"]],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(json.loads(done.stdout)["serial"], serial)
        with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
            manifest = trust.verify_manifest(root, f.read(), "manifest", 2)
        self.assertEqual((manifest.version, manifest.serial), ("2.0", 2))


class SigningTest(unittest.TestCase):
    def test_signatures_agree_with_the_openssl_command(self):
        # The signatures are the standard scheme's: the openssl command's verify ours and ours theirs.
        from connector.core import signing
        top = tempfile.mkdtemp(prefix="connector-sign-")
        self.addCleanup(shutil.rmtree, top, True)
        path = hub_keys.key_paths()["root"]
        message = os.path.join(top, "message")
        with open(message, "wb") as f:
            f.write(b"the signed part\n")
        theirs = os.path.join(top, "theirs.sig")
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", path, "-in", message, "-out", theirs],
                       check=True, capture_output=True)
        with open(theirs, "rb") as f:
            signature = f.read()
        public = hub_keys.key("root").public
        self.assertTrue(signing.verify(public, signature, b"the signed part\n"))
        for name, (key, sig, text) in {
                "another message": (public, signature, b"the signed part.\n"),
                "a flipped bit": (public, bytes([signature[0] ^ 1]) + signature[1:], b"the signed part\n"),
                "another key": (hub_keys.key("manifest").public, signature, b"the signed part\n"),
                "a short signature": (public, signature[:-1], b"the signed part\n"),
                "a key of the wrong length": (public[:-1], signature, b"the signed part\n")}.items():
            with self.subTest(name):
                self.assertFalse(signing.verify(key, sig, text))
        ours = os.path.join(top, "ours.sig")
        with open(ours, "wb") as f:
            f.write(hub_keys.key("root").sign(b"the signed part\n"))
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-inkey", path, "-in", message,
                               "-sigfile", ours], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
