"""HTTPS hubs reached through an HTTP proxy: which proxy a command takes,
and updates through tinyproxy and through proxies that refuse or stall."""

import base64
import json
import re
import os
import subprocess
import unittest

from connector.core import config, last_check, proxy, versions
from connector.core.updater_config import UpdaterConfig
from connector.platform import detect_platform
from https_hub import HubServer, answer, certificates
from proxy_server import Nowhere, StubProxy, Tinyproxy, require_tinyproxy
from support import PYTHON
from test_enroll import MAIN
from test_updater import NOBODY, HubCase

AS_ROOT = os.geteuid() == 0
PASSWORD = "s3cret-w0rd"  # in the address as s3cret%2Dw0rd
REFUSED = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"


class NoProxyTest(unittest.TestCase):
    def test_patterns_name_hosts_as_other_tools_read_them(self):
        # (name, no_proxy, host, port, bypassed)
        cases = [
            ("empty", "", "hub.example.org", 443, False),
            ("star", "*", "hub.example.org", 443, True),
            ("star among others", "a.org, *", "hub.example.org", 443, True),
            ("the domain itself", "example.org", "example.org", 443, True),
            ("a subdomain", "example.org", "hub.example.org", 443, True),
            ("a leading dot", ".example.org", "hub.example.org", 443, True),
            ("a leading dot, the domain itself", ".example.org", "example.org", 443, True),
            ("a leading star", "*.example.org", "hub.example.org", 443, True),
            ("only on a label's boundary", "example.org", "badexample.org", 443, False),
            ("another domain", "example.org", "example.net", 443, False),
            ("case", "Example.ORG", "hub.example.org", 443, True),
            ("a trailing dot", "example.org.", "hub.example.org", 443, True),
            ("spaces and commas", " a.org ,,  example.org ", "hub.example.org", 443, True),
            ("parted by spaces", "a.org example.org", "hub.example.org", 443, True),
            ("the port named", "example.org:8443", "hub.example.org", 8443, True),
            ("another port", "example.org:8443", "hub.example.org", 443, False),
            ("loopback named", "127.0.0.1", "127.0.0.1", 443, True),
            ("loopback not named goes through", "example.org", "127.0.0.1", 443, False),
            ("localhost is a name, not the address", "localhost", "127.0.0.1", 443, False),
            ("a network", "10.0.0.0/8", "10.1.2.3", 443, True),
            ("outside the network", "10.0.0.0/8", "11.1.2.3", 443, False),
            ("IPv6, bare", "::1", "::1", 443, True),
            ("IPv6, another spelling", "0:0:0:0:0:0:0:1", "::1", 443, True),
            ("IPv6 in brackets with its port", "[::1]:8443", "::1", 8443, True),
            ("IPv6 in brackets, another port", "[::1]:8443", "::1", 443, False),
            ("an IPv6 network", "fd00::/8", "fd12::1", 443, True),
            ("an address is not a domain's suffix", "0.0.1", "10.0.0.1", 443, False),
            ("a name does not match an address", "example.org", "10.0.0.1", 443, False),
            ("an entry with a bad port names nothing", "example.org:x", "example.org", 443, False),
        ]
        for name, no_proxy, host, port, bypassed in cases:
            with self.subTest(name):
                self.assertEqual(proxy.bypasses(proxy.parse_no_proxy(no_proxy), host, port), bypassed)


class ChoiceTest(unittest.TestCase):
    def route(self, in_file, environ, from_file=False):
        values = {} if in_file is None else {"CONNECTOR_HUB_PROXY": in_file}
        return proxy.route(config.Settings("/etc/connector.env", values, environ), from_file)

    def test_which_proxy_a_command_takes(self):
        filed, named = "http://file-proxy:3128", "http://env-proxy:8080"
        # (name, the file's value, the environment, from the file alone, host, the proxy taken)
        cases = [
            ("neither", None, {}, False, "hub.example.org", None),
            ("the file's", filed, {}, False, "hub.example.org", "http://file-proxy:3128"),
            ("the environment's over the file's", filed, {"https_proxy": named}, False, "hub.example.org",
             "http://env-proxy:8080"),
            ("upper case", None, {"HTTPS_PROXY": named}, False, "hub.example.org", "http://env-proxy:8080"),
            ("lower case first", None, {"https_proxy": named, "HTTPS_PROXY": filed}, False, "hub.example.org",
             "http://env-proxy:8080"),
            ("an empty https_proxy is none", filed, {"https_proxy": ""}, False, "hub.example.org",
             "http://file-proxy:3128"),
            ("http_proxy is not for https hubs", None, {"http_proxy": named}, False, "hub.example.org", None),
            ("none in the file, whatever the environment", "none", {"https_proxy": named}, False,
             "hub.example.org", None),
            ("none in any case", "None", {}, False, "hub.example.org", None),
            ("no_proxy", None, {"https_proxy": named, "no_proxy": ".example.org"}, False, "hub.example.org", None),
            ("NO_PROXY", None, {"https_proxy": named, "NO_PROXY": ".example.org"}, False, "hub.example.org", None),
            ("no_proxy for the file's proxy too", filed, {"no_proxy": "hub.example.org"}, False,
             "hub.example.org", None),
            ("no_proxy naming another host", None, {"https_proxy": named, "no_proxy": "other.org"}, False,
             "hub.example.org", "http://env-proxy:8080"),
            ("a root command: the file's alone", filed, {"https_proxy": named, "no_proxy": "*"}, True,
             "hub.example.org", "http://file-proxy:3128"),
            ("a root command without the file's: directly", None, {"https_proxy": named}, True,
             "hub.example.org", None),
            ("no scheme is http", None, {"https_proxy": "env-proxy:8080"}, False, "hub.example.org",
             "http://env-proxy:8080"),
            ("no port is 80", None, {"https_proxy": "http://env-proxy"}, False, "hub.example.org",
             "http://env-proxy:80"),
            ("an IPv6 proxy", None, {"https_proxy": "http://[::1]:3128/"}, False, "hub.example.org",
             "http://[::1]:3128"),
        ]
        for name, in_file, environ, from_file, host, taken in cases:
            with self.subTest(name):
                chosen = self.route(in_file, environ, from_file).proxy_for(host, 443)
                self.assertEqual(chosen and chosen.shown, taken)

    def test_credentials_become_basic_authentication_and_are_never_shown(self):
        chosen = self.route("http://alice:p%40ss%3Aw0rd@proxy:3128", {}).proxy
        self.assertEqual(chosen.authorization, "Basic " + base64.b64encode(b"alice:p@ss:w0rd").decode())
        self.assertEqual(chosen.shown, "http://proxy:3128")
        self.assertEqual(self.route("http://proxy:3128", {}).proxy.authorization, "")

    def test_a_setting_that_names_no_usable_proxy_is_one_line_without_its_password(self):
        # (name, value, what the line says)
        cases = [("socks", "socks5://alice:secret@proxy:1080", "socks5:// proxies are not supported"),
                 ("https", "https://alice:secret@proxy:3128", "https:// proxies are not supported"),
                 ("a path", "http://alice:secret@proxy:3128/x", "must be a proxy address"),
                 ("a bad port", "http://alice:secret@proxy:99999", "must be a proxy address"),
                 ("no host", "http://alice:secret@:3128", "must be a proxy address"),
                 ("a bad host", "http://alice:secret@pro xy:3128", "must be a proxy address"),
                 ("a password without its host", "http://alice:secret", "must be a proxy address"),
                 ("a password without its host or scheme", "alice:secret", "must be a proxy address"),
                 ("a password holding a scheme's mark", "http://alice:secret://x@proxy:3128/x",
                  "must be a proxy address")]
        for name, value, says in cases:
            for where in ("file", "environment"):
                with self.subTest(name, where=where):
                    in_file, environ = (value, {}) if where == "file" else (None, {"https_proxy": value})
                    with self.assertRaises((config.SettingError, proxy.ProxySettingError)) as caught:
                        # The environment's is said where a hub would be reached through it.
                        self.route(in_file, environ).proxy_for("hub.example.org", 443)
                    line = str(caught.exception)
                    self.assertIn(says, line)
                    self.assertIn("CONNECTOR_HUB_PROXY" if where == "file" else "https_proxy", line)
                    self.assertNotIn("secret", line)
                    self.assertNotIn("\n", line)


class ProxyCase(HubCase):
    """A hub on HTTPS (loopback, the test's CA) and the installation's file
    naming it, for updates through a proxy."""

    def setUp(self):
        super().setUp()
        self.server = HubServer(self.hub)
        self.addCleanup(self.server.close)
        self.configure()
        self.config = UpdaterConfig(connect_timeout=5, read_timeout=5)

    def configure(self, proxy_url=None, ca=None):
        lines = [f"CONNECTOR_HUB={self.server.url()}", f"CONNECTOR_HUB_CA={ca or certificates().ca}"]
        if proxy_url is not None:
            lines.append(f"CONNECTOR_HUB_PROXY={proxy_url}")
        self.write(os.path.join(self.prefix, "connector.env"), "\n".join(lines) + "\n")

    def tinyproxy(self, ports=None, user=None):
        require_tinyproxy(self)
        server = Tinyproxy(os.path.join(self.root, f"tinyproxy-{len(os.listdir(self.root))}"),
                           ports or [self.server.port], user)
        server.start()
        self.addCleanup(server.stop)
        return server

    def stub(self, behaviour):
        server = StubProxy(behaviour)
        self.addCleanup(server.close)
        return server

    def failed_in_one_line(self, result):
        """The one line an update that failed ends with."""
        self.assertFalse(result.ok, self.lines)
        self.assertEqual(self.lines[-1], f"update failed: {result.message}")
        self.assertNotIn("\n", result.message)
        self.assertEqual(versions.read_version(self.bootstrap), "1.0.0")
        self.assertFalse(os.path.exists(self.user_tree))
        return result.message


class ThroughTinyproxyTest(ProxyCase):
    def test_an_update_tunnels_every_request_with_the_hubs_certificate_checked(self):
        tiny = self.tinyproxy()
        self.publish("1.1.0")
        target = f"127.0.0.1:{self.server.port}"
        with self.subTest("another CA: refused as without the proxy"):
            self.configure(tiny.url(), certificates().other_ca)
            self.assertIn("certificate not trusted", self.failed_in_one_line(self.apply()))
            self.assertEqual(tiny.tunnels(), [target])
        with self.subTest("the test's CA: installed"):
            self.configure(tiny.url())
            self.lines.clear()
            result = self.apply()
            self.assertTrue(result.ok, self.lines)
            self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
            # After the refused one: the first root, the manifest and the bundle, each in a tunnel of its own.
            self.assertEqual(tiny.tunnels(), [target] * 4)
            self.assertEqual([path for path, _ in self.server.requests][-3:],
                             ["/2.root.json", "/manifest.json", "/connector-1.1.0.tar.gz"])
        with self.subTest("the tree's objects: through the proxy as well"):
            self.publish("1.2.0", with_objects=True)
            tunnels, asked = len(tiny.tunnels()), len(self.server.requests)
            self.assertTrue(self.apply().ok, self.lines)
            self.assertEqual(versions.read_version(self.user_tree), "1.2.0")
            paths = [path for path, _ in self.server.requests[asked:]]
            self.assertTrue(any(path.startswith("/objects/") for path in paths), paths)
            # The next root and the manifest, each in a tunnel, and the objects' own.
            self.assertGreaterEqual(len(tiny.tunnels()) - tunnels, 3)

    def test_a_redirect_is_followed_through_the_proxy(self):
        tiny = self.tinyproxy()
        self.configure(tiny.url())
        self.publish("1.1.0")
        self.server.answers["/manifest.json"] = answer(302, [("Location", "/moved/manifest.json"),
                                                             ("Content-Length", "0")])
        with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
            moved = f.read()
        self.server.answers["/moved/manifest.json"] = answer(200, [("Content-Length", str(len(moved)))], moved)
        self.assertTrue(self.apply().ok, self.lines)
        self.assertEqual([path for path, _ in self.server.requests],
                         ["/2.root.json", "/manifest.json", "/moved/manifest.json", "/connector-1.1.0.tar.gz"])
        self.assertEqual(len(tiny.tunnels()), 4)

    def test_basic_authentication_right_and_wrong(self):
        tiny = self.tinyproxy(user=("alice", PASSWORD))
        self.publish("1.1.0")
        with self.subTest("a wrong password: one line, without it"):
            self.configure(tiny.url("alice:wrong-secret"))
            line = self.failed_in_one_line(self.apply())
            self.assertRegex(line, rf"^hub unreachable: {self.server.url()}2.root.json: the proxy "
                                   rf"{tiny.url()} refused the tunnel to 127.0.0.1:{self.server.port}: 40[17] ")
            self.assertIn("it refused the credentials", line)
            recorded = json.dumps(last_check.read(detect_platform()))
            for text in [*self.lines, recorded]:
                self.assertNotIn("wrong-secret", text)
                self.assertNotIn("alice", text)
        with self.subTest("no credentials: it says they are asked for"):
            self.configure(tiny.url())
            self.lines.clear()
            self.assertIn("it asks for credentials", self.failed_in_one_line(self.apply()))
        with self.subTest("the right ones, percent-encoded in the address"):
            self.configure(tiny.url("alice:s3cret%2Dw0rd"))
            self.lines.clear()
            self.assertTrue(self.apply().ok, self.lines)
            self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
            for text in [*self.lines, json.dumps(last_check.read(detect_platform()))]:
                self.assertNotIn("w0rd", text)


class MisbehavingProxyTest(ProxyCase):
    def test_a_proxy_that_refuses_ends_the_update_in_one_line_naming_it_and_its_answer(self):
        self.publish("1.1.0")
        hub = f"hub unreachable: {self.server.url()}2.root.json: "
        target = f"127.0.0.1:{self.server.port}"
        # (name, a proxy, the line after the hub's)
        cases = [("403 for the hub's port", lambda: self.tinyproxy(ports=[self.server.port + 1]),
                  r"the proxy {url} refused the tunnel to " + target + r": 403 \S"),
                 ("502", lambda: self.stub(b"HTTP/1.1 502 Bad Gateway\r\n\r\n"),
                  r"the proxy {url} refused the tunnel to " + target + ": 502 Bad Gateway$"),
                 ("the connection closed", lambda: self.stub("close"),
                  r"the proxy {url} closed the connection without answering CONNECT$"),
                 ("not HTTP", lambda: self.stub(b"SSH-2.0-OpenSSH\r\n\r\n"),
                  r"the proxy {url} answered CONNECT with 'SSH-2.0-OpenSSH', not HTTP$"),
                 ("a head past the bound", lambda: self.stub(b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * 70000 + b"\r\n\r\n"),
                  r"the proxy {url} answered CONNECT with more than 65536 bytes of head$"),
                 ("bytes before the tunnel opened", lambda: self.stub(b"HTTP/1.1 200 OK\r\n\r\nSSH-2.0-x\r\n"),
                  r"the proxy {url} sent data before the tunnel to " + target + " opened$"),
                 ("no proxy there", Nowhere, r"cannot reach the proxy {url}: Connection refused$")]
        for name, make, says in cases:
            with self.subTest(name):
                server = make()
                self.configure(server.url("alice:secret"))
                self.lines.clear()
                line = self.failed_in_one_line(self.apply())
                self.assertRegex(line, "^" + re.escape(hub) + says.format(url=re.escape(server.url())))
                self.assertNotIn("secret", line)

    def test_a_proxy_that_stalls_is_held_to_the_bounds_of_a_direct_fetch(self):
        self.publish("1.1.0")
        hub = f"hub unreachable: {self.server.url()}2.root.json: "
        # (name, what the proxy does, the bounds, the line)
        cases = [("no answer to CONNECT, within the connect time-out", "silent",
                  UpdaterConfig(connect_timeout=0.5, read_timeout=5),
                  re.escape(hub) + r"the proxy {url} did not answer CONNECT within 0.5 s$"),
                 ("no answer to CONNECT, within the whole answer's time", "silent",
                  UpdaterConfig(connect_timeout=5, read_timeout=5, fetch_timeout=0.5),
                  re.escape(f"hub {self.server.url()}: 2.root.json took longer than 0.5 s") + "$"),
                 ("the tunnel opens, then nothing", "open-then-stall",
                  UpdaterConfig(connect_timeout=0.5, read_timeout=5),
                  re.escape(hub) + "timed out$"),
                 ("the tunnel opens, then nothing within the whole answer's time", "open-then-stall",
                  UpdaterConfig(connect_timeout=5, read_timeout=5, fetch_timeout=0.5),
                  re.escape(f"hub {self.server.url()}: 2.root.json took longer than 0.5 s") + "$")]
        for name, behaviour, bounds, says in cases:
            with self.subTest(name):
                server = self.stub(behaviour)
                self.configure(server.url())
                self.lines.clear()
                self.assertRegex(self.failed_in_one_line(self.apply(config=bounds)),
                                 says.format(url=re.escape(server.url())))
                self.assertEqual(len(server.heads), 1, server.heads)
                self.assertTrue(server.heads[0].startswith(f"CONNECT 127.0.0.1:{self.server.port} HTTP/1.1\r\n"))


class EnvironmentTest(ProxyCase):
    def user_update(self, **environ):
        if AS_ROOT:  # the home is that user's
            os.makedirs(self.loose, exist_ok=True)
            self.give_home(NOBODY)
        return super().user_update(timeout=120, **environ)

    def test_a_user_command_takes_https_proxy_and_no_proxy_from_its_environment(self):
        refusing = self.stub(REFUSED)
        self.publish("1.1.0")
        with self.subTest("https_proxy: the proxy refuses"):
            ok, message, _ = self.user_update(https_proxy=refusing.url())
            self.assertFalse(ok)
            self.assertIn(f"the proxy {refusing.url()} refused the tunnel", message)
            self.assertEqual(len(refusing.heads), 1)
        with self.subTest("no_proxy names the hub: installed past it"):
            ok, message, lines = self.user_update(https_proxy=refusing.url(), no_proxy="example.org,127.0.0.1")
            self.assertTrue(ok, lines)
            self.assertEqual(lines[-1], "installed 1.1.0")
            self.assertEqual(len(refusing.heads), 1)
        self.publish("1.2.0")
        with self.subTest("an https_proxy this fetcher cannot use: one line"):
            ok, message, _ = self.user_update(https_proxy="socks5h://127.0.0.1:1080")
            self.assertFalse(ok)
            self.assertIn("socks5h:// proxies are not supported", message)
        with self.subTest("an https_proxy this fetcher cannot use stops no hub no_proxy names"):
            ok, message, lines = self.user_update(https_proxy="socks5h://127.0.0.1:1080", no_proxy="127.0.0.1")
            self.assertTrue(ok, lines)
            self.assertEqual(lines[-1], "installed 1.2.0")

    def enroll(self, **environ):
        """`enroll` of the test's hub, as root, in a process with `environ`."""
        return subprocess.run([PYTHON, "-S", "-c", MAIN, self.server.url(), "-", "--root",
                               os.path.join(self.prefix, "root.json")],
                              env=self.env(**environ), input="a-token\n", capture_output=True, text=True, timeout=60)

    def test_a_root_command_takes_no_proxy_from_its_environment(self):
        if not AS_ROOT:
            self.skipTest("needs root: a process running as root")
        refusing = self.stub(REFUSED)
        for name in ("https_proxy", "HTTPS_PROXY"):
            old = os.environ.get(name)
            os.environ[name] = refusing.url()
            self.addCleanup(lambda n=name, v=old: os.environ.pop(n) if v is None else os.environ.update({n: v}))
        self.publish("1.1.0")
        with self.subTest("update as root: directly"):
            self.assertTrue(self.apply().ok, self.lines)
        with self.subTest("enroll: directly"):
            done = self.enroll(https_proxy=refusing.url())
            self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(refusing.heads, [])
        tiny = self.tinyproxy()
        self.configure(tiny.url())
        with self.subTest("update as root: the file's proxy"):
            self.publish("1.2.0")
            self.assertTrue(self.apply().ok, self.lines)
            self.assertEqual(len(tiny.tunnels()), 3)
        with self.subTest("enroll: the file's proxy"):
            done = self.enroll(https_proxy=refusing.url())
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(len(tiny.tunnels()), 5)
        self.assertEqual(refusing.heads, [])

if __name__ == "__main__":
    unittest.main()
