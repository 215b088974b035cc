"""Private hubs: the enrolment token as HTTP Basic credentials, checked by
nginx's auth_basic against an htpasswd file made as an operator makes one.
It goes to the enrolled hub alone, a refusal is one line, and nothing the
tree prints or writes holds it."""

import base64
import json
import os
import socket
import stat
import subprocess
import unittest

import hub_keys
from connector.core import last_check, updater, versions
from connector.core.updater_config import UpdaterConfig
from connector.platform import detect_platform
from https_hub import certificates
import nginx_hub
from nginx_hub import NginxHub, require_nginx
from support import PYTHON
from test_enroll import MAIN
from test_updater import HubCase

TOKEN = "s3cr3t-Token-0123456789"  # no colon: the password of the user "connector"
NAMED = ("desk-42", "An0ther-s3cret")  # given as NAME:SECRET
USERS = {"connector": TOKEN, NAMED[0]: NAMED[1]}
AS_ROOT = os.geteuid() == 0


def secrets(token):
    """Every form in which a token would give itself away."""
    secret = token.partition(":")[2] or token
    user = token.partition(":")[0] if ":" in token else "connector"
    return {token, secret, base64.b64encode(f"{user}:{secret}".encode()).decode()}


class PrivateHubCase(HubCase):
    def setUp(self):
        super().setUp()
        require_nginx(self)
        self.config = UpdaterConfig(connect_timeout=5, read_timeout=5)
        self.server = self.nginx("private", users=USERS)
        self.env_path = self.write(os.path.join(self.prefix, "connector.env"),
                                   f"CONNECTOR_HUB_CA={certificates().ca}\n")
        self.released = 0

    def nginx(self, name, **kwargs):
        server = NginxHub(self.hub, os.path.join(self.root, name), **kwargs)
        server.start()
        self.addCleanup(server.stop)
        return server

    def release(self, **kwargs):
        """Publishes a version newer than any before it."""
        self.released += 1
        version = f"1.{self.released}.0"
        self.publish(version, **kwargs)
        nginx_hub.new_etag(self.hub, self.released)
        return version

    def enrolled(self, hub, token=None):
        """The hub record enrolment writes, with `token`."""
        record = {"hub": hub, "enrolled_at": "x", **({"token": token} if token is not None else {})}
        self.write(os.path.join(self.prefix, "hub.json"), json.dumps(record))

    def users_of(self, server):
        """The Basic user each request that `server` answered since forget() named ("" for none)."""
        return [e["user"] for e in server.entries()]

    def assert_kept_secret(self, token, *texts):
        """No text given, nothing below the home and nothing in the
        installation but the hub record holds the token in any form."""
        places = {f"output {i}": text for i, text in enumerate(texts)}
        for top in (self.home, self.prefix):
            for dirpath, _, filenames in os.walk(top):
                for name in filenames:
                    path = os.path.join(dirpath, name)
                    if path != os.path.join(self.prefix, "hub.json"):
                        with open(path, "rb") as f:
                            places[path] = f.read().decode("utf-8", "replace")
        for form in secrets(token):
            self.assertEqual([where for where, text in places.items() if form in text], [], form)


class PrivateUpdateTest(PrivateHubCase):
    def test_the_right_token_installs_from_the_hub_that_asks_for_it(self):
        url = self.server.url()
        cases = [("a token without a colon", TOKEN, url, "connector"),
                 ("a token NAME:SECRET", ":".join(NAMED), url, NAMED[0]),
                 ("the enrolled hub named in the file, spelled otherwise", TOKEN, url.rstrip("/"), "connector")]
        for name, token, named, user in cases:
            with self.subTest(name):
                self.enrolled(url, token)
                self.write(self.env_path, f"CONNECTOR_HUB={named}\nCONNECTOR_HUB_CA={certificates().ca}\n")
                version = self.release()
                self.server.forget()
                self.lines.clear()
                result = self.apply()
                self.assertEqual((result.ok, self.lines[-1]), (True, f"installed {version}"), self.lines)
                self.assertEqual(versions.read_version(self.user_tree), version)
                entries = self.server.entries()
                users = [e["user"] for e in entries]
                self.assertEqual(set(users), {user}, users)
                self.assertIn("/" + f"connector-{version}.tar.gz", [e["uri"] for e in entries])
                self.assert_kept_secret(token, *self.lines)
        with self.subTest("the tree's objects, over connections kept alive"):
            self.enrolled(url, TOKEN)
            self.write(self.env_path, f"CONNECTOR_HUB={url}\nCONNECTOR_HUB_CA={certificates().ca}\n")
            version = self.release(with_objects=True)
            self.server.forget()
            self.assertTrue(self.apply().ok, self.lines)
            self.assertEqual(versions.read_version(self.user_tree), version)
            entries = self.server.entries()
            uris = [e["uri"] for e in entries]
            self.assertTrue(any(uri.startswith("/objects/") for uri in uris), uris)
            self.assertEqual({e["user"] for e in entries}, {"connector"})

    def test_a_refused_or_missing_token_is_one_line_and_changes_nothing(self):
        url = self.server.url()
        self.release()
        os.makedirs(self.loose)  # a user with a per-user place, where the last check is kept
        before = self.snapshot()
        fix = f"as root: tollvane-connector enroll {url}"
        refused = (f"hub {url}: the token was refused (401 Unauthorized); enrol again with the hub's current token, "
                   f"{fix}")
        cases = [("a wrong token", "Wr0ng-T0ken-9876", refused),
                 ("a wrong secret for the right name", f"{NAMED[0]}:Wr0ng-s3cret", refused),
                 ("a token enrolment refuses, written by hand", "Tw0 W0rds-7",
                  f"{self.prefix}/hub.json is not an enrolled hub record"),
                 ("no token enrolled", None,
                  f"hub {url}2.root.json: the hub asks for a token (401 Unauthorized); enrol with the token its "
                  f"operator gives, {fix}")]
        for name, token, reason in cases:
            with self.subTest(name):
                self.enrolled(url, token)
                self.lines.clear()
                result = self.apply()
                self.assertEqual((result.ok, result.message), (False, reason))
                self.assertEqual(self.lines[-1], f"update failed: {reason}")
                self.assertEqual(last_check.read(detect_platform())[1:], (False, f"update failed: {reason}", False))
                self.assertEqual(self.snapshot(), before)
                # The runtime's own check says the same, in one line.
                with self.assertRaises(updater.UpdateError) as raised:
                    updater.available(config=self.config)
                self.assertEqual(str(raised.exception), reason)
                if token:
                    self.assert_kept_secret(token, *self.lines, str(raised.exception))

    def test_no_other_server_gets_the_token(self):
        other = self.nginx("other")  # no authentication, its log names any Basic user sent all the same
        with socket.socket() as plain:
            plain.bind(("127.0.0.1", 0))
            plain.listen()
            plain.setblocking(False)
            moved_on = self.nginx("moving", users=USERS, redirect=other.url())
            moved_to_http = self.nginx("moving-to-http", users=USERS,
                                       redirect=f"http://127.0.0.1:{plain.getsockname()[1]}/")
            cases = [("a redirect to another port of the same host", moved_on, moved_on.url(), True),
                     ("another hub named in the file", self.server, other.url(), True),
                     ("a redirect to plain http", moved_to_http, moved_to_http.url(), False)]
            for name, enrolled, named, installs in cases:
                with self.subTest(name):
                    self.enrolled(enrolled.url(), TOKEN)
                    self.write(self.env_path, f"CONNECTOR_HUB={named}\nCONNECTOR_HUB_CA={certificates().ca}\n")
                    version = self.release()
                    for server in (enrolled, other):
                        server.forget()
                    self.lines.clear()
                    result = self.apply()
                    self.assertEqual(result.ok, installs, self.lines)
                    if installs:
                        self.assertEqual(versions.read_version(self.user_tree), version)
                        entries = other.entries()
                        users = [e["user"] for e in entries]
                        self.assertEqual(set(users), {""}, users)
                        self.assertIn("/manifest.json", [e["uri"] for e in entries])
                    else:
                        self.assertRegex(result.message, r"^hub .*: refusing a redirect to 'http://127\.0\.0\.1:")
                        with self.assertRaises(BlockingIOError):
                            plain.accept()
                    if enrolled.redirect:
                        # The hub itself was sent it, before it answered with the redirect.
                        self.assertEqual(set(self.users_of(enrolled)), {"connector"})
                    self.assert_kept_secret(TOKEN, *self.lines)

    def test_a_hub_without_authentication_takes_the_token_or_none_as_before(self):
        open_hub = self.nginx("open")
        for name, token in [("enrolled with a token", TOKEN), ("enrolled without one", None)]:
            with self.subTest(name):
                self.enrolled(open_hub.url(), token)
                version = self.release()
                self.lines.clear()
                self.assertEqual((self.apply().ok, self.lines[-1]), (True, f"installed {version}"), self.lines)


@unittest.skipUnless(AS_ROOT, "enrolment writes the installation's records as root")
class PrivateEnrolmentTest(PrivateHubCase):
    def setUp(self):
        super().setUp()
        os.unlink(os.path.join(self.prefix, "root.json"))
        self.root_file = hub_keys.write_root(os.path.join(self.root, "hub-root.json"))
        self.release()

    def enroll(self, hub, token):
        return subprocess.run([PYTHON, "-S", "-c", MAIN, hub, "-", "--root", self.root_file], env=self.env(),
                              input=token + "\n", capture_output=True, text=True, timeout=60)

    def records(self):
        return sorted(n for n in os.listdir(self.prefix) if n.endswith(".json"))

    def test_the_token_is_checked_against_the_hub_before_anything_is_recorded(self):
        url = self.server.url()
        refused = f"tollvane-connector enroll: nothing enrolled: the token was refused by {url}\n"
        cases = [("the wrong token", "Wr0ng-T0ken-9876", refused),
                 ("a wrong secret for the right name", f"{NAMED[0]}:Wr0ng-s3cret", refused),
                 ("a right name without its secret", f"{NAMED[0]}:{TOKEN}", refused)]
        for name, token, stderr in cases:
            with self.subTest(name):
                done = self.enroll(url, token)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", stderr))
                self.assertEqual(self.records(), [])
                self.assert_kept_secret(token, done.stdout, done.stderr)

    def test_the_right_token_is_recorded_for_every_users_updates(self):
        open_hub = self.nginx("open")
        cases = [("a token without a colon", self.server, TOKEN),
                 ("a token NAME:SECRET", self.server, ":".join(NAMED)),
                 ("a hub without authentication", open_hub, TOKEN)]
        public = os.path.join(self.prefix, "hub.json")
        for name, server, token in cases:
            with self.subTest(name):
                url = server.url()
                done = self.enroll(url, token)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(os.path.join(self.prefix, "enrollment.json"), encoding="utf-8") as f:
                    fingerprint = json.load(f)["token_sha256"]
                self.assertEqual(done.stdout.splitlines()[-2], f"every request to {url} carries the token "
                                 f"as HTTP Basic credentials; every user's updates read it in {public}")
                self.assertNotIn(fingerprint[:8], done.stdout)
                st = os.stat(public)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o644))
                with open(public, encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["token"], token)
                version = self.release()
                server.forget()
                self.lines.clear()
                self.assertEqual((self.apply().ok, self.lines[-1]), (True, f"installed {version}"), self.lines)
                self.assertEqual(set(self.users_of(server)), {token.partition(":")[0] if ":" in token else "connector"})
                self.assert_kept_secret(token, done.stdout, done.stderr, *self.lines)


if __name__ == "__main__":
    unittest.main()
