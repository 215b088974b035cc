"""Listen addresses: "host:port", or "[v6 address]:port"."""

from connector.core.errors import ConnectorError
from connector.core.files import shown


class AddressError(ConnectorError, ValueError):
    """A listen address that names nothing to listen on; the text says why."""


def parse_address(text):
    """Returns (host, port); raises AddressError saying what is wrong."""
    text = text.strip()
    if not text:
        raise AddressError("no address given")
    if text.startswith("["):
        host, sep, rest = text[1:].partition("]")
        if not sep or not rest.startswith(":"):
            raise AddressError(f"expected [address]:port, got {shown(text)}")
        port = rest[1:]
    else:
        host, sep, port = text.rpartition(":")
        if not sep or ":" in host:
            raise AddressError(f"expected host:port, got {shown(text)}")
    if not host:
        raise AddressError(f"no host in {shown(text)}")
    if not (port.isascii() and port.isdigit() and 0 < int(port) < 65536):
        raise AddressError(f"bad port in {shown(text)}")
    return host, int(port)


def resolve(host, port):
    """The first stream address for host and port: (family, sockaddr);
    AddressError with the resolver's reason."""
    import socket
    try:
        # An ASCII name is its own IDNA form: as bytes it spares every start the idna codec.
        infos = socket.getaddrinfo(host.encode("ascii") if host.isascii() else host, port, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError) as e:
        raise AddressError(str(e)) from None
    family, _, _, _, sockaddr = infos[0]
    return family, sockaddr


def is_loopback(sockaddr):
    import ipaddress
    return ipaddress.ip_address(sockaddr[0].split("%")[0]).is_loopback


def format_address(sockaddr):
    """"host:port" (or "[v6]:port") of a socket address."""
    host, port = sockaddr[0], sockaddr[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
