import contextlib
import io
import json
import os
import shutil
import stat
import subprocess
import unittest

import hub_keys
import make_bundle
from connector.core import progress as steps
from connector.core import hub_format, last_check, machine_key, rollout, state_sync, trust, updater, versions
from connector.core.trust import Manifest
from connector.gui import view
from connector.platform import Platform
from support import InstallationCase
from test_updater import HubCase

SHA = "ab" * 32
MACHINES = 10000


def keys(count=MACHINES):
    """The keys of `count` machines, each from a machine ID of its own."""
    return [rollout.machine_key(n.to_bytes(16, "big").hex()) for n in range(1, count + 1)]


def machine_in(lowest, highest, release, version="1.1.0"):
    """A machine-id file's text whose bucket for the release lies in [lowest, highest)."""
    for n in range(1, 100000):
        text = n.to_bytes(16, "big").hex()
        if lowest <= rollout.bucket(rollout.machine_key(text), version, release) < highest:
            return text + "\n"
    raise AssertionError("no such machine")


class BucketTest(unittest.TestCase):
    def test_who_takes_a_release(self):
        fleet = keys()
        # share (buckets of 1000), halted, critical, the share of the fleet taking it: (lowest, highest)
        rows = {
            "share 0": (0, False, False, (0, 0)),
            "share 0.1 %": (1, False, False, (0.0003, 0.002)),
            "share 10 %": (100, False, False, (0.09, 0.11)),
            "share 100 %": (1000, False, False, (1, 1)),
            "halted at 10 %": (100, True, False, (0, 0)),
            "resumed at 10 %": (100, False, False, (0.09, 0.11)),
            "critical at 0": (0, False, True, (1, 1)),
            "critical, but halted": (0, True, True, (0, 0)),
        }
        for name, (share, halted, critical, (lowest, highest)) in rows.items():
            with self.subTest(name):
                manifest = Manifest("1.5.0", SHA, "b", share=share, halted=halted, critical=critical)
                taking = sum(not rollout.held_line(manifest, "1.4.0", key) for key in fleet) / len(fleet)
                self.assertTrue(lowest <= taking <= highest, taking)

    def test_the_line_of_a_machine_held_back(self):
        fleet = keys()
        rows = {
            "10 %": (100, False, "1.5.0 is being rolled out to 10 % of machines; this one's turn has not come"),
            "0.1 %": (1, False, "1.5.0 is being rolled out to 0.1 % of machines; this one's turn has not come"),
            "2.5 %": (25, False, "1.5.0 is being rolled out to 2.5 % of machines; this one's turn has not come"),
            "halted": (50, True, "the rollout of 1.5.0 is halted at 5 % of machines; this one stays on 1.4.0"),
        }
        for name, (share, halted, line) in rows.items():
            with self.subTest(name):
                manifest = Manifest("1.5.0", SHA, "b", share=share, halted=halted)
                self.assertEqual({rollout.held_line(manifest, "1.4.0", key) for key in fleet}, {line, ""}
                                 if not halted else {line})
                # Nothing holds a machine on the release already, or one on a version withdrawn.
                self.assertEqual(rollout.held_line(manifest, "1.5.0", fleet[0]), "")
                withdrawing = Manifest("1.5.0", SHA, "b", share=share, halted=halted, withdrawn=("1.6.0",))
                self.assertEqual({rollout.held_line(withdrawing, "1.6.0", key) for key in fleet}, {""})

    def test_early_machines_differ_from_release_to_release(self):
        fleet = keys()
        first = {n for n, key in enumerate(fleet) if rollout.bucket(key, "1.5.0", SHA) < 100}
        again = {n for n, key in enumerate(fleet) if rollout.bucket(key, "1.5.0", SHA) < 100}
        other = {n for n, key in enumerate(fleet) if rollout.bucket(key, "1.6.0", "cd" * 32) < 100}
        widened = {n for n, key in enumerate(fleet) if rollout.bucket(key, "1.5.0", SHA) < 500}
        self.assertEqual(first, again)
        self.assertTrue(first <= widened)  # widening never leaves a machine that took it out
        # Independent draws overlap by a tenth of a tenth.
        self.assertLess(len(first & other), len(first) // 5)

    def test_the_machine_key_is_the_application_specific_id_never_the_raw_one(self):
        try:
            with open("/etc/machine-id", encoding="ascii") as f:
                raw = f.read().strip()
        except OSError:
            self.skipTest("this machine has no /etc/machine-id")
        if not shutil.which("systemd-id128"):
            self.skipTest("needs systemd-id128 (Debian's systemd)")
        theirs = subprocess.run(["systemd-id128", "machine-id", f"--app-specific={rollout.APP_ID.hex()}"],
                                capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(rollout.machine_key(raw).hex(), theirs)
        self.assertNotEqual(theirs, raw)


class SignedStagingTest(unittest.TestCase):
    def test_the_rollout_and_withdrawals_as_the_manifest_signs_them(self):
        root = trust.parse_root(hub_format.canonical(hub_keys.root()), "root")
        base = {"type": "manifest", "serial": 1, "expires": make_bundle.expiry(7), "version": "1.5.0",
                "sha256": SHA, "bundle": "connector-1.5.0.tar.gz"}
        staged = {"share": 25, "halted": False, "critical": False}
        # extra fields, then (share, halted, critical, withdrawn) or the refusal's words
        rows = {
            "neither: everyone, nothing withdrawn": ({}, (1000, False, False, ())),
            "staged and withdrawing": ({"rollout": staged, "withdrawn": ["1.4.0"]}, (25, False, False, ("1.4.0",))),
            "halted, critical": ({"rollout": dict(staged, halted=True, critical=True)}, (25, True, True, ())),
            "a share over 1000": ({"rollout": dict(staged, share=1001)}, "the rollout must be"),
            "a share below 0": ({"rollout": dict(staged, share=-1)}, "the rollout must be"),
            "halted as a number": ({"rollout": dict(staged, halted=1)}, "the rollout must be"),
            "a field missing": ({"rollout": {"share": 25}}, "the rollout must be"),
            "a field a later publisher adds": ({"rollout": dict(staged, when="now")}, (25, False, False, ())),
            "withdrawn not a list": ({"withdrawn": "1.4.0"}, "withdrawn must be a list of versions"),
            "withdrawn holding a number": ({"withdrawn": [1]}, "withdrawn must be a list of versions"),
        }
        for name, (extra, want) in rows.items():
            with self.subTest(name):
                data = hub_format.canonical(make_bundle.sign({**base, **extra}, [hub_keys.key("manifest")]))
                if isinstance(want, str):
                    with self.assertRaises(trust.TrustError) as caught:
                        trust.verify_manifest(root, data, "hub H manifest", 0)
                    self.assertIn(want, str(caught.exception))
                else:
                    m = trust.verify_manifest(root, data, "hub H manifest", 0)
                    self.assertEqual((m.share, m.halted, m.critical, m.withdrawn), want)


class MachineKeyTest(InstallationCase):
    def test_the_machine_id_else_a_random_one_per_user(self):
        ids = os.path.join(self.root, "ids")
        os.makedirs(ids)
        user_dir = os.path.join(self.home, "place")
        kept = os.path.join(user_dir, machine_key.NAME)
        machine = "0123456789abcdef0123456789abcdef\n"
        rows = {
            "present": (self.write(os.path.join(ids, "present"), machine), True),
            "missing": (os.path.join(ids, "missing"), False),
            "none on this system": ("", False),
            "unreadable: a directory": (ids, False),
            "unreadable: no ID in it": (self.write(os.path.join(ids, "garbage"), "not an id\n"), False),
            "unreadable: all zeros": (self.write(os.path.join(ids, "zeros"), "0" * 32 + "\n"), False),
        }
        for name, (path, from_machine) in rows.items():
            with self.subTest(name):
                shutil.rmtree(user_dir, ignore_errors=True)
                key = machine_key.key(path, user_dir)
                self.assertEqual(len(key), 16)
                if from_machine:
                    self.assertEqual(key, rollout.machine_key(machine))
                    self.assertFalse(os.path.exists(user_dir))
                    continue
                # Made once, the user's alone, and the same at every check.
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
                self.assertEqual(machine_key.key(path, user_dir), key)
                self.assertEqual(os.listdir(user_dir), [machine_key.NAME])
        with self.subTest("a damaged one is made again"):
            self.write(kept, "damaged\n")
            key = machine_key.key("", user_dir)
            self.assertEqual(machine_key.key("", user_dir), key)
            with open(kept, encoding="ascii") as f:
                self.assertEqual(f.read().strip(), key.hex())


class ShareTextTest(unittest.TestCase):
    def test_shares_as_the_publisher_writes_them(self):
        rows = [("10", 100), ("0.1", 1), ("2.5", 25), ("100", 1000), ("0", 0), ("50.0", 500),
                ("100.1", None), ("1.25", None), ("-1", None), (".5", None), ("ten", None), ("", None)]
        for text, share in rows:
            with self.subTest(text):
                if share is None:
                    with self.assertRaises(ValueError):
                        make_bundle.share_of(text)
                else:
                    self.assertEqual(make_bundle.share_of(text), share)
                    self.assertEqual(rollout.share_text(share), text.removesuffix(".0"))


class StagedHubTest(HubCase):
    """A real hub the publisher stages, and machines whose bucket is known;
    the user has a place of their own (a runtime ran), where the last check
    is recorded."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.loose)

    def machine(self, lowest, highest):
        release = self.published["sha256"]
        path = self.write(os.path.join(self.root, f"machine-id-{lowest}-{highest}"),
                          machine_in(lowest, highest, release))
        return Platform(machine_id=path)

    def step(self, word):
        key = hub_keys.key_paths()["manifest"]
        self.assertEqual(make_bundle._command(["rollout", self.hub, word, "--key", key]), 0)

    def test_publish_widen_halt_resume(self):
        self.published = self.publish("1.1.0", share=100)
        early, middle, late = self.machine(0, 100), self.machine(100, 500), self.machine(500, 1000)
        self.assertEqual(self.apply(platform=middle).message,
                         "1.1.0 is being rolled out to 10 % of machines; this one's turn has not come")
        self.assertEqual(self.lines[-1], "1.1.0 is being rolled out to 10 % of machines; this one's turn has not come")
        self.assertFalse(os.path.exists(self.user_tree))
        # What the window shows: the line as the update's result; its Last check row points to it.
        held = []
        updater.apply_update(held.append, platform=middle)
        self.assertEqual(view.describe_step(held[-1]), (self.lines[-1], None, True))
        self.assertEqual(held[-1].phase, steps.HELD)
        self.assertEqual(last_check.read(middle)[1:],
                         (True, "1.1.0 is being rolled out to 10 % of machines; this one's turn has not come", True))
        self.assertTrue(view.check_line(last_check.read(middle)).endswith(", held back (the reason is below)"))
        serial = self.published["serial"]
        self.step("50")
        with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
            signed = json.loads(f.read())["signed"]
        self.assertEqual((signed["serial"], signed["sha256"], signed["rollout"]),
                         (serial + 1, self.published["sha256"], {"share": 500, "halted": False, "critical": False}))
        self.step("halt")
        result = self.apply(platform=middle)
        self.assertEqual(result.message, "the rollout of 1.1.0 is halted at 50 % of machines; this one stays on 1.0.0")
        self.step("resume")
        self.assertEqual(self.apply(platform=middle).message, "installed 1.1.0")
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
        # Halted again: a machine on the release stays on it; the early one the halt caught stays where it was.
        self.step("halt")
        self.assertEqual(self.apply(platform=middle).message, "up to date")
        shutil.rmtree(self.user_tree)
        self.assertTrue(self.apply(platform=early).message.startswith("the rollout of 1.1.0 is halted"))
        self.step("100")
        self.assertEqual(self.apply(platform=late).message, "installed 1.1.0")

    def test_the_publishers_mistakes_end_in_one_line(self):
        key = hub_keys.key_paths()["manifest"]
        self.published = self.publish("1.1.0", share=100)
        self.write(os.path.join(self.root, "unsigned", "manifest.json"), '{"version": "1.1.0"}')
        with open(os.path.join(self.hub, "manifest.json"), encoding="utf-8") as f:
            forged = json.load(f)
        forged["signed"]["version"] = "9.9.9"  # the hub's files changed by someone without the key
        self.write(os.path.join(self.root, "forged", "manifest.json"), json.dumps(forged))
        stripped = dict(forged, signed=self.published, signatures=[])
        self.write(os.path.join(self.root, "stripped", "manifest.json"), json.dumps(stripped))
        rows = {
            "no manifest": (["rollout", os.path.join(self.root, "nowhere"), "10", "--key", key], 1,
                            "manifest.json: No such file or directory"),
            "an unsigned one": (["rollout", os.path.join(self.root, "unsigned"), "halt", "--key", key], 1,
                                "its manifest is not a signed manifest to stage"),
            "a share over 100 %": (["rollout", self.hub, "150", "--key", key], 2, "a share is a percentage"),
            "no key": (["rollout", self.hub, "halt"], 2, "--key"),
            "a manifest changed after it was signed": (["rollout", os.path.join(self.root, "forged"), "halt", "--key",
                                                       key], 1, "does not carry a good signature by key"),
            "a manifest without signatures": (["rollout", os.path.join(self.root, "stripped"), "100", "--key", key],
                                              1, "does not carry a good signature by key"),
        }
        for name, (words, status, said) in rows.items():
            with self.subTest(name):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    try:
                        got = make_bundle._command(words)
                    except SystemExit as e:
                        got = e.code
                self.assertEqual(got, status)
                self.assertIn(said, err.getvalue())
                self.assertNotIn("Traceback", err.getvalue())
        with open(os.path.join(self.root, "forged", "manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), forged, "nothing signed")

    def test_share_zero_and_critical(self):
        self.published = self.publish("1.1.0", share=0)
        everyone = self.machine(0, 1)
        self.assertEqual(self.apply(platform=everyone).message,
                         "1.1.0 is being rolled out to 0 % of machines; this one's turn has not come")
        # A share given later stages a critical release after all.
        self.published = self.publish("1.1.0", share=0, critical=True)
        self.step("10")
        self.assertEqual(self.apply(platform=self.machine(500, 1000)).message,
                         "1.1.0 is being rolled out to 10 % of machines; this one's turn has not come")
        self.published = self.publish("1.1.0", share=0, critical=True)
        self.assertEqual(self.apply(platform=everyone).message, "installed 1.1.0")

    def test_the_runtimes_own_check_says_so(self):
        self.published = self.publish("1.1.0", share=1)
        platform = self.machine(1, 1000)
        self.assertEqual(state_sync.sync(platform=platform), state_sync.Checked())
        self.assertEqual(last_check.read(platform)[1:],
                         (True, "1.1.0 is being rolled out to 0.1 % of machines; this one's turn has not come", True))

    def test_without_a_machine_id_the_users_random_one_decides(self):
        self.published = self.publish("1.1.0", share=500)
        platform = Platform(machine_id="")
        first = self.apply(platform=platform).message
        kept = os.path.join(self.loose, machine_key.NAME)
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        with open(kept, encoding="ascii") as f:
            bucket = rollout.bucket(bytes.fromhex(f.read().strip()), "1.1.0", self.published["sha256"])
        self.assertEqual(first, "installed 1.1.0" if bucket < 500 else
                         "1.1.0 is being rolled out to 50 % of machines; this one's turn has not come")


if __name__ == "__main__":
    unittest.main()
