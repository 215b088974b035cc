"""A hub served by nginx on 127.0.0.1, as an operator would serve one: the
hub directory as the document root, the test CA's certificate, and a
configuration, pid file, logs and temporary paths of its own in a directory
of the case's. Its access log says what each request asked and got, and the
Basic user it named. It may ask for Basic authentication (auth_basic, an
htpasswd file made with `openssl passwd -apr1`, as an operator makes one),
or send every request on to another server."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest

from https_hub import certificates

NGINX = shutil.which("nginx", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"]))
START_SECONDS = 20

# One JSON object a line; empty fields stay empty, not "-".
_LOG_FORMAT = ('escape=json \'{"uri":"$uri","status":"$status","sent":"$body_bytes_sent","range":"$http_range",'
               '"if_range":"$http_if_range","if_none_match":"$http_if_none_match",'
               '"if_modified_since":"$http_if_modified_since","user":"$remote_user"}\'')


def require(case, found, reason):
    """Skips `case` with the reason when a server the tests start is
    missing; on CI, where the package list installs it, fails instead."""
    if found:
        return
    if os.environ.get("CI"):
        case.fail(reason)
    raise unittest.SkipTest(reason)


def require_nginx(case):
    require(case, NGINX, "nginx is not installed (tools/packages.txt lists it; tools/setup installs it)")


MTIME = 1_700_000_000  # the first of the manifests' own times


def new_etag(hub, n):
    """Gives the hub's manifest the n-th modification time of its own:
    nginx's ETag is the mtime in seconds and the size, so two manifests of
    one size written within a second would look the same to it."""
    moment = MTIME + n
    os.utime(os.path.join(hub, "manifest.json"), (moment, moment))


def serve_hub(case, rate=None, rated=r"\.tar\.gz$", env=""):
    """nginx serving the HubCase `case`'s hub over HTTPS until the case
    ends (start()'s `rate` and `rated`), named by the installation's file
    with the tests' authority and the lines `env` besides."""
    require_nginx(case)
    server = NginxHub(case.hub, os.path.join(case.root, "nginx"))
    server.start(rate, rated)
    case.addCleanup(server.stop)
    case.write(os.path.join(case.prefix, "connector.env"),
               f"CONNECTOR_HUB={server.url()}\nCONNECTOR_HUB_CA={certificates().ca}\n{env}")
    return server


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def listening(process, pid_file, port, what):
    """Whether `process` came to listen on 127.0.0.1:`port` (False: it
    ended first). The pid file is written once the listening socket is the
    server's own: a connection alone could reach whoever else holds the port."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with open(pid_file, encoding="ascii") as f:
                written = f.read().strip() == str(process.pid)
            if written:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
        except OSError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"{what} did not listen on 127.0.0.1:{port} within {START_SECONDS} s")


def ended(process):
    """Ends a server with SIGTERM, and for good when it does not go in time."""
    process.send_signal(signal.SIGTERM)
    try:
        process.communicate(timeout=START_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()


class NginxHub:
    """nginx serving `docroot`; bundles (*.tar.gz) sent at `rate` bytes a
    second when given. With `users` ({user: password}) every file asks for
    one of them (Basic); with `redirect` (a URL) every request is answered
    307 to the same path below it. start() and stop() may alternate; the
    port stays."""

    def __init__(self, docroot, top, users=None, redirect=None):
        self.docroot, self.top = docroot, top
        self.users, self.redirect = users, redirect
        self.port = None
        self.process = None
        self.log = os.path.join(top, "access.log")
        os.makedirs(os.path.join(top, "temp"), exist_ok=True)

    def _write_users(self):
        """The htpasswd file of self.users, each line as the hub's operator makes it."""
        path = os.path.join(self.top, "htpasswd")
        lines = []
        for user, password in self.users.items():
            made = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password, capture_output=True,
                                  text=True, check=True)
            lines.append(f"{user}:{made.stdout.strip()}\n")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(lines)
        return path

    def url(self):
        return f"https://127.0.0.1:{self.port}/"

    def _write_config(self, rate, rated):
        certs = certificates()
        temp = os.path.join(self.top, "temp")
        # As root the workers would be nobody, who may not reach a
        # temporary directory of root's.
        user = "user root root;\n" if os.geteuid() == 0 else ""
        limit = f"limit_rate {rate};" if rate else ""
        auth = f'auth_basic "hub"; auth_basic_user_file {self._write_users()};' if self.users is not None else ""
        moved = f"return 307 {self.redirect.rstrip('/')}$request_uri;" if self.redirect else ""
        config = f"""{user}worker_processes 1;
pid {self.top}/nginx.pid;
error_log {self.top}/error.log info;
events {{ worker_connections 64; }}
http {{
    default_type application/octet-stream;
    log_format hub {_LOG_FORMAT};
    access_log {self.log} hub;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{self.port} ssl;
        ssl_certificate {certs.cert};
        ssl_certificate_key {certs.key};
        root {self.docroot};
        {auth}
        {moved}
        location ~ {rated} {{ {limit} }}
    }}
}}
"""
        path = os.path.join(self.top, "nginx.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write(config)
        return path

    def start(self, rate=None, rated=r"\.tar\.gz$"):
        """Starts nginx and waits until it accepts connections; a port that
        someone else took meanwhile is traded for another. `rate` holds for
        the paths that match `rated`, a regular expression (bundles)."""
        for _ in range(5):
            self.port = self.port or _free_port()
            config = self._write_config(rate, rated)
            _remove(os.path.join(self.top, "nginx.pid"))
            self.process = subprocess.Popen(
                [NGINX, "-p", self.top, "-c", config, "-e", os.path.join(self.top, "error.log"),
                 "-g", "daemon off; master_process on;"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_listening():
                return
            _, err = self.process.communicate()
            self.process = None
            if b"Address already in use" not in err:
                raise AssertionError(f"nginx did not start: {err.decode(errors='replace')}")
            self.port = None
        raise AssertionError("nginx found no free port")

    def _wait_listening(self):
        return listening(self.process, os.path.join(self.top, "nginx.pid"), self.port, "nginx")

    def stop(self):
        """Stops at once (SIGTERM: a fast shutdown, which cuts every
        answer off where it is) and waits for the end."""
        if self.process is not None:
            ended(self.process)
        self.process = None

    def entries(self):
        """The access log's entries so far, each request's fields, once a
        request of the test's own is in it: with one worker, every earlier
        request is logged before it."""
        marker = f"/.settled-{time.monotonic_ns()}"
        context = ssl.create_default_context(cafile=certificates().ca)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(f"GET {marker} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                while tls.recv(65536):
                    pass
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            with open(self.log, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
            if entries and entries[-1]["uri"] == marker:
                return [e for e in entries if not e["uri"].startswith("/.settled-")]
            time.sleep(0.02)
        raise AssertionError(f"nginx did not log {marker} within {START_SECONDS} s")

    def forget(self):
        """Empties the access log, so that entries() holds only what comes next."""
        with open(self.log, "w", encoding="utf-8"):
            pass
