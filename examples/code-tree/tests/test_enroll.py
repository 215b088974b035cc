import json
import os
import stat
import subprocess
import unittest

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
                 ("relative/hub", TOKEN), ("https:///nohost", TOKEN)]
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

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_stores_an_owner_only_record_without_the_token(self):
        for words, stdin in [(("https://hub.example/", TOKEN), ""), (("file:///srv/hub", "-"), TOKEN + "\n"),
                             (("/srv/hub",), TOKEN + "\n")]:
            with self.subTest(words=words):
                done = self.enroll(*words, stdin=stdin)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"record stored in {self.record_path}", done.stdout)
                self.assertEqual(stat.S_IMODE(os.stat(self.record_path).st_mode), 0o600)
                with open(self.record_path, encoding="utf-8") as f:
                    text = f.read()
                record = json.loads(text)
                self.assertEqual(record["hub"], words[0])
                self.assertEqual(len(record["token_sha256"]), 64)
                for seen in (text, done.stdout, done.stderr):
                    self.assertNotIn(TOKEN, seen)
                self.assertEqual(sorted(os.listdir(self.prefix)), ["enrollment.json"])

    @unittest.skipUnless(AS_ROOT, "enrolment writes as root")
    def test_bad_or_missing_token(self):
        for words, stdin in [(("https://hub.example/", "two words"), ""), (("https://hub.example/",), ""),
                             (("https://hub.example/", "-"), "\x07bell\n")]:
            with self.subTest(words=words, stdin=stdin):
                done = self.enroll(*words, stdin=stdin)
                self.assertEqual(done.returncode, 2)
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(self.record_path))


if __name__ == "__main__":
    unittest.main()
