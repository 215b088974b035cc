"""The background runtime (`run`) as a daemon, each figure beside a baseline measured in the same run.

    /usr/bin/python3.11 bench/daemon.py build/release/stage/bin/tollvane-connector [SECTION...]

SECTION is one of idle, load, hostile, move (all of them by default).

- idle: wake-ups per minute and CPU per hour of an idle `run`, against
  `sleep infinity` and a listener blocked in accept() (BENCH_IDLE_SECONDS, 60);
- load: probes per second, median and p99 with 1, 16, 64 and 256 clients
  sending what `status` sends, against `python3.11 -m http.server`
  (BENCH_LOAD_SECONDS a point, 5);
- hostile: the owner's `status` while another process holds 1,100
  connections sending one byte every 3 s, and the time SIGTERM takes then;
- move: failed probes of 16 clients probing every 20 ms (as `status` does,
  from the record each time) across updates onto new trees and a newer
  bootstrap tree, without and with 200 connections that never send.

Needs root: the installation (the reference tree at 1.0.0 as the bootstrap
tree, an environment file) is mounted over the shell's fixed prefix in a
private mount namespace.
"""

import hashlib
import hmac
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from common import free_port, prefix_of_build, stop, switches_and_cpu, tasks_of

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3.11"
# BENCH_CODE_TREE: another folder holding a `connector` tree, to compare with.
CODE_TREE = os.environ.get("BENCH_CODE_TREE") or os.path.join(SOURCE, "examples", "code-tree")


# The clients, run as their own processes: `daemon.py --clients ...`.

def probe(host, port, secret, seconds=1.0):
    """What `status` sends and checks; raises on any failure."""
    deadline = time.monotonic() + seconds
    challenge = os.urandom(16).hex()
    with socket.create_connection((host, port), timeout=seconds) as s:
        s.sendall(f"GET /json/version HTTP/1.0\r\nHost: {host}:{port}\r\n"
                  f"X-Connector-Challenge: {challenge}\r\n\r\n".encode())
        answer = b""
        while True:
            s.settimeout(max(deadline - time.monotonic(), 0.001))
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200"):
        raise OSError(f"answer {head[:40]!r}")
    if secret is not None:
        expected = hmac.new(secret.encode(), challenge.encode(), hashlib.sha256).hexdigest()
        if json.loads(body).get("proof") != expected:
            raise OSError("no proof")


def read_record(path):
    with open(path, encoding="utf-8") as f:
        record = json.load(f)
    host, _, port = record["address"].rpartition(":")
    return host, int(port), record["secret"]


def clients_main(threads, seconds, pause, target):
    """target: host:port (no proof checked) or the path of a runtime's record (read at every probe)."""
    latencies, failures = [], [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                if ":" in target and not os.path.exists(target):
                    host, _, port = target.rpartition(":")
                    probe(host, int(port), None)
                else:
                    probe(*read_record(target))
                with lock:
                    latencies.append(time.monotonic() - start)
            except (OSError, ValueError, KeyError):
                with lock:
                    failures[0] += 1
            if pause:
                time.sleep(pause)
    workers = [threading.Thread(target=client) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps({"latencies": latencies, "failures": failures[0]}))


def run_clients(clients, seconds, target, pause=0.0):
    """clients probe loops in up to 8 processes; returns (probes/s, median ms, p99 ms, failed, total)."""
    procs = []
    per = [clients // min(clients, 8) + (1 if i < clients % min(clients, 8) else 0) for i in range(min(clients, 8))]
    for n in per:
        procs.append(subprocess.Popen([PYTHON, "-E", "-s", __file__, "--clients", str(n), str(seconds), str(pause),
                                       target], stdout=subprocess.PIPE))
    latencies, failed = [], 0
    for p in procs:
        out = json.loads(p.communicate()[0])
        latencies += out["latencies"]
        failed += out["failures"]
    latencies.sort()
    total = len(latencies) + failed
    if not latencies:
        return 0.0, 0.0, 0.0, failed, total
    return (len(latencies) / seconds, statistics.median(latencies) * 1000,
            latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000, failed, total)


# Hostile connections from another process: `daemon.py --hold ...`.

def hold_main(count, drip_seconds, host, port):
    """Keeps count connections open to host:port, each sending one byte every
    drip_seconds (never, when 0), opening a new one for each that is closed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 100)), hard))
    socks = []

    def fresh():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        return s
    socks = [fresh() for _ in range(count)]
    print("ready", flush=True)
    while True:
        time.sleep(drip_seconds or 0.5)
        for i, s in enumerate(socks):
            try:
                if drip_seconds:
                    s.send(b"G")
                elif s.recv(1) == b"":
                    raise OSError
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                socks[i] = fresh()


def hold(count, drip_seconds, address):
    host, _, port = address.rpartition(":")
    proc = subprocess.Popen([PYTHON, "-E", "-s", __file__, "--hold", str(count), str(drip_seconds), host, port],
                            stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return proc


# The runtime under test, in a private installation.

def wait(predicate, seconds=60, what="the state"):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(0.02)


class Installation:
    def __init__(self, shell, root):
        self.shell = shell
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        self.home = os.path.join(root, "home")
        self.loose = os.path.join(self.home, ".local", "share", "tollvane-connector")
        self.hub = os.path.join(root, "hub")
        self.listen = f"127.0.0.1:{free_port()}"
        self.write_tree(os.path.join(self.prefix, "connector"), "1.0.0")
        os.makedirs(self.home)
        with open(os.path.join(self.prefix, "connector.env"), "w") as f:
            f.write(f"CONNECTOR_LISTEN={self.listen}\nCONNECTOR_PROFILE=default\nCONNECTOR_HUB=file://{self.hub}\n")
        subprocess.run(["mount", "--bind", self.prefix, prefix_of_build(shell)], check=True)
        self.env = {"HOME": self.home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        self.status()  # adopts and compiles the tree

    @staticmethod
    def write_tree(where, version):
        shutil.rmtree(where, ignore_errors=True)
        shutil.copytree(os.path.join(CODE_TREE, "connector"), where, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(where, "VERSION"), "w") as f:
            f.write(version + "\n")

    def status(self):
        return subprocess.run([self.shell, "status"], env=self.env, capture_output=True, text=True).stdout.strip()

    def record_path(self):
        return os.path.join(self.loose, "runtime.json")

    def start(self):
        errors = tempfile.TemporaryFile(dir=self.root)
        proc = subprocess.Popen([self.shell, "run"], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=errors, preexec_fn=service_limits)
        wait(lambda: self.status() == "connected" or proc.poll() is not None, what="the runtime")
        if proc.poll() is not None:
            errors.seek(0)
            raise SystemExit(f"the runtime ended: {errors.read().decode()}")
        return proc

    def served_version(self):
        try:
            with open(self.record_path()) as f:
                return json.load(f).get("version")
        except (OSError, ValueError):
            return None

    def publish(self, version):
        sys.path.insert(0, CODE_TREE)
        import make_bundle
        tree = os.path.join(self.root, "publish", version, "connector")
        self.write_tree(tree, version)
        make_bundle.publish(tree, self.hub)


def service_limits():
    """The descriptor limit a service manager gives a user's service."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def idle(inst):
    seconds = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
    listener = ("import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); print(flush=True); "
                "s.accept()")
    procs = {"sleep infinity": subprocess.Popen(["sleep", "infinity"]),
             "python3.11 listener blocked in accept()": subprocess.Popen([PYTHON, "-I", "-c", listener],
                                                                         stdout=subprocess.PIPE),
             "shell run (reference tree)": inst.start()}
    procs["python3.11 listener blocked in accept()"].stdout.readline()
    time.sleep(1)  # past the start
    before = {name: switches_and_cpu(p.pid) for name, p in procs.items()}
    time.sleep(seconds)
    after = {name: switches_and_cpu(p.pid) for name, p in procs.items()}
    print(f"\nidle for {seconds:.0f} s: wake-ups per minute, CPU per hour")
    for name, p in procs.items():
        wakes = (after[name][0] - before[name][0]) * 60 / seconds
        cpu = (after[name][1] - before[name][1]) * 3600 / seconds
        print(f"  {name:42} {wakes:8.1f} /min {cpu:8.2f} s/h  ({len(tasks_of(p.pid))} threads)")
        stop(p)


def load(inst):
    seconds = float(os.environ.get("BENCH_LOAD_SECONDS", "5"))
    docs = os.path.join(inst.root, "docs")
    os.makedirs(os.path.join(docs, "json"))
    with open(os.path.join(docs, "json", "version"), "w") as f:
        f.write('{"service": "connector"}')
    port = free_port()
    baseline = subprocess.Popen([PYTHON, "-I", "-m", "http.server", "--bind", "127.0.0.1", "--directory", docs,
                                 str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: _connects(port), what="http.server")
    runtime = inst.start()
    print(f"\nload: clients probing back to back for {seconds:.0f} s, each probe given 1 s as by status")
    print(f"  {'clients':>7} {'server':28} {'probes/s':>9} {'median ms':>10} {'p99 ms':>8} {'failed':>12}")
    try:
        for clients in (1, 16, 64, 256):
            for name, target in (("shell run", inst.record_path()), ("python3.11 -m http.server",
                                                                       f"127.0.0.1:{port}")):
                rate, median, p99, failed, total = run_clients(clients, seconds, target)
                print(f"  {clients:7} {name:28} {rate:9.0f} {median:10.2f} {p99:8.2f} {failed:6} of {total}")
    finally:
        stop(runtime)
        stop(baseline)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def hostile(inst):
    runtime = inst.start()
    attacker = hold(1100, 3, inst.listen)
    try:
        seen = {"connected": 0, "other": 0}
        fds, threads = [], []
        _, cpu_before = switches_and_cpu(runtime.pid)
        start = time.monotonic()
        for _ in range(15):
            time.sleep(1)
            seen["connected" if inst.status() == "connected" else "other"] += 1
            fds.append(descriptors(runtime.pid))
            threads.append(len(tasks_of(runtime.pid)))
        _, cpu_after = switches_and_cpu(runtime.pid)
        busy = (cpu_after - cpu_before) / (time.monotonic() - start) * 100
        print("\nhostile: another process holds 1,100 connections, each sending a byte every 3 s")
        print(f"  owner's status: connected {seen['connected']} of {seen['connected'] + seen['other']}")
        print(f"  runtime: at most {max(fds)} descriptors (limit {_soft_limit(runtime.pid)}), "
              f"{max(threads)} threads, {busy:.0f} % of a CPU")
        start = time.monotonic()
        runtime.terminate()
        try:
            runtime.wait(30)
            print(f"  SIGTERM to the end, under that load: {(time.monotonic() - start) * 1000:.0f} ms")
        except subprocess.TimeoutExpired:
            print("  SIGTERM to the end, under that load: not ended after 30 s")
    finally:
        attacker.kill()
        attacker.wait()
        stop(runtime)


def _soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "?"


def move(inst):
    runtime = inst.start()
    moves = [("update to 1.1.0", "1.1.0", None, 0), ("update to 1.2.0", "1.2.0", None, 0),
             ("newer bootstrap tree 1.3.0", "1.3.0", "bootstrap", 0),
             ("update to 1.4.0, 200 silent connections held", "1.4.0", None, 200)]
    print("\nmove: 16 clients probing every 20 ms, as status does (from the record, 1 s each)")
    try:
        for name, version, how, silent in moves:
            attacker = hold(silent, 0, inst.listen) if silent else None
            result = {}
            clients = threading.Thread(target=lambda: result.update(
                figures=run_clients(16, 6, inst.record_path(), pause=0.02)))
            clients.start()
            time.sleep(1)
            start = time.monotonic()
            if how == "bootstrap":
                inst.write_tree(os.path.join(inst.prefix, "connector"), version)
            else:
                inst.publish(version)
                subprocess.run([inst.shell, "update"], env=inst.env, stdout=subprocess.DEVNULL, check=True)
            wait(lambda: inst.served_version() == version, what=f"the move onto {version}")
            moved = time.monotonic() - start
            clients.join()
            if attacker is not None:
                attacker.kill()
                attacker.wait()
            _, _, p99, failed, total = result["figures"]
            print(f"  {name:46} failed {failed} of {total} probes; p99 {p99:.0f} ms; "
                  f"serving the new tree {moved:.2f} s after it was asked for; same process: "
                  f"{runtime.poll() is None}")
    finally:
        stop(runtime)


SECTIONS = {"idle": idle, "load": load, "hostile": hostile, "move": move}


def main(shell, sections):
    if os.environ.get("BENCH_INSIDE") != "1":
        # One private mount namespace for the whole run.
        subprocess.run(["unshare", "--mount", "--propagation", "private", "--", PYTHON, __file__, shell, *sections],
                       env={**os.environ, "BENCH_INSIDE": "1"}, check=True)
        return
    for name in sections or SECTIONS:
        root = tempfile.mkdtemp(prefix="connector-bench-")
        try:
            SECTIONS[name](Installation(shell, root))
        finally:
            subprocess.run(["umount", prefix_of_build(shell)], stderr=subprocess.DEVNULL)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1] == "--clients":
        clients_main(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "--hold":
        hold_main(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        main(os.path.abspath(sys.argv[1]), sys.argv[2:])
