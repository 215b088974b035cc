"""A tunnel to a hub through an HTTP proxy: `CONNECT host:port`, on a socket
already connected to the proxy, within the time the fetch's clock leaves.

Whatever goes wrong is an OSError whose text names the proxy (never its
credentials) and its answer, so that the fetcher reports it as it reports a
connection that fails; the time of the whole answer running out stays the
TimeoutError the fetcher's clock turns into its own line.
"""

from connector.core import address, files


class TunnelError(OSError):
    """The proxy refused the tunnel, or failed on the way to it."""


def open_tunnel(sock, host, port, proxy, clock, most, max_answer):
    """Asks the proxy (a proxy.Proxy) on `sock` for a tunnel to host:port;
    returns once it is open, with nothing of the hub's read. Each step waits
    at most `most` and no longer than `clock` leaves; the proxy's answer may
    be `max_answer` bytes long at most."""
    target = address.format_address((host, port))
    lines = [f"CONNECT {target} HTTP/1.1", f"Host: {target}", "User-Agent: tollvane-connector-updater"]
    if proxy.authorization:
        lines.append(f"Proxy-Authorization: {proxy.authorization}")
    head, end = bytearray(), -1
    try:
        sock.settimeout(clock.timeout(most))
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        while end < 0:
            if len(head) >= max_answer:
                raise TunnelError(f"the proxy {proxy.shown} answered CONNECT with more than {max_answer} bytes of head")
            sock.settimeout(clock.timeout(most))
            chunk = sock.recv(min(4096, max_answer - len(head)))
            if not chunk:
                raise TunnelError(f"the proxy {proxy.shown} closed the connection without answering CONNECT"
                                  if not head else f"the proxy {proxy.shown} closed the connection in its answer")
            head += chunk
            # Searched from the new bytes alone: a proxy that sends a byte at a time costs no more.
            end = head.find(b"\r\n\r\n", max(0, len(head) - len(chunk) - 3))
    except TimeoutError:
        if clock.cut:
            raise  # the whole answer's time: the fetcher's own line
        raise TunnelError(f"the proxy {proxy.shown} did not answer CONNECT within {most:g} s") from None
    except TunnelError:
        raise
    except OSError as e:
        raise TunnelError(f"the proxy {proxy.shown}: {e.strerror or e}") from None
    rest = head[end + 4:]
    status = bytes(head[:end]).split(b"\r\n", 1)[0].decode("latin-1")
    version, _, answer = status.partition(" ")
    code = answer[:3]
    if not version.startswith("HTTP/") or not (code.isascii() and code.isdigit()):
        raise TunnelError(f"the proxy {proxy.shown} answered CONNECT with {files.shown(status)}, not HTTP")
    if not code.startswith("2"):
        hint = ""
        if code in ("401", "407"):  # some proxies, tinyproxy among them, answer CONNECT with a 401
            hint = ("; it refused the credentials in the proxy's address" if proxy.authorization else
                    "; it asks for credentials: http://user:password@host:port")
        raise TunnelError(f"the proxy {proxy.shown} refused the tunnel to {target}: "
                          f"{files.cut(_printable(answer.strip()))}{hint}")
    if rest:
        # The hub speaks only once the handshake starts: bytes before it are not its.
        raise TunnelError(f"the proxy {proxy.shown} sent data before the tunnel to {target} opened")


def _printable(text):
    return "".join(c if c.isprintable() else " " for c in text)
