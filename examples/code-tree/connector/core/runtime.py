"""The background runtime: a small HTTP endpoint on loopback that answers probes."""

import errno
import json
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from socketserver import TCPServer

from connector.core import presence
from connector.core.presence import PROBE_PATH
WATCH_SECONDS = 2.0


class _Handler(BaseHTTPRequestHandler):
    server_version = "connector"
    # A client that stalls cannot hold the runtime's end (or restart) for long.
    timeout = 10

    def do_GET(self):
        if self.path.split("?", 1)[0] != PROBE_PATH:
            self.send_error(404)
            return
        identity = dict(self.server.identity)
        challenge = self.headers.get(presence.CHALLENGE_HEADER, "")
        if challenge and len(challenge) <= 128:
            identity["proof"] = presence.proof(self.server.secret, challenge)
        body = json.dumps(identity).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        self.server.request_log(f"{self.client_address[0]} {format % args}")


class Server(ThreadingHTTPServer):
    # Requests already accepted are answered before the runtime ends or
    # restarts: server_close() waits for their threads.
    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True

    def __init__(self, family, sockaddr):
        self.address_family = family
        self.identity = {}
        self.secret = ""
        self.request_log = lambda message: None
        super().__init__(sockaddr, _Handler)

    def server_bind(self):
        # HTTPServer's own also asks the resolver for the host's full name,
        # at every start, for a name nothing here uses.
        TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def bind(family, sockaddr):
    """(server, taken): a server on sockaddr, or, when another process holds
    that port (another user's runtime, say), on a free port of the same host."""
    try:
        return Server(family, sockaddr), False
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
    return Server(family, (sockaddr[0], 0, *sockaddr[2:])), True


class RequestLog:
    """Request lines with a time stamp, appended to the chrome log."""

    def __init__(self, path):
        from connector.core import files
        # Never through a link, a FIFO or a file another user put at its place.
        self._file = files.open_log(path) if path else None
        self._lock = threading.Lock()

    def __call__(self, message):
        if self._file is None:
            return
        with self._lock:
            self._file.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S%z')} {message}\n")

    def close(self):
        if self._file is not None:
            self._file.close()


def serve(server, installed_version=None, on_start=None):
    """Serves until SIGTERM or SIGINT (returns None) or until
    installed_version(), asked every WATCH_SECONDS, names a version to move
    onto (returns it)."""
    stopped = threading.Event()
    moving_to = []

    def stop(*_):
        # shutdown() waits for serve_forever, so it cannot run in the handler itself.
        threading.Thread(target=server.shutdown).start()

    def watch():
        while not stopped.wait(WATCH_SECONDS):
            version = installed_version()
            if version:
                moving_to.append(version)
                server.shutdown()
                return

    previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        if on_start is not None:
            on_start()
        if installed_version is not None:
            threading.Thread(target=watch, daemon=True).start()
        server.serve_forever(poll_interval=0.2)
    finally:
        stopped.set()
        for s, handler in previous.items():
            signal.signal(s, handler)
        server.server_close()
    return moving_to[0] if moving_to else None
