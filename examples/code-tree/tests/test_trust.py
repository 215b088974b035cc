"""Signed hub metadata: what the updater believes, and what it refuses with
the per-user tree left as it was."""

import base64
import datetime
import hashlib
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import hub_keys
import make_bundle
from connector.core import hub_format, signing, trust, versions
from support import CODE_TREE, PYTHON
from test_updater import HubCase

ORDER = 2 ** 252 + 27742317777372353535851937790883648493  # of the base point
IDENTITY = b"\x01" + bytes(31)
ZERO_KEY = bytes(32)  # (sqrt(-1), 0): a point of order 4
# Public keys no root may name: the eight points of small order, then
# encodings that are not canonical (y >= p, or a sign on x = 0) or no point.
WEAK_KEYS = [
    ("identity", IDENTITY.hex()),
    ("order 2", "ec" + "ff" * 30 + "7f"),
    ("order 4, all zero", ZERO_KEY.hex()),
    ("order 4, negated", "00" * 31 + "80"),
    ("order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    ("order 8, negated", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
    ("order 8, another", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    ("order 8, another negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
    ("identity with a sign on x = 0", "01" + "00" * 30 + "80"),
    ("order 2 with a sign on x = 0", "ec" + "ff" * 31),
    ("y = p + 1, the identity", "ee" + "ff" * 30 + "7f"),
    ("y = p, of order 4", "ed" + "ff" * 30 + "7f"),
    ("y = p with a sign", "ed" + "ff" * 31),
    ("y = 2^255 - 1", "ff" * 31 + "7f"),
    ("no point of the curve", "02" + "00" * 31),
]


def days(n):
    return make_bundle.expiry(n) if n >= 0 else trust.format_time(
        datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=n))


def forged(message_for):
    """(message, signature) made without any private key for ZERO_KEY:
    R = identity and S = 0 satisfy the cofactorless check whenever 4
    divides H(R || A || M) mod the order, so messages are tried until one does."""
    for n in itertools.count(1):
        message = message_for(n)
        k = int.from_bytes(hashlib.sha512(IDENTITY + ZERO_KEY + message).digest(), "little") % ORDER
        if k % 4 == 0:
            return message, IDENTITY + bytes(32)


def forged_manifest(fields):
    """A manifest that verifies under ZERO_KEY as a manifest key."""
    def signed(serial):
        return {**fields, "type": "manifest", "serial": serial, "expires": days(7)}
    message, signature = forged(lambda n: trust.canonical(signed(n)))
    return {"signed": json.loads(message), "signatures": [{"keyid": trust.key_id(ZERO_KEY), "sig": signature.hex()}]}


class SignedHubTest(HubCase):
    def setUp(self):
        super().setUp()
        self.copy_tree(self.user_tree, "1.0.5")

    def hub_file(self, name, document):
        os.makedirs(self.hub, exist_ok=True)
        make_bundle.write_json(os.path.join(self.hub, name), document)

    def trust_state(self):
        top = os.path.join(self.loose, "trust")
        out = {}
        for name in os.listdir(top) if os.path.isdir(top) else ():
            with open(os.path.join(top, name), "rb") as f:
                out[name] = f.read()
        return out

    def refused(self, reason):
        """An update that fails with one line naming the hub and `reason`,
        the tree and what the user trusts as they were."""
        before, version, trusted = self.snapshot(), versions.read_version(self.user_tree), self.trust_state()
        self.lines.clear()
        result = self.apply()
        self.assertFalse(result.ok, self.lines)
        self.assertEqual(self.lines[-1], "update failed: " + result.message)
        self.assertTrue(result.message.startswith(f"hub {self.hub}"), result.message)
        self.assertIn(reason, result.message)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(versions.read_version(self.user_tree), version)
        self.assertEqual(self.trust_state(), trusted)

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

        def second_at_serial():
            self.publish("1.0.5", serial=5)
            self.assertEqual(self.apply().message, "up to date", self.lines)
            self.publish("1.1.0", serial=5)

        def small_order_manifest_key():
            self.hub_file("2.root.json", make_bundle.make_root([hub_keys.key("root").public], [ZERO_KEY],
                                                               [hub_keys.key("root")], 2))
            self.hub_file("manifest.json", forged_manifest(self.publish("1.1.0")))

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
            ("a second manifest at the serial believed", second_at_serial,
             "manifest: a second manifest at serial 5: it offers '1.1.0', where the one believed at that serial "
             "offered '1.0.5'"),
            ("a rotation to a manifest key of small order", small_order_manifest_key,
             f"2.root.json: key {trust.key_id(ZERO_KEY)[:16]} is refused: its public key is a point of small "
             f"order, for which anyone can sign"),
            ("a lone surrogate in a field of its own",
             lambda: self.write_manifest({**self.publish("1.1.0"), "note": "\ud800"}),
             "manifest is not JSON: a lone surrogate in the text '\\ud800'"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                for entry in os.listdir(self.hub) if os.path.isdir(self.hub) else ():
                    path = os.path.join(self.hub, entry)
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)  # the manifests kept too
                shutil.rmtree(os.path.join(self.loose, "trust"), ignore_errors=True)
                hub_keys.write_root(os.path.join(self.prefix, "root.json"))
                make()
                self.refused(reason)

    def test_a_serial_lower_than_the_last_seen_is_refused(self):
        self.publish("1.1.0", serial=5)
        self.assertTrue(self.apply().ok, self.lines)
        with open(os.path.join(self.hub, "manifest.json"), encoding="utf-8") as f:
            believed = json.load(f)
        self.publish("1.2.0", serial=4)  # an older manifest, replayed or rolled back
        self.refused("manifest: serial 4 is lower than 5, the last seen")
        # The manifest believed, signed once more by a key of no role: the same signed part, taken.
        believed["signatures"] += make_bundle.sign(believed["signed"], [hub_keys.key("stranger")])["signatures"]
        self.hub_file("manifest.json", believed)
        self.assertEqual(self.apply().message, "up to date", self.lines)
        self.publish("1.2.0", serial=6)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")

    def test_a_state_from_before_learns_the_manifest_believed_at_its_serial(self):
        self.publish("1.1.0", serial=5)
        self.assertTrue(self.apply().ok, self.lines)
        (path,) = [os.path.join(self.loose, "trust", n) for n in self.trust_state() if not n.endswith(".manifest.json")]
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        del record["believed"]  # as an earlier tree wrote it: which manifest is not known
        with open(path, "w", encoding="utf-8") as f:
            json.dump(record, f)
        self.publish("1.2.0", serial=5)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.2.0")
        self.publish("1.3.0", serial=5)
        self.refused("a second manifest at serial 5: it offers '1.3.0', where the one believed at that serial "
                     "offered '1.2.0'")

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


# Run in a child: an audit hook cannot be taken off again. Trust is imported
# alone, then every decision of an update is made with any file, socket or
# process the hook sees refused and the standard streams caught.
_DECISIONS = r"""
import io, json, sys
sys.path.insert(0, sys.argv[1])
from connector.core import trust
loaded = sorted(m for m in sys.modules if m.startswith("connector"))
from connector.core.hub import Copy, Validators
from connector.core import signing
signing._libcrypto()  # loading the system's library is no decision's I/O
docs = json.load(sys.stdin)
own = tuple(p for p in sys.path[1:] if p)

def hook(event, args):
    if event == "open" and isinstance(args[0], str) and args[0].startswith(own):
        return  # the import system reading the run time's own modules
    if event in ("open", "ctypes.dlopen", "subprocess.Popen", "os.system", "os.posix_spawn") or event.startswith(
            ("os.", "shutil.", "socket.")):
        raise RuntimeError(f"I/O in a decision: {event} {args[:1]}")
sys.addaudithook(hook)
streams = sys.stdout, sys.stderr
sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
try:
    def refusal(decide):
        try:
            decide()
        except trust.TrustError as e:
            return str(e)
        return None

    bytes_of = {name: text.encode() for name, text in docs.items()}
    pinned = trust.self_signed_root(bytes_of["root"], "root.json")
    state = trust.State("kept.json", pinned, serial=7)
    root = trust.next_root(pinned, bytes_of["2.root.json"], "hub 2.root.json")
    trust.rotated(state, root, "hub")
    copy = Copy(bytes_of["manifest"], Validators('"e1"', "", '"e1"'))
    manifest = trust.take_manifest(state, root, copy, "hub", "hub manifest")
    saved = trust.parse_state(state.record(), "kept.json", pinned)
    newer = trust.parse_state(state.record(), "kept.json", pinned)
    newer.serial = 9
    state.merge(newer)
    result = {
        "loaded": loaded, "version": manifest.version, "serial": saved.serial, "root": saved.root.version,
        "believed": saved.believed == state.believed, "kept": saved.kept_for("hub") is not None,
        "kept bytes": state.kept_is(bytes_of["manifest"]), "merged serial": state.serial,
        **{name: refusal(lambda: trust.take_manifest(saved, root, Copy(bytes_of[doc]), "hub", "m"))
           for name, doc in (("replayed", "older"), ("second at the serial", "second"),
                             ("signed by the old key", "old key"))},
        "damaged state": refusal(lambda: trust.parse_state(b'{"serial": -1}', "kept.json", pinned)),
    }
finally:
    written = sys.stdout.getvalue() + sys.stderr.getvalue()
    sys.stdout, sys.stderr = streams
result["written"] = written
print(json.dumps(result))
"""


class DecisionsTest(unittest.TestCase):
    def test_trust_decides_on_bytes_alone(self):
        def manifest(version, serial, key="manifest2"):
            fields = {"version": version, "sha256": "ab" * 32, "bundle": f"connector-{version}.tar.gz"}
            return json.dumps(make_bundle.sign(hub_format.manifest_signed(serial, days(7), fields),
                                               [hub_keys.key(key)]))

        docs = {
            "root": json.dumps(hub_keys.root()),
            # New manifest keys: the serial of 7 starts again.
            "2.root.json": json.dumps(hub_keys.root(2, manifest_keys=("manifest2",), signers=("root",))),
            "manifest": manifest("1.1.0", 3), "older": manifest("1.0.9", 2), "second": manifest("1.2.0", 3),
            "old key": manifest("1.3.0", 4, key="manifest"),
        }
        done = subprocess.run([PYTHON, "-I", "-c", _DECISIONS, os.path.dirname(CODE_TREE)],
                              input=json.dumps(docs), capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertFalse({"connector.core.hub", "connector.core.durable", "connector.core.config",
                          "connector.core.updater_config", "connector.platform"} & set(result.pop("loaded")))
        self.assertEqual(result, {
            "version": "1.1.0", "serial": 3, "root": 2, "believed": True, "kept": True, "kept bytes": True,
            "merged serial": 9,
            "replayed": "m: serial 2 is lower than 3, the last seen: an old manifest replayed",
            "second at the serial": "m: a second manifest at serial 3: it offers '1.2.0', where the one believed at "
                                    "that serial offered '1.1.0'",
            "signed by the old key": f"m: signed by key {trust.key_id(hub_keys.key('manifest').public)[:16]}, which "
                                     f"root 2 does not give the manifest role",
            "damaged state": "the trust state kept.json is damaged; remove it to start again from the installation's "
                             "root",
            "written": "",
        })


class PublicKeyTest(unittest.TestCase):
    def test_a_root_naming_a_weak_key_is_refused(self):
        root = hub_keys.key("root")
        for name, public in WEAK_KEYS:
            with self.subTest(name):
                document = make_bundle.make_root([root.public], [bytes.fromhex(public)], [root])
                with self.assertRaises(trust.TrustError) as caught:
                    trust.self_signed_root(trust.canonical(document), "root.json")
                message = str(caught.exception)
                self.assertTrue(message.startswith(f"root.json: key {trust.key_id(bytes.fromhex(public))[:16]} is "
                                                   f"refused: its public key is "), message)
                self.assertEqual(len(message.splitlines()), 1)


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
        publish = [PYTHON, make_bundle.__file__, tree, self.hub, "--key", keys["manifest"]]
        # The first manifest of a hub says what its serial means for machines that knew another.
        for serial, note in ((1, True), (2, False)):
            done = subprocess.run(publish, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(json.loads(done.stdout)["serial"], serial)
            self.assertEqual(done.stderr.startswith(f"make_bundle.py: note: {self.hub} has no manifest yet, so this "
                                                    f"one has serial 1"), note, done.stderr)
        # A serial machines may have believed already is never written again.
        with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
            published = f.read()
        for serial in ("2", "1"):
            done = subprocess.run(publish + ["--serial", serial], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (1, "", f"make_bundle.py: the hub's manifest has serial 2: machines that believed it "
                                     f"refuse serial {serial}; give a higher one, or leave --serial out\n"))
        with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
            self.assertEqual(f.read(), published)
            manifest = trust.verify_manifest(root, published, "manifest", 2)
        self.assertEqual((manifest.version, manifest.serial), ("2.0", 2))

    def test_root_refuses_a_weak_manifest_key(self):
        weak = os.path.join(self.root, "weak.pem")
        with open(weak, "w", encoding="ascii") as f:
            der = bytes.fromhex("302a300506032b6570032100") + ZERO_KEY  # an Ed25519 public key's DER
            f.write(f"-----BEGIN PUBLIC KEY-----\n{base64.b64encode(der).decode()}\n-----END PUBLIC KEY-----\n")
        root_path = os.path.join(self.root, "made-root.json")
        done = subprocess.run([PYTHON, make_bundle.__file__, "root", root_path, "--root-key",
                               hub_keys.key_paths()["root"], "--manifest-key", weak], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, f"make_bundle.py root: the key {weak}: its public key is a point of small "
                                      f"order, for which anyone can sign\n")
        self.assertFalse(os.path.exists(root_path))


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
                "S not below the order": (public, signature[:32] + (int.from_bytes(signature[32:], "little") + ORDER)
                                          .to_bytes(32, "little"), b"the signed part\n"),
                "R = identity, S = 0 under a key of small order": (ZERO_KEY, *reversed(forged(
                    lambda n: b"any message %d" % n))),
                "a key of the wrong length": (public[:-1], signature, b"the signed part\n")}.items():
            with self.subTest(name):
                self.assertFalse(signing.verify(key, sig, text))
        ours = os.path.join(top, "ours.sig")
        with open(ours, "wb") as f:
            f.write(hub_keys.key("root").sign(b"the signed part\n"))
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-inkey", path, "-in", message,
                               "-sigfile", ours], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
