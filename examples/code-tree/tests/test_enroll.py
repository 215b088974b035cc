import hashlib
import json
import os
import socket
import stat
import subprocess
import unittest

import hub_keys
import make_bundle
from connector.core import updater, versions
from connector.core import progress as steps
from https_hub import HubServer, certificates
from support import PYTHON, InstallationCase

MAIN = "import sys; from connector.core.enroll import main; sys.exit(main(sys.argv[1:]))"
TOKEN = "s3cr3t-Token-0123456789"
AS_ROOT = os.geteuid() == 0


class EnrollTest(InstallationCase):
    def enroll(self, *words, user=None, stdin=""):
        cmd = [PYTHON, "-S", "-c", MAIN, *words]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *cmd]
        env = self.env() if user is None else self.env_for_another_user()
        return subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=30)

    @property
    def record_path(self):
        return os.path.join(self.prefix, "enrollment.json")

    def test_bad_words_are_refused_without_a_traceback(self):
        cases = [(), ("a", "b", "c"), ("--hub",), ("http://hub.example/",), ("https://user:pw@hub.example/", TOKEN),
                 ("relative/hub", TOKEN), ("https:///nohost", TOKEN), ("https://hub.example/", TOKEN, "--root"),
                 ("https://hub.example/", "--root", "r.json", "--root", "s.json")]
        for words in cases:
            with self.subTest(words=words):
                done = self.enroll(*words)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("tollvane-connector enroll: "), done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("pw", done.stderr.replace("https://user:pw@", ""))

    @unittest.skipUnless(AS_ROOT, "needs root to switch to an unprivileged user")
    def test_refused_without_root_rights(self):
        done = self.enroll("https://hub.example/", TOKEN, user=65534)
        self.assertEqual(done.returncode, 1)
        self.assertIn("needs root rights", done.stderr)
        self.assertFalse(os.path.exists(self.record_path))

    def publish_hub(self):
        """A hub (root's directory, and the same served over HTTPS) offering
        1.1.0, signed under the root in self.root_file."""
        hub = os.path.join(self.root, "hub")
        tree = self.copy_tree(os.path.join(self.root, "publish", "connector"), "1.1.0")
        make_bundle.publish(tree, hub, [hub_keys.key("manifest")])
        self.root_file = hub_keys.write_root(os.path.join(self.root, "hub-root.json"))
        server = HubServer(hub)
        self.addCleanup(server.close)
        self.write(os.path.join(self.prefix, "connector.env"), f"CONNECTOR_HUB_CA={certificates().ca}\n")
        return hub, server

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_records_the_hub_for_every_users_updates(self):
        hub, server = self.publish_hub()
        public = os.path.join(self.prefix, "hub.json")
        cases = [(("file://" + hub, "-"), TOKEN + "\n"), ((hub,), TOKEN + "\n"), ((server.url(), TOKEN), "")]
        previous = None
        for words, stdin in cases:
            with self.subTest(words=words):
                done = self.enroll(*words, "--root", self.root_file, stdin=stdin)
                self.assertEqual(done.returncode, 0, done.stderr)
                replaced = [f"replaced the enrolment with {previous}"] if previous else []
                # Only an https: hub is sent the token, so only its record keeps it.
                sent = words[0].startswith("https:")
                fingerprint = hashlib.sha256(TOKEN.encode()).hexdigest()
                self.assertEqual(done.stdout.splitlines(), replaced + [
                    f"enrolled with {words[0]}, which offers 1.1.0; every user's updates take it from {public} "
                    f"(the token's fingerprint is in {self.record_path}, readable by root only)"] + [
                    f"every request to {words[0]} carries the token as HTTP Basic "
                    f"credentials; every user's updates read it in {public}"] * sent + [
                    f"the hub's root of trust (version 1, expires {self.root_expires()}) is in {self.prefix}/root.json"])
                previous = words[0]
                self.assertEqual(stat.S_IMODE(os.stat(self.record_path).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(public).st_mode), 0o644)
                with open(self.record_path, encoding="utf-8") as f:
                    text = f.read()
                record = json.loads(text)
                self.assertEqual((record["hub"], record["token_sha256"]), (words[0], fingerprint))
                with open(public, encoding="utf-8") as f:
                    public_text = f.read()
                self.assertEqual(json.loads(public_text), {"hub": words[0], "enrolled_at": record["enrolled_at"],
                                                           **({"token": TOKEN} if sent else {})})
                for seen in (text, done.stdout, done.stderr):
                    self.assertNotIn(TOKEN, seen)
                self.assertEqual(sorted(os.listdir(self.prefix)),
                                 ["connector.env", "enrollment.json", "hub.json", "root.json"])
        # A user's update, with no CONNECTOR_HUB anywhere, takes the enrolled hub (HTTPS, the CA of the file).
        self.copy_tree(self.bootstrap, "1.0.0")
        lines = []
        result = updater.apply_update(steps.lines(lines.append))
        self.assertTrue(result.ok, lines)
        self.assertEqual(lines[0], f"checking {server.url()}")
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_a_hub_that_does_not_answer_is_not_enrolled(self):
        hub, _ = self.publish_hub()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        empty = os.path.join(self.root, "empty-hub")
        os.mkdir(empty)
        cases = [(f"https://127.0.0.1:{closed}/", "hub unreachable"),
                 ("file:///does/not/exist", "hub unreachable"),
                 (empty, "hub unreachable")]
        for address, reason in cases:
            with self.subTest(address):
                done = self.enroll(address, TOKEN, "--root", self.root_file)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(
                    "tollvane-connector enroll: nothing enrolled: the hub does not answer with a manifest: "), done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertEqual(os.listdir(self.prefix), ["connector.env"])

    def root_expires(self):
        with open(self.root_file, encoding="utf-8") as f:
            return json.load(f)["signed"]["expires"]

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_a_hub_not_signed_under_the_root_is_not_enrolled(self):
        hub, _ = self.publish_hub()
        other = hub_keys.write_root(os.path.join(self.root, "other-root.json"), hub_keys.root(manifest_keys=("stranger",)))
        expired = hub_keys.write_root(os.path.join(self.root, "expired-root.json"),
                                      hub_keys.root(expires="2020-01-01T00:00:00Z"))
        unsigned = hub_keys.write_root(os.path.join(self.root, "unsigned-root.json"), hub_keys.root(signers=()))
        garbage = self.write(os.path.join(self.root, "garbage.json"), "[" * 100000)
        cases = [(("--root", other), "which root 1 does not give the manifest role"),
                 (("--root", expired), "root 1 expired at 2020-01-01T00:00:00Z"),
                 (("--root", unsigned), "threshold not met: 0 of the 1 signatures the root role needs"),
                 (("--root", garbage), "is not JSON: nested too deeply"),
                 (("--root", os.path.join(self.root, "absent.json")), "cannot read the root of trust"),
                 ((), f"hub {hub}: no root of trust is pinned")]
        for words, reason in cases:
            with self.subTest(words=words):
                done = self.enroll(hub, TOKEN, *words)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("tollvane-connector enroll: nothing enrolled: "), done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertEqual(os.listdir(self.prefix), ["connector.env"])

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_a_hub_whose_ca_is_not_trusted_names_the_setting_that_trusts_it(self):
        _, server = self.publish_hub()
        env_path = os.path.join(self.prefix, "connector.env")
        # The variable of a root command's starter does not count, only the file's.
        self.write(env_path, "CONNECTOR_PROFILE=default\n")
        done = self.enroll(server.url(), TOKEN, "--root", self.root_file)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertEqual(done.stderr, f"tollvane-connector enroll: nothing enrolled: hub {server.url()}: certificate not "
                         "trusted: unable to get local issuer certificate; name the CA that signed it as "
                         f"CONNECTOR_HUB_CA=FILE in {env_path} (enroll takes nothing from the environment)\n")
        self.assertEqual(os.listdir(self.prefix), ["connector.env"])

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_bad_or_missing_token(self):
        missing = "no token was given: give it after the hub, or on standard input with -"
        for words, stdin, reason in [
                (("https://hub.example/", "two words"), "", "the token must be one word of printable characters"),
                (("https://hub.example/",), "", missing),
                (("https://hub.example/", "-"), "\n", missing),
                (("https://hub.example/", ""), "", missing),
                (("https://hub.example/", "-"), "\x07bell\n", "the token must be one word of printable characters"),
                (("https://hub.example/", ":s3cr3t"), "", "a token NAME:SECRET needs both a name and a secret"),
                (("https://hub.example/", "-"), "desk-42:\n", "a token NAME:SECRET needs both a name and a secret")]:
            with self.subTest(words=words, stdin=stdin):
                done = self.enroll(*words, stdin=stdin)
                self.assertEqual((done.returncode, done.stderr), (2, f"tollvane-connector enroll: {reason}\n"))
                self.assertFalse(os.path.exists(self.record_path))


if __name__ == "__main__":
    unittest.main()
