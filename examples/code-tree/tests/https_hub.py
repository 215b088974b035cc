"""A hub served over HTTPS on 127.0.0.1: a CA and a server certificate made
with the openssl command, and a server in a thread of the test process that
serves a directory and ends with the case."""

import atexit
import functools
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass


@dataclass(frozen=True)
class Certificates:
    ca: str  # the CA that signed the server's certificate
    other_ca: str  # a CA that signed nothing here
    cert: str  # for IP 127.0.0.1 only
    key: str


@functools.cache
def certificates():
    top = tempfile.mkdtemp(prefix="connector-certs-")
    os.chmod(top, 0o755)
    atexit.register(shutil.rmtree, top, True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=top, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *key, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
                "-subj", f"/CN=connector test {ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(top, "server.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    for name in os.listdir(top):
        os.chmod(os.path.join(top, name), 0o644)
    return Certificates(*(os.path.join(top, n) for n in ("ca.pem", "other-ca.pem", "server.pem", "server.key")))


def etag(data):
    """The strong ETag the server gives `data`."""
    return '"%s"' % hashlib.sha256(data).hexdigest()[:16]


def answer(status, headers=(), body=b""):
    """A handler for HubServer.answers that answers `status`, `headers` and `body`."""
    def handler(request):
        request.send_response(status)
        for name, value in headers:
            request.send_header(name, value)
        request.end_headers()
        request.wfile.write(body)
    return handler


class HubServer:
    """Serves the files of `directory` whole, with an ETag, whatever a
    request asks (no Range, no 304); `answers` maps a request path to a
    function of the request handler that answers instead (or returns False
    to have the file served after all). `requests` holds (path, headers) of
    each request, in order."""

    def __init__(self, directory):
        certs = certificates()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.cert, certs.key)
        self.directory = directory
        self.answers = {}
        self.requests = []
        self.released = threading.Event()  # ends every answer that stalls
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                hub.requests.append((path, self.headers))
                if path in hub.answers and hub.answers[path](self) is not False:
                    return
                # The hub's files and its objects below objects/, nothing above it.
                pieces = [p for p in path.split("/") if p]
                if not pieces or any(p in (".", "..") for p in pieces) or (len(pieces) > 1 and pieces[0] != "objects"):
                    self.send_error(404)
                    return
                try:
                    with open(os.path.join(hub.directory, *pieces), "rb") as f:
                        data = f.read()
                except OSError:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("ETag", etag(data))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            block_on_close = False

            def finish_request(self, request, client_address):
                # The handshake in the request's own thread: a client that
                # refuses the certificate ends only its own request.
                request.settimeout(20)
                try:
                    tls = context.wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError):
                    return
                try:
                    Handler(tls, client_address, self)
                finally:
                    tls.close()

            def handle_error(self, request, client_address):
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, host="127.0.0.1"):
        return f"https://{host}:{self.port}/"

    def stall(self, handler):
        self.released.wait(30)

    def trickle(self, name, at_once=None, interval=0.05, body=None):
        """A handler for `answers` that sends the file `name` (or `body`)
        with its length and ETag a byte each `interval`, each well within a
        read's time-out: the headers too, or only the body after its first
        `at_once` bytes. Ends when the client goes or the server closes."""
        def handler(request):
            data = body
            if data is None:
                with open(os.path.join(self.directory, name), "rb") as f:
                    data = f.read()
            head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(data)}\r\nETag: {etag(data)}\r\n\r\n".encode()
            raw = head + data
            start = 0 if at_once is None else len(head) + at_once
            request.close_connection = True
            try:
                request.wfile.write(raw[:start])
                for i in range(start, len(raw)):
                    if self.released.wait(interval):
                        return
                    request.wfile.write(raw[i:i + 1])
            except OSError:
                pass
        return handler

    def close(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()
