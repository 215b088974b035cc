"""HTTP proxies on 127.0.0.1 for the fetcher to tunnel through: tinyproxy,
as an organisation would run one, with a configuration, pid file and log of
its own in a directory of the case's; and a proxy of the test's own that
misbehaves on purpose (stalls, closes, answers what it is told)."""

import os
import re
import shutil
import socket
import subprocess
import threading

from nginx_hub import _free_port, _remove, ended, listening, require

TINYPROXY = shutil.which("tinyproxy", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/bin", "/usr/sbin"]))


def proxy_url(port, credentials=""):
    return f"http://{credentials + '@' if credentials else ''}127.0.0.1:{port}"


def require_tinyproxy(case):
    require(case, TINYPROXY, "tinyproxy is not installed (tools/packages.txt lists tinyproxy-bin; tools/setup "
                             "installs it)")


class Tinyproxy:
    """tinyproxy on 127.0.0.1, tunnelling to `ports` alone (any other port
    is refused with 403), asking for Basic authentication with `user`
    (user, password) when given."""

    def __init__(self, top, ports, user=None):
        self.top, self.ports, self.user = top, ports, user
        self.port = None
        self.process = None
        self.log = os.path.join(top, "tinyproxy.log")
        os.makedirs(top, exist_ok=True)

    def url(self, credentials=""):
        return proxy_url(self.port, credentials)

    def _write_config(self):
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", f'LogFile "{self.log}"', "LogLevel Connect",
                 f'PidFile "{self.top}/tinyproxy.pid"', "MaxClients 16", "Allow 127.0.0.1"]
        lines += [f"ConnectPort {port}" for port in self.ports]
        if self.user:
            lines.append(f"BasicAuth {self.user[0]} {self.user[1]}")
        path = os.path.join(self.top, "tinyproxy.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self):
        for _ in range(5):
            self.port = _free_port()
            config = self._write_config()
            _remove(os.path.join(self.top, "tinyproxy.pid"))
            # -d: in the foreground, a child of the test's that ends with it.
            self.process = subprocess.Popen([TINYPROXY, "-d", "-c", config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_listening():
                return
            _, err = self.process.communicate()
            self.process = None
            if b"in use" not in err:
                raise AssertionError(f"tinyproxy did not start: {err.decode(errors='replace')}")
        raise AssertionError("tinyproxy found no free port")

    def _wait_listening(self):
        return listening(self.process, os.path.join(self.top, "tinyproxy.pid"), self.port, "tinyproxy")

    def stop(self):
        if self.process is not None:
            ended(self.process)
        self.process = None

    def tunnels(self):
        """The targets of the CONNECT requests logged so far."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return re.findall(r"Request \(file descriptor \d+\): CONNECT (\S+) HTTP", f.read())


class Nowhere:
    """A port of 127.0.0.1 where no proxy listens."""

    def __init__(self):
        self.port = _free_port()

    def url(self, credentials=""):
        return proxy_url(self.port, credentials)


class StubProxy:
    """A proxy of the test's own on 127.0.0.1 that reads each request's head
    and then does what `behaviour` says: "silent" answers nothing, "close"
    closes the connection, "open-then-stall" answers 200 and then carries
    nothing, or bytes to answer and close. `heads` holds each head read."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.heads = []
        self.released = threading.Event()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, credentials=""):
        return proxy_url(self.port, credentials)

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        head = b""
        try:
            conn.settimeout(30)
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.heads.append(head.decode("latin-1"))
            if self.behaviour == "close":
                return
            if self.behaviour == "open-then-stall":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            elif isinstance(self.behaviour, bytes):
                conn.sendall(self.behaviour)
                return
            self.released.wait(60)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.released.set()
        self.server.close()
