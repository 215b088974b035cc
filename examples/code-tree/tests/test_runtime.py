import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from connector.gui.controller import _probe_cdp
from support import PYTHON, InstallationCase

MAIN = "import sys; from connector.__main__ import main; sys.exit(main(sys.argv[1:]))"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class RuntimeTest(InstallationCase):
    def start(self, *options, env_file=""):
        self.write(os.path.join(self.prefix, "connector.env"), env_file)
        proc = subprocess.Popen([PYTHON, "-S", "-c", MAIN, *options], env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self._stop, proc)
        return proc

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def run_main(self, *options, env_file=""):
        proc = self.start(*options, env_file=env_file)
        out, err = proc.communicate(timeout=30)
        return proc.returncode, out, err

    def test_answers_its_probe_until_a_signal_ends_it(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                port = free_port()
                log = os.path.join(self.root, f"chrome-{signum}.log")
                listen = f"127.0.0.1:{port}"
                proc = self.start("--listen", listen, "--profile", "work", "--chrome-log", log)
                self.assertTrue(wait_for(lambda: _probe_cdp(listen)), proc.stderr)
                with urllib.request.urlopen(f"http://{listen}/json/version", timeout=5) as r:
                    self.assertEqual(json.load(r)["profile"], "work")
                proc.send_signal(signum)
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertFalse(_probe_cdp(listen))
                with open(log, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(f"listening on 127.0.0.1:{port}", text)
                self.assertIn("GET /json/version", text)
                self.assertTrue(text.endswith("stopped\n"))

    def test_reports_the_running_trees_version_and_default_profile(self):
        listen = f"[::1]:{free_port()}" if socket.has_ipv6 else f"127.0.0.1:{free_port()}"
        proc = self.start("--listen", listen, "--profile", "")
        self.assertTrue(wait_for(lambda: _probe_cdp(listen)))
        host = listen.rpartition(":")[0]
        with urllib.request.urlopen(f"http://{host}:{listen.rpartition(':')[2]}/json/version", timeout=5) as r:
            body = json.load(r)
        with open(os.path.join(os.path.dirname(__file__), "..", "connector", "VERSION"), encoding="utf-8") as f:
            self.assertEqual(body, {"service": "connector", "version": f.read().strip(), "profile": "default"})
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_bad_options_give_a_message_and_status(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        cases = [
            ((), 2, "no listen address: set CONNECTOR_LISTEN in " + os.path.join(self.prefix, "connector.env")),
            (("--listen", "127.0.0.1"), 2, "expected host:port"),
            (("--listen", "127.0.0.1:99999"), 2, "bad port"),
            (("--listen", "127.0.0.1:1", "--colour"), 2, "unrecognized arguments: --colour"),
            (("--listen", "0.0.0.0:%d" % free_port()), 2, "is not on loopback"),
            (("--listen", busy), 1, "cannot listen on " + busy),
            (("--listen", "127.0.0.1:1", "--chrome-log", self.root), 1, "cannot open the chrome log"),
        ]
        for options, status, message in cases:
            with self.subTest(options=options):
                code, _, err = self.run_main(*options)
                self.assertEqual(code, status, err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
        code, _, err = self.run_main("--listen", "127.0.0.1:1", env_file="CONNECTOR_SYNC_SECONDS=soon\n")
        self.assertEqual((code, "must be a number of seconds" in err), (2, True))

    def test_the_installations_file_may_open_it_to_other_hosts(self):
        listen = f"0.0.0.0:{free_port()}"
        # The process environment alone does not open it.
        os.environ["CONNECTOR_ALLOW_REMOTE"] = "1"
        self.addCleanup(os.environ.pop, "CONNECTOR_ALLOW_REMOTE")
        self.assertEqual(self.run_main("--listen", listen)[0], 2)
        proc = self.start("--listen", listen, env_file="CONNECTOR_ALLOW_REMOTE=1\n")
        self.assertTrue(wait_for(lambda: _probe_cdp("127.0.0.1:" + listen.rpartition(":")[2])))
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)


class ProbeTest(unittest.TestCase):
    def serve_once(self, answer):
        """A server that accepts one connection and answers `answer` (or nothing)."""
        server = socket.socket()
        self.addCleanup(server.close)
        server.bind(("127.0.0.1", 0))
        server.listen()

        def handle():
            conn, _ = server.accept()
            with conn:
                conn.recv(4096)
                if answer is None:
                    time.sleep(3)
                else:
                    conn.sendall(answer)
        threading.Thread(target=handle, daemon=True).start()
        return "127.0.0.1:%d" % server.getsockname()[1]

    def test_false_for_anything_but_the_runtime(self):
        ok_body = b'{"service": "connector"}'
        cases = [
            ("empty", lambda: ""),
            ("garbage", lambda: "not an address"),
            ("nothing listening", lambda: f"127.0.0.1:{free_port()}"),
            ("not found", lambda: self.serve_once(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")),
            ("someone else's JSON", lambda: self.serve_once(b'HTTP/1.0 200 OK\r\n\r\n{"service": "other"}')),
            ("not HTTP", lambda: self.serve_once(b"SSH-2.0-x\r\n")),
        ]
        for label, listen in cases:
            with self.subTest(label):
                self.assertIs(_probe_cdp(listen()), False)
        self.assertIs(_probe_cdp(self.serve_once(b"HTTP/1.0 200 OK\r\n\r\n" + ok_body)), True)

    def test_a_silent_peer_is_given_up_on_within_a_second(self):
        listen = self.serve_once(None)
        start = time.monotonic()
        self.assertIs(_probe_cdp(listen), False)
        self.assertLess(time.monotonic() - start, 1.5)


if __name__ == "__main__":
    unittest.main()
