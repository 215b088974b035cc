"""The background runtime: a small HTTP endpoint on loopback that answers probes."""

import json
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROBE_PATH = "/json/version"


class _Handler(BaseHTTPRequestHandler):
    server_version = "connector"

    def do_GET(self):
        if self.path.split("?", 1)[0] != PROBE_PATH:
            self.send_error(404)
            return
        body = json.dumps(self.server.identity).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        self.server.log(f"{self.client_address[0]} {format % args}")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, family, sockaddr, identity, log):
        self.address_family = family
        self.identity = identity
        self.log = log
        super().__init__(sockaddr, _Handler)


class Log:
    """Lines with a time stamp, appended to the chrome log when one is given."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8", buffering=1) if path else None
        self._lock = threading.Lock()

    def __call__(self, message):
        if self._file is None:
            return
        with self._lock:
            self._file.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S%z')} {message}\n")

    def close(self):
        if self._file is not None:
            self._file.close()


def serve(family, sockaddr, identity, log, on_start=None):
    """Serves until SIGTERM or SIGINT; returns 0."""
    server = _Server(family, sockaddr, identity, log)
    # shutdown() waits for serve_forever, so it cannot run in the handler itself.
    stop = lambda signum, frame: threading.Thread(target=server.shutdown).start()
    previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        log(f"listening on {server.server_address[0]}:{server.server_address[1]}")
        if on_start is not None:
            on_start()
        server.serve_forever(poll_interval=0.2)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        server.server_close()
        log("stopped")
    return 0
