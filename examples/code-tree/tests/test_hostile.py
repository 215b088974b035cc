"""Odd hub addresses and hostile hub answers: one line and a status for
`update`, `update-apply` and `enroll`, never a traceback."""

import os
import subprocess
import unittest

import hub_keys
import make_bundle
from https_hub import HubServer, certificates
from support import PYTHON
from test_updater import HubCase

UPDATE_APPLY = "import sys; from connector.core.updater import main; sys.exit(main(sys.argv[1:]))"
ENROLL = "import sys; from connector.core.enroll import main; sys.exit(main(sys.argv[1:]))"
AS_ROOT = os.geteuid() == 0

# (name, address as the command line's bytes, what the line says)
ADDRESSES = [
    ("unclosed IPv6 literal", b"https://[::1", "Invalid IPv6 URL"),
    ("10,000-character host", b"https://" + b"a" * 10000 + b"/", "at most 4096 characters"),
    ("64-character label", b"https://" + b"a" * 64 + b".example/", "not a valid name"),
    ("label the idna codec refuses", "https://b\u00fccher{}.example/".format("x" * 70).encode(), "not a valid name"),
    ("port out of range", b"https://h.example:99999/", "Port out of range"),
    ("port zero", b"https://h.example:0/", "bad port"),
    ("port not a number", b"https://h.example:8x/", "Port could not be cast"),
    ("lone surrogate", b"https://h\xff.example/", "printable text"),
    ("relative file: URL", b"file:relative/x", "needs an absolute path"),
    ("control character", b"/hub\x1b[2J", "printable text"),
]


class HostileTest(HubCase):
    def setUp(self):
        super().setUp()
        self.copy_tree(self.user_tree, "1.0.5")

    def run_tree(self, code, words, **kwargs):
        return subprocess.run([PYTHON, "-S", "-c", code, *words], env=self.env(), capture_output=True, timeout=60,
                              **kwargs)

    def one_line(self, done, status, stream, reason):
        self.assertEqual(done.returncode, status, done)
        self.assertNotIn(b"Traceback", done.stderr)
        lines = getattr(done, stream).decode("utf-8", "replace").splitlines()
        self.assertEqual(len(lines), 1 if stream == "stderr" else len(lines), lines)
        self.assertIn(reason, lines[-1])

    def test_odd_addresses(self):
        before = self.snapshot()
        for name, address, reason in ADDRESSES:
            with self.subTest(name, command="update-apply"):
                done = self.run_tree(UPDATE_APPLY, [b"apply", b"--hub", address])
                self.one_line(done, 1, "stdout", reason)
                self.assertTrue(done.stdout.decode().splitlines()[-1].startswith("update failed: "))
            with self.subTest(name, command="update"):
                ok, message, lines = self.user_update(CONNECTOR_HUB=address)
                self.assertFalse(ok)
                self.assertEqual(lines, ["update failed: " + message])
                self.assertIn(reason, message)
            with self.subTest(name, command="enroll"):
                done = self.run_tree(ENROLL, [address, b"token"])
                self.one_line(done, 2, "stderr", reason)
        self.assertEqual(self.snapshot(), before)

    def hostile_answers(self):
        """(name, writes the hub's manifest, what the line says)"""
        def signed(**fields):
            def write():
                published = self.publish("1.1.0")
                self.write_manifest({**published, **fields})
            return write

        def raw(data):
            def write():
                self.publish("1.1.0")
                with open(os.path.join(self.hub, "manifest.json"), "wb") as f:
                    f.write(data)
            return write

        document = b'{"signed": {"type": "manifest"}, "signatures": []}'
        return [
            ("bundle name with a lone surrogate", signed(bundle="\ud800.tar.gz"), "a lone surrogate in the text"),
            ("version with a lone surrogate", signed(version="1.1\udc80"), "a lone surrogate in the text '1.1"),
            ("a lone surrogate in a field of its own", signed(note="\ud800"), "a lone surrogate in the text"),
            ("a lone surrogate in a key", signed(**{"\udc80": 1}), "a lone surrogate in the text '\\udc80'"),
            ("a lone surrogate deep in a list", signed(notes=[[{"n": ["ok", "\udbff"]}]]), "a lone surrogate"),
            ("nesting 100,000 deep", raw(b"[" * 100000 + b"]" * 100000), "nested too deeply"),
            ("duplicate keys", raw(document[:-1] + b', "signatures": []}'), "duplicate key 'signatures'"),
            ("a serial of 5,000 digits", raw(b'{"signed": {"serial": ' + b"9" * 5000 + b'}, "signatures": []}'),
             "is not JSON"),
            ("a size beyond any file", signed(size=10 ** 30), "size must be a whole number"),
            ("a fraction", raw(b'{"signed": {"serial": 1.5}, "signatures": []}'), "not whole"),
            ("not UTF-8", raw(b'{"signed": "\xff"}'), "is not JSON"),
            ("not JSON", raw(b"\x00" * 64), "is not JSON"),
        ]

    def test_hostile_answers(self):
        before = self.snapshot()
        for name, write, reason in self.hostile_answers():
            with self.subTest(name, command="update-apply"):
                write()
                done = self.run_tree(UPDATE_APPLY, ["apply"])
                self.one_line(done, 1, "stdout", reason)
                self.assertTrue(done.stdout.decode().splitlines()[-1].startswith(f"update failed: hub {self.hub}"))
            if AS_ROOT:
                with self.subTest(name, command="enroll"):
                    root = hub_keys.write_root(os.path.join(self.root, "hub-root.json"))
                    done = self.run_tree(ENROLL, [self.hub, "token", "--root", root])
                    self.one_line(done, 1, "stderr", reason)
                    self.assertFalse(os.path.exists(os.path.join(self.prefix, "hub.json")))
        self.assertEqual(self.snapshot(), before)

    def test_a_redirect_to_a_bad_port_is_refused(self):
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        self.publish("1.1.0")

        def redirect(request):
            request.send_response(302)
            request.send_header("Location", "https://127.0.0.1:99999/manifest.json")
            request.end_headers()
        server.answers["/manifest.json"] = redirect
        self.write(os.path.join(self.prefix, "connector.env"),
                   f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={certificates().ca}\n")
        before = self.snapshot()
        result = self.apply()
        self.assertFalse(result.ok)
        self.assertIn("refusing a redirect to 'https://127.0.0.1:99999/manifest.json'", result.message)
        self.assertEqual(self.snapshot(), before)

    def test_a_hub_that_trickles_ends_update_apply_within_the_installations_bound(self):
        server = HubServer(self.hub)
        self.addCleanup(server.close)
        self.publish("1.1.0")
        server.answers["/manifest.json"] = server.trickle("manifest.json", at_once=0)
        self.write(os.path.join(self.prefix, "connector.env"),
                   f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={certificates().ca}\n"
                   "CONNECTOR_HUB_FETCH_SECONDS=1\n")
        before = self.snapshot()
        done = self.run_tree(UPDATE_APPLY, ["apply"])
        self.one_line(done, 1, "stdout", "")
        self.assertEqual(done.stdout.decode().splitlines()[-1],
                         f"update failed: hub {server.url()}: manifest.json took longer than 1 s")
        self.assertEqual(self.snapshot(), before)


class RefusedBundleTest(HubCase):
    def test_a_refused_bundle_is_not_fetched_again_until_the_hub_offers_another(self):
        self.copy_tree(self.user_tree, "1.0.5")
        published = self.publish("1.1.0")
        self.write_manifest({**published, "sha256": "0" * 64})
        result = self.apply()
        self.assertIn("digest mismatch", result.message)
        from connector.core import updater
        self.assertIsNone(updater.available(config=self.config), "state synchronisation would start it again")
        bundle = os.path.join(self.hub, published["bundle"])
        os.chmod(bundle, 0)  # a second download would now fail differently
        self.addCleanup(os.chmod, bundle, 0o644)
        self.lines.clear()
        result = self.apply()
        self.assertEqual(result.message, f"1.1.0 was refused before (digest mismatch: {published['bundle']} has "
                                         f"sha256 {published['sha256']}, the manifest says {'0' * 64}); 1.0.5 stays "
                                         f"until the hub offers another bundle")
        self.assertNotIn(f"downloading {published['bundle']} (1.1.0)", self.lines)
        os.chmod(bundle, 0o644)
        # The right digest, in the next manifest: another bundle as far as the updater can tell.
        self.write_manifest({**published, "serial": published["serial"] + 1})
        self.assertEqual(updater.available(config=self.config).version, "1.1.0")
        self.assertTrue(self.apply().ok, self.lines)


if __name__ == "__main__":
    unittest.main()
