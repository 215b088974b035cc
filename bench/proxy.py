"""What a proxy costs an update: the fetches of one update (the next root,
the manifest, the bundle) through tinyproxy against the same fetches made
directly, over links made far by a relay that delays every byte, measured
in one run.

    /usr/bin/python3.11 bench/proxy.py [ONE_WAY_MS]

No root and no netem: a relay of its own, in front of whatever is far,
holds each chunk ONE_WAY_MS (25 by default) each way and a connection's
first bytes one round trip more, as a TCP handshake over that link would
(the kernel completes a loopback handshake at once). Two places for the
proxy: beside the machine, with the hub far from both (the usual office);
and beside the hub, both far from the machine. The figure is the extra
time over the round trip, for the update and for each connection, the
median of BENCH_PROXY_RUNS alternating rounds (7 by default). Needs
tinyproxy (Debian's tinyproxy-bin).
"""

import heapq
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODE_TREE = os.path.join(SOURCE, "examples", "code-tree")
sys.path[:0] = [CODE_TREE, os.path.join(CODE_TREE, "tests")]
from connector.core import hub, proxy  # noqa: E402
from connector.core.updater_config import UpdaterConfig  # noqa: E402
from https_hub import HubServer, certificates  # noqa: E402
from proxy_server import TINYPROXY, Tinyproxy  # noqa: E402

ONE_WAY = float(sys.argv[1]) / 1000 if len(sys.argv) > 1 else 0.025
RUNS = int(os.environ.get("BENCH_PROXY_RUNS", "7"))
BUNDLE_BYTES = 100_000


class Relay:
    """Forwards connections on 127.0.0.1 to `upstream` (host, port), each
    chunk ONE_WAY later each way, the first bytes of a connection a round
    trip later still."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                near, _ = self.server.accept()
            except OSError:
                return
            far = socket.create_connection(self.upstream)
            for s in (near, far):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            opened = time.monotonic()
            threading.Thread(target=self._pump, args=(near, far, opened + 2 * ONE_WAY), daemon=True).start()
            threading.Thread(target=self._pump, args=(far, near, 0), daemon=True).start()

    def _pump(self, src, dst, not_before):
        due, ready = [], threading.Condition()
        done = []

        def deliver():
            while True:
                with ready:
                    while not due:
                        if done:
                            return
                        ready.wait()
                    when, n, chunk = due[0]
                    wait = when - time.monotonic()
                    if wait > 0:
                        ready.wait(wait)
                        continue
                    heapq.heappop(due)
                try:
                    if chunk:
                        dst.sendall(chunk)
                    else:
                        dst.shutdown(socket.SHUT_WR)
                except OSError:
                    return

        sender = threading.Thread(target=deliver, daemon=True)
        sender.start()
        n = 0
        while True:
            try:
                chunk = src.recv(65536)
            except OSError:
                chunk = b""
            n += 1
            with ready:
                heapq.heappush(due, (max(time.monotonic(), not_before) + ONE_WAY, n, chunk))
                ready.notify()
            if not chunk:
                break
        with ready:
            done.append(True)
            ready.notify()


def update_fetches(url, route, config):
    """The hub's part of an update, timed: the next root (none), the
    manifest and the bundle, each over a connection of its own."""
    where = hub.open_hub(url, certificates().ca, config, route)
    start = time.perf_counter()
    where.read("2.root.json", 1 << 20, optional=True)
    where.read("manifest.json", 1 << 20)
    with tempfile.TemporaryFile() as f:
        where.download("bundle.tar.gz", f, BUNDLE_BYTES, lambda *a: None)
    return time.perf_counter() - start


def main():
    if not TINYPROXY:
        raise SystemExit("tinyproxy is not installed (Debian's tinyproxy-bin)")
    top = tempfile.mkdtemp(prefix="connector-bench-proxy-")
    try:
        docroot = os.path.join(top, "hub")
        os.makedirs(docroot)
        with open(os.path.join(docroot, "manifest.json"), "w") as f:
            f.write('{"signed": {}, "signatures": []}\n')
        with open(os.path.join(docroot, "bundle.tar.gz"), "wb") as f:
            f.write(os.urandom(BUNDLE_BYTES))
        server = HubServer(docroot)
        far_hub = Relay(("127.0.0.1", server.port))
        config = UpdaterConfig()
        # (place, the hub's address, the proxy's address for the route)
        tinies = []
        for ports in ([far_hub.port], [server.port]):
            tiny = Tinyproxy(os.path.join(top, f"tinyproxy-{len(tinies)}"), ports)
            tiny.start()
            tinies.append(tiny)
        far_proxy = Relay(("127.0.0.1", tinies[1].port))
        places = [("beside the machine, the hub far", far_hub.port, tinies[0].port),
                  ("beside the hub, both far", far_hub.port, far_proxy.port)]
        print(f"one way {ONE_WAY * 1000:g} ms (a round trip {2 * ONE_WAY * 1000:g} ms), {RUNS} rounds, "
              f"3 connections an update, a bundle of {BUNDLE_BYTES // 1000} kB")
        print("| the proxy | direct, ms | through the proxy, ms | extra round trips: update, per connection |")
        print("|---|---|---|---|")
        for place, hub_port, proxy_port in places:
            direct_url = f"https://127.0.0.1:{hub_port}/"
            # Beside the hub, the proxy reaches the hub itself, not its far relay.
            via_url = direct_url if proxy_port == tinies[0].port else f"https://127.0.0.1:{server.port}/"
            route = proxy.Route(proxy.parse_proxy(f"http://127.0.0.1:{proxy_port}"))
            update_fetches(direct_url, proxy.DIRECT, config)  # warm: the modules, the CA, the relays' threads
            direct, via = [], []
            for _ in range(RUNS):
                direct.append(update_fetches(direct_url, proxy.DIRECT, config))
                via.append(update_fetches(via_url, route, config))
            d, v = statistics.median(direct), statistics.median(via)
            extra = (v - d) / (2 * ONE_WAY)
            print(f"| {place} | {d * 1000:.0f} | {v * 1000:.0f} | {extra:+.2f}, {extra / 3:+.2f} |")
        for tiny in tinies:
            tiny.stop()
        server.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
