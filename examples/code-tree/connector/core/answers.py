"""The runtime's answer to one request head: the probe's identity with its
proof, and nothing for a request that names another site.

It answers only requests that name it: a Host of the address it listens
on (or localhost over loopback) at its port, and no Origin of another site.
A web page whose own name an attacker points at loopback would otherwise
read the answers as its own.
"""

import io
import json

from connector.core import presence
from connector.core.presence import PROBE_PATH


_handler = None


def handler_class():
    """The class that answers one request head read by the loop, made when
    the first server is: http.server and what it loads (email, http.client,
    ssl) cost every process that loads this module, the update's start check
    included, and only a runtime that listens needs them."""
    global _handler
    if _handler is None:
        from http.server import BaseHTTPRequestHandler

        class Handler(BaseHTTPRequestHandler):
            """Answers one request head read by the loop; the answer is kept in
            `answer` for the loop to send."""

            server_version = "connector"

            def setup(self):
                head, self.local_address = self.request
                self.rfile = io.BytesIO(head)
                self.wfile = io.BytesIO()

            def parse_request(self):
                if not super().parse_request():
                    return False
                refused = refusal(self.headers, self.server.server_address, self.local_address, self.server.names)
                if refused is None:
                    return True
                # Nothing of this runtime for a page that reached it under another site's name.
                self.send_response(refused)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return False

            def finish(self):
                self.answer = self.wfile.getvalue()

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

        _handler = Handler
    return _handler


def _host_spelling(host):
    """One spelling of a host: an address as ipaddress writes it (an IPv4
    address mapped into IPv6 as IPv4), a name in lower case."""
    import ipaddress
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return host.lower()
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return str(ip)


def _authority(text):
    """(host, port) that a Host value or an origin's "host[:port]" names,
    or None when it is no such thing. An IPv6 address comes in brackets;
    no port is HTTP's 80."""
    if text.startswith("["):
        host, sep, port = text[1:].partition("]")
        if not sep or ":" not in host or (port and not port.startswith(":")):
            return None
        port = port[1:] if port else "80"
    else:
        host, sep, port = text.partition(":")
        if not sep:
            port = "80"
        elif ":" in port:
            return None
    if not host or not (port.isascii() and port.isdigit() and len(port) <= 5):
        return None
    return _host_spelling(host), int(port)


def _own_authorities(listening, local, names=()):
    """What a request may name this runtime by: the address it listens on
    and the one the connection reached (they differ for a wildcard), the
    names it was told to listen by, at its port, and localhost when the
    connection came over loopback."""
    import ipaddress
    port = local[1]
    hosts = {_host_spelling(listening[0]), _host_spelling(local[0]), *map(_host_spelling, names)}
    if ipaddress.ip_address(_host_spelling(local[0]).split("%")[0]).is_loopback:
        hosts.add("localhost")
    return {(host, port) for host in hosts}


def refusal(headers, listening, local, names=()):
    """The status that refuses a request which names another site than this
    runtime (421 for its Host, 403 for its Origin), or None to answer it.
    A browser names the site it believes it reaches, whatever address that
    name resolved to; "null" and https origins are never this runtime."""
    own = _own_authorities(listening, local, names)
    hosts = headers.get_all("Host") or []
    if len(hosts) != 1 or _authority(hosts[0].strip(" \t")) not in own:
        return 421
    origins = headers.get_all("Origin") or []
    if origins:
        scheme, sep, rest = origins[0].strip(" \t").partition("://")
        if len(origins) != 1 or not sep or scheme.lower() != "http" or _authority(rest) not in own:
            return 403
    return None
