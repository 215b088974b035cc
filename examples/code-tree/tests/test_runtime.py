import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest
import urllib.request

from connector.core import presence, versions, watch
from connector.gui.controller import _probe_cdp
from connector.platform import detect_platform
from support import PYTHON, InstallationCase, accepts, read_until, wait_for

MAIN = "import sys; from connector.__main__ import main; sys.exit(main(sys.argv[1:]))"


def answers(listen):
    """Whether this user's runtime answers, as `status` asks, without its line on why not."""
    return presence.probe_identity(listen, detect_platform()) is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RuntimeCase(InstallationCase):
    def start(self, *options, env_file="", env=None, main=MAIN, stderr=subprocess.PIPE):
        self.write(os.path.join(self.prefix, "connector.env"), env_file)
        proc = subprocess.Popen([PYTHON, "-S", "-c", main, *options], env=env or self.env(),
                                stdout=subprocess.PIPE, stderr=stderr, text=True)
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

    def record(self):
        with open(os.path.join(self.loose, "runtime.json"), encoding="utf-8") as f:
            return json.load(f)

    def has_record(self):
        return os.path.exists(os.path.join(self.loose, "runtime.json"))


def raw_request(where, lines):
    """(status, body) of the answer to a GET whose request line and header
    lines are sent exactly as given."""
    with socket.create_connection(where, timeout=5) as s:
        s.sendall("".join(line + "\r\n" for line in lines).encode("latin-1") + b"\r\n")
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


class RuntimeTest(RuntimeCase):
    def test_answers_its_probe_until_a_signal_ends_it(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                port = free_port()
                log = os.path.join(self.root, f"chrome-{signum}.log")
                listen = f"127.0.0.1:{port}"
                proc = self.start("--listen", listen, "--profile", "work", "--chrome-log", log)
                self.assertTrue(wait_for(lambda: answers(listen)), proc.stderr)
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
        self.assertTrue(wait_for(lambda: answers(listen)))
        host = listen.rpartition(":")[0]
        with urllib.request.urlopen(f"http://{host}:{listen.rpartition(':')[2]}/json/version", timeout=5) as r:
            body = json.load(r)
        with open(os.path.join(os.path.dirname(__file__), "..", "connector", "VERSION"), encoding="utf-8") as f:
            self.assertEqual(body, {"service": "connector", "version": f.read().strip(), "profile": "default"})
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_a_stop_as_soon_as_it_listens_ends_it_as_a_stop(self):
        # Many times over, since the moment is short: a runtime that listened
        # before it took its signals was ended by them and left its record.
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                port = free_port()
                proc = self.start("--listen", f"127.0.0.1:{port}")
                deadline = time.monotonic() + 30
                while not accepts(("127.0.0.1", port)) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.001)
                proc.terminate()
                _, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0, err)
                self.assertFalse(self.has_record())

    def test_a_runtime_opened_to_other_hosts_by_name_answers_that_name(self):
        # Listening by a name of the local network: clients name it so, not by its address.
        import email.message
        from connector.core import answers
        where = ("192.0.2.7", 9222)
        for name, host, expected in [("the name it listens by", "box.lan:9222", None),
                                     ("the name in capitals", "BOX.LAN:9222", None),
                                     ("its address", "192.0.2.7:9222", None),
                                     ("the name at another port", "box.lan:9223", 421),
                                     ("another name", "attacker.test:9222", 421)]:
            with self.subTest(name):
                headers = email.message.Message()
                headers["Host"] = host
                self.assertEqual(answers.refusal(headers, where, where, {"box.lan"}), expected)

    def test_answers_only_requests_that_name_it(self):
        # A page whose own name resolves to loopback (rebinding) sends that name;
        # a page of any other site sends its Origin.
        challenge = f"{presence.CHALLENGE_HEADER}: c"
        loopback = [
            ("the address it listens on", ["Host: 127.0.0.1:{port}"], 200),
            ("localhost", ["Host: localhost:{port}"], 200),
            ("localhost in capitals", ["Host: LocalHost:{port}"], 200),
            ("its own origin", ["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"], 200),
            ("localhost's origin", ["Host: localhost:{port}", "Origin: HTTP://localhost:{port}"], 200),
            ("another site's name", ["Host: attacker.test:{port}"], 421),
            ("a name that begins with localhost", ["Host: localhost.attacker.test:{port}"], 421),
            ("no Host", [], 421),
            ("no Host, HTTP/1.0", ["GET /json/version HTTP/1.0"], 421),
            ("two Hosts", ["Host: 127.0.0.1:{port}", "Host: attacker.test:{port}"], 421),
            ("the same Host twice", ["Host: 127.0.0.1:{port}", "Host: 127.0.0.1:{port}"], 421),
            ("another port", ["Host: 127.0.0.1:{other}"], 421),
            ("no port (80)", ["Host: 127.0.0.1"], 421),
            ("an empty port", ["Host: 127.0.0.1:"], 421),
            ("another loopback address", ["Host: 127.0.0.2:{port}"], 421),
            ("another site's origin", ["Host: 127.0.0.1:{port}", "Origin: http://attacker.test:{port}"], 403),
            ("a page on another port", ["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{other}"], 403),
            ("a sandboxed page (null)", ["Host: 127.0.0.1:{port}", "Origin: null"], 403),
            ("an https origin", ["Host: 127.0.0.1:{port}", "Origin: https://127.0.0.1:{port}"], 403),
            ("two origins", ["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}",
                             "Origin: http://attacker.test:{port}"], 403),
            ("another path, another site's name", ["GET / HTTP/1.1", "Host: attacker.test:{port}"], 421),
        ]
        ipv6 = [
            ("the address it listens on", ["Host: [::1]:{port}"], 200),
            ("the address spelled out", ["Host: [0:0:0:0:0:0:0:1]:{port}", "Origin: http://[::1]:{port}"], 200),
            ("localhost", ["Host: localhost:{port}"], 200),
            ("the IPv4 loopback address", ["Host: 127.0.0.1:{port}"], 421),
            ("no brackets", ["Host: ::1:{port}"], 421),
            ("another site's name", ["Host: attacker.test:{port}"], 421),
        ]
        # Opened to other hosts, through loopback here: the recorded wildcard, which the
        # owner's probe names, and the address the connection reached.
        wildcard = [
            ("the address it listens on", ["Host: 0.0.0.0:{port}"], 200),
            ("the address the connection reached", ["Host: 127.0.0.1:{port}"], 200),
            ("localhost", ["Host: localhost:{port}"], 200),
            ("another site's name", ["Host: attacker.test:{port}"], 421),
        ]
        runs = [("127.0.0.1", "127.0.0.1", loopback), ("0.0.0.0", "127.0.0.1", wildcard)]
        if socket.has_ipv6:
            runs.append(("[::1]", "::1", ipv6))
        for listen_host, connect_host, rows in runs:
            port = free_port()
            listen = f"{listen_host}:{port}"
            proc = self.start("--listen", listen, env_file="CONNECTOR_ALLOW_REMOTE=1\n")
            self.assertTrue(wait_for(lambda: answers(listen) or proc.poll() is not None), proc.stderr)
            for name, lines, expected in rows:
                with self.subTest(listen=listen_host, case=name):
                    lines = [line.format(port=port, other=port + 1) for line in lines]
                    if not lines or not lines[0].startswith("GET "):
                        lines.insert(0, "GET /json/version HTTP/1.1")
                    lines.insert(1, challenge)
                    status, body = raw_request((connect_host, port), lines)
                    self.assertEqual(status, expected, lines)
                    if expected == 200:
                        self.assertIn("proof", json.loads(body))
                    else:
                        self.assertEqual(body, b"")
            proc.terminate()
            self.assertEqual(proc.wait(timeout=10), 0)

    def test_with_a_hub_known_it_checks_by_default_and_imports_the_updater_only_for_a_check(self):
        # Waits for the hub check's thread, then says what the start loaded and stops the runtime.
        watch = ("import os, signal, threading, time\n"
                 "def watch():\n"
                 "    deadline = time.monotonic() + 30\n"
                 "    while not any(t.name.endswith('(_sync_loop)') for t in threading.enumerate()):\n"
                 "        if time.monotonic() > deadline:\n"
                 "            os._exit(3)\n"
                 "        time.sleep(0.02)\n"
                 "    print(*sorted(sys.modules), flush=True)\n"
                 "    os.kill(os.getpid(), signal.SIGTERM)\n"
                 "threading.Thread(target=watch, daemon=True).start()\n")
        # The first check comes at a random time of the first four hours: not within this case.
        proc = self.start("--listen", f"127.0.0.1:{free_port()}", main="import sys\n" + watch + MAIN,
                          env_file=f"CONNECTOR_HUB={self.root}/hub\n")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        loaded = set(out.split())
        self.assertEqual(loaded & {"connector.core.updater", "connector.core.state_sync", "connector.core.hub",
                                   "connector.core.trust", "tarfile"}, set())

    def test_bad_options_give_a_message_and_a_status_the_unit_does_not_restart_on(self):
        cases = [
            ((), 78, "no listen address: set CONNECTOR_LISTEN in " + os.path.join(self.prefix, "connector.env")),
            (("--listen", "127.0.0.1"), 78, "expected host:port"),
            (("--listen", "127.0.0.1:99999"), 78, "bad port"),
            (("--listen", "127.0.0.1:1", "--colour"), 2, "unrecognized arguments: --colour"),
            (("--profile", "p", "--listen"), 2, "argument --listen: expected one argument"),
            (("--listen=127.0.0.1",), 78, "expected host:port, got '127.0.0.1'"),
            (("--listen", "0.0.0.0:%d" % free_port()), 78, "is not on loopback"),
            (("--listen", "192.0.2.1:%d" % free_port()), 78, "cannot listen on 192.0.2.1"),
        ]
        env_file = "CONNECTOR_ALLOW_REMOTE=1\n"
        for options, status, message in cases:
            with self.subTest(options=options):
                code, _, err = self.run_main(*options, env_file="" if "0.0.0.0" in str(options) else env_file)
                self.assertEqual(code, status, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
        code, _, err = self.run_main("--listen", "127.0.0.1:1", env_file="CONNECTOR_SYNC_SECONDS=soon\n")
        self.assertEqual((code, "must be a number of seconds" in err), (78, True))

    def test_a_taken_port_gives_this_users_runtime_a_port_of_its_own(self):
        taken = socket.socket()  # another user's runtime, or any other server
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = "127.0.0.1:%d" % taken.getsockname()[1]
        proc = self.start("--listen", listen)
        self.assertTrue(wait_for(lambda: answers(listen) or proc.poll() is not None), proc.stderr)
        record = self.record()
        self.assertEqual(record["listen"], listen)
        self.assertNotEqual(record["address"], listen)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.loose, "runtime.json")).st_mode), 0o600)
        # A second runtime of the same user says where the first one is.
        code, _, err = self.run_main("--listen", listen)
        self.assertEqual(code, 78)
        self.assertIn(f"already running at {record['address']}", err)
        proc.terminate()
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([line.split(": ", 1)[1] for line in err.splitlines()], [
            f"version {versions.running_version()}, profile default, pid {proc.pid}",
            f"{listen} is taken (by another user's runtime or another server); listening on {record['address']} instead",
            f"listening on {record['address']}", "stopped"])
        self.assertFalse(os.path.exists(os.path.join(self.loose, "runtime.json")))
        self.assertFalse(_probe_cdp(listen))

    def test_under_the_journal_lines_carry_its_priority_prefix(self):
        err_path = os.path.join(self.root, "journal")
        with open(err_path, "w") as err:
            st = os.fstat(err.fileno())
            env = self.env(JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
            done = subprocess.run([PYTHON, "-S", "-c", MAIN, "--listen", "127.0.0.1:99999"], env=env,
                                  stderr=err, timeout=30)
        self.assertEqual(done.returncode, 78)
        with open(err_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<3>listen address '127.0.0.1:99999': bad port in '127.0.0.1:99999'\n")

    def test_a_chrome_log_that_cannot_be_opened_is_reported_and_the_runtime_serves(self):
        listen = f"127.0.0.1:{free_port()}"
        proc = self.start("--listen", listen, "--chrome-log", self.root)
        self.assertTrue(wait_for(lambda: answers(listen) or proc.poll() is not None))
        proc.terminate()
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(f"cannot open the chrome log {self.root}: Is a directory; serving without it", err)

    def test_a_relative_chrome_log_lies_in_the_users_own_place(self):
        listen = f"127.0.0.1:{free_port()}"
        proc = self.start("--listen", listen, "--chrome-log", "chrome.log")
        self.assertTrue(wait_for(lambda: answers(listen)))
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)
        log = os.path.join(self.loose, "chrome.log")
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        with open(log, encoding="utf-8") as f:
            self.assertIn("GET /json/version", f.read())

    def test_the_installations_file_may_open_it_to_other_hosts(self):
        listen = f"0.0.0.0:{free_port()}"
        # The process environment alone does not open it.
        os.environ["CONNECTOR_ALLOW_REMOTE"] = "1"
        self.addCleanup(os.environ.pop, "CONNECTOR_ALLOW_REMOTE")
        self.assertEqual(self.run_main("--listen", listen)[0], 78)
        proc = self.start("--listen", listen, env_file="CONNECTOR_ALLOW_REMOTE=1\n")
        self.assertTrue(wait_for(lambda: answers(listen)))
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)


def connect_all(address, count):
    """count connections to address, made at once; a connection the kernel
    has not taken yet is still being made."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(address)
        socks.append(s)
    return socks


def connected(socks):
    _, writable, _ = select.select([], socks, [], 0)
    return len(writable) == len(socks)


def closed_by_peer(sock):
    """True once the other end has closed (or reset) the connection."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(4096) == b""
    except OSError:
        return True


class DaemonTest(RuntimeCase):
    """The runtime under many clients, hostile ones and a move onto new code."""

    def start_serving(self, **kwargs):
        listen = f"127.0.0.1:{free_port()}"
        proc = self.start("--listen", listen, **kwargs)
        self.assertTrue(wait_for(lambda: answers(listen) or proc.poll() is not None), proc.stderr)
        self.assertIsNone(proc.poll())
        host, port = listen.split(":")
        return proc, listen, (host, int(port))

    def hold(self, socks):
        for s in socks:
            self.addCleanup(s.close)
        return socks

    def test_connections_made_while_it_is_busy_wait_in_the_backlog_and_are_answered(self):
        proc, listen, where = self.start_serving()
        os.kill(proc.pid, signal.SIGSTOP)  # busy: it takes no connection for now
        self.addCleanup(os.kill, proc.pid, signal.SIGCONT)
        socks = self.hold(connect_all(where, 100))
        # A small backlog drops the rest, and they wait in the kernel's retries.
        self.assertTrue(wait_for(lambda: connected(socks)), "the kernel did not take 100 waiting connections")
        for s in socks:
            s.setblocking(True)
            s.sendall(f"GET /json/version HTTP/1.0\r\nHost: {listen}\r\n\r\n".encode())
        os.kill(proc.pid, signal.SIGCONT)
        for s in socks:
            s.settimeout(30)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.0 200 "), answer)

    def test_stalled_clients_are_cut_off_and_cannot_hold_its_end(self):
        proc, _, where = self.start_serving()
        silent, dripping = self.hold(connect_all(where, 2))
        self.assertTrue(wait_for(lambda: connected([silent, dripping])))
        dripped = 0

        def drip_until_closed():
            nonlocal dripped
            # A byte at a time, each well within any time-out per read.
            if select.select([dripping], [], [], 0.2)[0]:
                return closed_by_peer(dripping)
            dripping.send(b"GET /json/version HTTP/1.0\r\n"[dripped % 28:][:1])
            dripped += 1
            return False
        self.assertTrue(wait_for(drip_until_closed, 60), "a client sending a byte at a time was never cut off")
        self.assertTrue(wait_for(lambda: closed_by_peer(silent)), "a silent client was never cut off")
        # Clients that stall at the moment of a stop do not hold it.
        held = self.hold(connect_all(where, 50))
        self.assertTrue(wait_for(lambda: connected(held)))
        for s in held[:25]:
            s.send(b"GET /json/ver")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_the_owner_is_answered_while_others_hold_more_connections_than_it_has_descriptors(self):
        limit = 128
        main = ("import resource; resource.setrlimit(resource.RLIMIT_NOFILE, "
                f"({limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1])); " + MAIN)
        proc, listen, where = self.start_serving(main=main)
        crowd = self.hold(connect_all(where, 3 * limit))
        stop = threading.Event()

        def keep_them_going():
            # A byte now and then, well within any time-out per read.
            while not stop.wait(0.5):
                for s in crowd:
                    try:
                        s.send(b"G")
                    except OSError:
                        pass
        dripping = threading.Thread(target=keep_them_going)
        dripping.start()
        self.addCleanup(dripping.join)
        self.addCleanup(stop.set)
        self.assertTrue(wait_for(lambda: connected(crowd), 30), "the kernel did not take them all")
        # Every attempt is a whole `status`: it tries once, for a second.
        self.assertTrue(any(answers(listen) for _ in range(5)), "the owner's probe found no room")
        self.assertIsNone(proc.poll())
        self.assertLess(len(os.listdir(f"/proc/{proc.pid}/fd")), limit)
        # The oldest of the crowd made room.
        self.assertTrue(wait_for(lambda: closed_by_peer(crowd[0])))

    def start_from_user_tree(self, version, **kwargs):
        self.copy_tree(self.user_tree, version)
        env = self.env()
        env["PYTHONPATH"] = os.pathsep.join([self.build, self.loose, os.environ.get("CONNECTOR_CARRIED_DIR", "")])
        return self.start_serving(env=env, **kwargs)

    def install(self, version):
        """A new per-user tree, swapped in as the updater swaps it."""
        new, old = self.user_tree + ".new", self.user_tree + ".old"
        self.copy_tree(new, version)
        os.rename(self.user_tree, old)
        os.rename(new, self.user_tree)
        shutil.rmtree(old)

    def test_moves_onto_a_newly_installed_tree_without_a_failed_probe(self):
        stderr = open(os.path.join(self.root, "stderr"), "w+", encoding="utf-8")
        self.addCleanup(stderr.close)
        proc, listen, _ = self.start_from_user_tree("1.0.0", stderr=stderr)
        before = self.record()
        failures, answered, stop = [], [], threading.Event()

        def probe():
            # As `status` does, from the record each time; the start of the new
            # code may take long on a loaded machine, and waiting is no failure.
            while not stop.is_set():
                record = presence.read(detect_platform())
                identity = record and presence.probe_record(record, seconds=30)
                (answered if identity else failures).append(identity and identity["version"])
        probes = [threading.Thread(target=probe) for _ in range(4)]
        for t in probes:
            t.start()
        self.assertTrue(wait_for(lambda: "1.0.0" in answered))
        for version in ("1.1.0", "1.2.0"):
            self.install(version)
            self.assertTrue(wait_for(lambda: version in answered, 60), f"the runtime never moved onto {version}")
        stop.set()
        for t in probes:
            t.join()
        self.assertEqual(failures, [])
        after = self.record()
        self.assertEqual({k: after[k] for k in ("pid", "secret", "address", "version")},
                         {"pid": proc.pid, "secret": before["secret"], "address": before["address"],
                          "version": "1.2.0"})
        proc.terminate()
        self.assertEqual(proc.wait(timeout=20), 0)
        stderr.seek(0)
        lines = [line.split(": ", 1)[1] for line in stderr.read().splitlines()]
        self.assertEqual(lines, [
            f"version 1.0.0, profile default, pid {proc.pid}", f"listening on {listen}",
            "version 1.1.0 was installed; restarting on it",
            f"version 1.1.0, profile default, pid {proc.pid}", f"listening on {listen}",
            "version 1.2.0 was installed; restarting on it",
            f"version 1.2.0, profile default, pid {proc.pid}", f"listening on {listen}", "stopped"])
        self.assertFalse(os.path.exists(os.path.join(self.loose, "runtime.json")))

    def test_it_ends_by_itself_once_its_installation_is_removed(self):
        stderr = open(os.path.join(self.root, "stderr"), "w+", encoding="utf-8")
        self.addCleanup(stderr.close)
        proc, _, _ = self.start_from_user_tree("1.0.0", stderr=stderr)
        # As the package's removal leaves it: the installation's directory gone, the user's tree kept.
        shutil.rmtree(self.prefix)
        self.assertEqual(proc.wait(timeout=30), 0)
        stderr.seek(0)
        self.assertEqual([line.split(": ", 1)[1] for line in stderr.read().splitlines()][-2:],
                         ["the installation was removed; stopping", "stopped"])
        self.assertFalse(self.has_record())
        self.assertTrue(os.path.isdir(self.user_tree))

    def test_a_stop_as_it_moves_ends_it_as_a_stop(self):
        # The stop comes as the old image starts the new one: it waits for the new image's handler.
        for attempt, version in enumerate(("1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0")):
            with self.subTest(attempt=attempt):
                shutil.rmtree(self.user_tree, ignore_errors=True)
                proc, _, _ = self.start_from_user_tree("1.0.0")
                self.install(version)
                self.assertTrue(read_until(proc.stderr, f"version {version} was installed; restarting on it"),
                                "it never moved")
                proc.terminate()
                _, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, 0, err)
                self.assertFalse(self.has_record())


    def test_a_thread_of_the_runtime_never_takes_a_stop(self):
        # A stop the system handed to it while the main thread holds the signals for the move would be lost.
        code = ("import signal, threading\n"
                "from connector.core import runtime\n"
                "signals, masks = runtime.StopSignals(), []\n"
                "signals.start_thread(lambda: masks.append(signal.pthread_sigmask(signal.SIG_BLOCK, [])))\n"
                "while not masks:\n"
                "    threading.Event().wait(0.01)\n"
                "mine = signal.pthread_sigmask(signal.SIG_BLOCK, [])\n"
                "print(sorted(set(signals.SIGNALS) & masks[0]) == sorted(signals.SIGNALS), set(signals.SIGNALS) & mine)\n")
        done = subprocess.run([PYTHON, "-S", "-c", code], env=self.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual((done.stdout, done.stderr), ("True set()\n", ""))


# Reads the runtime's answer as the page's own and shows it in the title.
REBOUND_PAGE = b"""<html><head><title>start</title></head><body><script>
fetch("/json/version", {headers: {"X-Connector-Challenge": "c"}})
  .then(r => r.text().then(t => { document.title = "read " + r.status + " " + t; }))
  .catch(e => { document.title = "failed " + e; });
</script></body></html>"""


class BrowserTest(RuntimeCase):
    """A real browser on a page whose site's name an attacker rebinds to loopback."""

    def serve_rebound_site(self, port):
        """The site at 127.0.0.2 on the runtime's port: its page at /, and every
        other request passed on to the runtime, as the page's name reaches it
        once rebound to 127.0.0.1. The browser sees one origin throughout."""
        import socketserver

        class Site(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                if head.startswith(b"GET / "):
                    self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                                         % len(REBOUND_PAGE) + REBOUND_PAGE)
                    return
                with socket.create_connection(("127.0.0.1", port), timeout=5) as runtime:
                    runtime.sendall(head)
                    while chunk := runtime.recv(4096):
                        self.request.sendall(chunk)

        site = socketserver.ThreadingTCPServer(("127.0.0.2", port), Site)
        site.daemon_threads = True
        threading.Thread(target=site.serve_forever, daemon=True).start()
        self.addCleanup(site.server_close)
        self.addCleanup(site.shutdown)

    def title_after_its_script(self, url):
        """The page's title once its script has run, as headless Chromium dumps it."""
        import html
        import re
        profile = os.path.join(self.root, "chromium")
        # As root it runs only without its sandbox; the page is this test's own.
        command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                   "--host-resolver-rules=MAP attacker.test 127.0.0.2", "--virtual-time-budget=5000",
                   "--dump-dom", url]
        title = None
        for _ in range(10):
            dom = subprocess.run(command, capture_output=True, text=True, timeout=60).stdout
            found = re.search(r"<title>(.*?)</title>", dom, re.S)
            title = found and html.unescape(found.group(1))
            if title not in (None, "start"):
                break
        return title

    def test_a_page_whose_name_is_rebound_to_loopback_reads_nothing(self):
        if shutil.which("chromium") is None:
            self.skipTest("needs chromium (Debian's package) for a real browser page")
        port = free_port()
        listen = f"127.0.0.1:{port}"
        proc = self.start("--listen", listen)
        self.assertTrue(wait_for(lambda: answers(listen) or proc.poll() is not None), proc.stderr)
        self.serve_rebound_site(port)
        # The runtime's refusal reached the page, and nothing of the runtime with it.
        self.assertEqual(self.title_after_its_script(f"http://attacker.test:{port}/"), "read 421 ")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)


class TreeWatchTest(InstallationCase):
    """When the runtime moves: the decision, and the change notification that brings it on."""

    def setUp(self):
        super().setUp()
        self.copy_tree(self.user_tree, "1.0.0")

    def install(self, tree, version):
        new = tree + ".new"
        self.copy_tree(new, version)
        shutil.rmtree(tree, ignore_errors=True)
        os.rename(new, tree)

    def test_which_installed_tree_it_moves_onto(self):
        cases = [
            # (name, bootstrap tree at start, what is installed: (tree, version)..., the move)
            ("another per-user tree", "1.0.0", [("user", "1.1.0")], "1.1.0"),
            ("an older per-user tree (a downgrade)", "1.0.0", [("user", "0.9")], "0.9"),
            ("the same version again", "1.0.0", [("user", "1.0.0")], None),
            ("a newer bootstrap tree", "1.0.0", [("bootstrap", "1.2.0")], "1.2.0"),
            ("an older bootstrap tree", "1.0.0", [("bootstrap", "0.9")], None),
            ("a newer bootstrap tree that was there at start, not adopted", "1.2.0", [], None),
            ("a per-user tree first, then the bootstrap", "1.0.0", [("bootstrap", "1.2.0"), ("user", "1.1.0")],
             "1.1.0"),
        ]
        for name, at_start, installs, moves_to in cases:
            with self.subTest(name):
                self.install(self.user_tree, "1.0.0")
                self.install(self.bootstrap, at_start)
                now = [0.0]
                w = watch.TreeWatch(self.user_tree, self.bootstrap, "1.0.0", None, lambda: now[0])
                for tree, version in installs:
                    self.install(self.user_tree if tree == "user" else self.bootstrap, version)
                self.assertIsNone(w.due(), "looked before its time")
                now[0] += watch.POLL_SECONDS
                self.assertEqual(w.due(), moves_to)

    def test_only_a_change_of_a_tree_wakes_it(self):
        self.copy_tree(self.bootstrap, "1.0.0")
        for tree in (self.user_tree, self.bootstrap):
            with self.subTest(tree):
                notifier = watch.open_notifier()
                self.assertIsNotNone(notifier, "no inotify on Linux")
                w = watch.TreeWatch(self.user_tree, self.bootstrap, "1.0.0", notifier, time.monotonic)
                self.addCleanup(w.close)
                # What the runtime and its users write beside the trees is no reason to look.
                self.write(os.path.join(self.loose, "runtime.json"), "{}")
                self.write(os.path.join(self.user_tree, "__pycache__", "x.pyc"), "")
                self.write(os.path.join(self.prefix, "connector.env"), "")
                # The kernel queues an event before the call that caused it returns.
                self.assertTrue(select.select([w.fileno()], [], [], 0)[0])
                w.readable()
                self.assertIsNone(w.wake_at())
                self.install(tree, "1.1.0")
                self.assertTrue(select.select([w.fileno()], [], [], 0)[0])
                w.readable()
                self.assertLessEqual(w.wake_at() - time.monotonic(), watch.SETTLE_SECONDS)


class ProbeTest(InstallationCase):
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

    def test_false_for_anything_but_this_users_runtime(self):
        runtime_like = b'HTTP/1.0 200 OK\r\n\r\n{"service": "connector", "proof": "%s"}'
        cases = [
            ("empty", lambda: ""),
            ("garbage", lambda: "not an address"),
            ("nothing listening", lambda: f"127.0.0.1:{free_port()}"),
            ("not found", lambda: self.serve_once(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")),
            ("someone else's JSON", lambda: self.serve_once(b'HTTP/1.0 200 OK\r\n\r\n{"service": "other"}')),
            ("not HTTP", lambda: self.serve_once(b"SSH-2.0-x\r\n")),
            # Another user's runtime: it answers as a runtime, without this user's secret.
            ("another user's runtime", lambda: self.serve_once(runtime_like % (b"0" * 64))),
        ]
        for label, listen in cases:
            with self.subTest(label):
                address = listen()
                self.write_record(address, address)
                self.assertIs(_probe_cdp(address), False)
        with self.subTest("a record made for another listen value"):
            self.assertIs(_probe_cdp("127.0.0.1:1"), False)

    def write_record(self, listen, address):
        os.makedirs(self.loose, exist_ok=True)
        with open(os.path.join(self.loose, "runtime.json"), "w", encoding="utf-8") as f:
            json.dump({"listen": listen, "address": address, "secret": "s" * 64}, f)

    def test_the_probe_loads_only_what_it_follows(self):
        # What `status` pays for at every start: never the runtime's server, the updater or path
        # objects; sockets, JSON and HMAC only when there is a record to follow.
        code = ("import sys; from connector.gui.controller import _probe_cdp; _probe_cdp(sys.argv[1]); "
                "print(*sorted(sys.modules))")
        never = {"http.server", "http.client", "ssl", "tarfile", "pathlib", "argparse", "connector.core.updater",
                 "connector.core.storage", "connector.core.runtime"}
        for label, with_record, not_yet in (("no record", False, {"json", "socket", "hmac", "re"}),
                                            ("a record", True, set())):
            with self.subTest(label):
                # A server of its own each: saying why there is no answer knocks once too.
                listen = self.serve_once(b'HTTP/1.0 200 OK\r\n\r\n{"service": "connector"}')
                if with_record:
                    self.write_record(listen, listen)
                loaded = set(subprocess.run([PYTHON, "-S", "-c", code, listen], env=self.env(), capture_output=True,
                                            text=True, check=True).stdout.split())
                self.assertEqual(loaded & (never | not_yet), set())
                if with_record:
                    self.assertTrue({"json", "socket", "hmac"} <= loaded)

    def test_a_silent_peer_is_given_up_on_within_a_second(self):
        listen = self.serve_once(None)
        self.write_record(listen, listen)
        start = time.monotonic()
        self.assertIs(_probe_cdp(listen), False)
        self.assertLess(time.monotonic() - start, 1.5)


if __name__ == "__main__":
    unittest.main()
