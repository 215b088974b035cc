"""Which HTTP proxy, if any, carries the connection to an HTTPS hub.

A user command follows the convention other tools follow: `https_proxy`
(or `HTTPS_PROXY`) names the proxy and `no_proxy` (or `NO_PROXY`) the hosts
reached without it; with no proxy in its environment it takes the
installation's `CONNECTOR_HUB_PROXY`, as a process running as root and a
runtime the service manager starts do (they see no login shell's
environment). `CONNECTOR_HUB_PROXY=none` reaches the hub directly whatever
the environment says. Only http:// proxies: the tunnel's own TLS, to the
hub, is the one that is checked.

A proxy's address may carry credentials (`http://user:password@host:3128`):
they are kept as the Proxy-Authorization value alone, and every message
names the proxy by `shown`, which has none.
"""

import ipaddress
import urllib.parse

from connector.core import address, files
from connector.core.errors import ConnectorError
from connector.core.record import Frozen

NONE = "none"
_USAGE = "http://[user:password@]host[:port], or none"


class ProxySettingError(ConnectorError):
    """An https_proxy that names no proxy this fetcher can use: said where a
    connection would go through it, as it is (no ValueError, which the
    fetcher would take for a hub's malformed answer)."""


class Proxy(Frozen):
    """A proxy to tunnel through: host (ASCII, an IPv6 address without
    brackets), port, the Proxy-Authorization value ("" for none), and the
    name messages show (no credentials)."""
    __slots__ = ("host", "port", "authorization", "shown")
    _defaults = dict(authorization="")


def shown(text):
    """A proxy setting as a message may show it: without what stands
    before an "@", where credentials would be, nor a port that is no
    number (a password whose host was left out)."""
    text = text.strip()
    # The scheme is what leads, not a "://" inside a password.
    end = text.find("://")
    scheme = text[:end + 3] if end > 0 and text[0].isalpha() and \
        all(c.isalnum() or c in "+.-" for c in text[:end]) else ""
    rest = text[len(scheme):].rpartition("@")[2]
    host, colon, port = rest.rpartition(":")
    if colon and "]" not in port and not port.rstrip("/").isdigit():
        rest = host + ":..."
    return files.shown(scheme + rest)


def parse_proxy(text):
    """The Proxy that `text` names (http://, or no scheme, which means it);
    ValueError, whose text never holds the credentials, for anything else."""
    text = text.strip()
    scheme, sep, _ = text.partition("://")
    if sep and scheme.lower() != "http":
        raise ValueError(f"must be an http:// proxy ({scheme.lower()}:// proxies are not supported): {_USAGE}")
    try:
        parts = urllib.parse.urlsplit(text if sep else "http://" + text)
        port = parts.port or 80
        host = parts.hostname or ""
    except ValueError:
        raise ValueError(f"must be a proxy address, {_USAGE}") from None
    if not host or parts.path not in ("", "/") or parts.query or parts.fragment or not text.isprintable():
        raise ValueError(f"must be a proxy address, {_USAGE}")
    try:
        host = str(ipaddress.ip_address(host))
    except ValueError:
        if not host.isascii() or not all(c.isalnum() or c in "-._" for c in host):
            raise ValueError(f"must be a proxy address with a valid host name, {_USAGE}") from None
    authorization = ""
    if parts.username is not None:
        from connector.core import hub_token  # its hashlib only where a proxy has credentials
        authorization = hub_token.basic(urllib.parse.unquote(parts.username),
                                        urllib.parse.unquote(parts.password or ""))
    return Proxy(host, port, authorization, f"http://{address.format_address((host, port))}")


def parse_setting(text):
    """The file's value: a Proxy, or None for `none`."""
    return None if text.strip().lower() == NONE else parse_proxy(text)


class _Pattern(Frozen):
    # A no_proxy entry: every host, a domain with its subdomains, or an
    # address or network; with a port it matches that port alone.
    __slots__ = ("domain", "network", "port")
    _defaults = dict(domain="", network=None, port=None)


def _pattern(entry):
    """The _Pattern of one no_proxy entry, or None for one that names nothing."""
    port = None
    if entry.startswith("["):
        host, _, rest = entry[1:].partition("]")
        if rest.startswith(":") and rest[1:].isdigit():
            port = int(rest[1:])
    elif entry.count(":") == 1:
        host, _, text = entry.partition(":")
        if not text.isdigit():
            return None
        port = int(text)
    else:
        host = entry  # a bare IPv6 address has more than one colon, and no port
    try:
        return _Pattern(network=ipaddress.ip_network(host.split("%", 1)[0], strict=False), port=port)
    except ValueError:
        pass
    # "*.example.org" and ".example.org" as "example.org": the domain and below it.
    domain = host.lower().removeprefix("*").lstrip(".").rstrip(".")
    return _Pattern(domain=domain, port=port) if domain else None


def parse_no_proxy(text):
    """The patterns of a no_proxy list (entries parted by commas or
    spaces); "*" alone stands for every host."""
    entries = text.replace(",", " ").split()
    if "*" in entries:
        return (_Pattern(domain="*"),)
    return tuple(p for p in map(_pattern, entries) if p is not None)


def bypasses(patterns, host, port):
    """True when one of the no_proxy `patterns` names `host` (ASCII, an IPv6
    address without brackets) at `port`."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        address = None
    name = host.lower().rstrip(".")
    for p in patterns:
        if p.port is not None and p.port != port:
            continue
        if p.domain == "*":
            return True
        if p.network is not None:
            if address is not None and address.version == p.network.version and address in p.network:
                return True
        elif address is None and (name == p.domain or name.endswith("." + p.domain)):
            return True
    return False


class Route(Frozen):
    """How this process reaches hubs: through `proxy` (None: directly)
    unless `no_proxy`'s patterns name the host. `fault`: why the
    environment's proxy cannot be used, said only when a hub would be
    reached through it (a socks5:// proxy set for other tools stops no
    directory hub, nor a host no_proxy names)."""
    __slots__ = ("proxy", "no_proxy", "fault")
    _defaults = dict(proxy=None, no_proxy=(), fault="")

    def proxy_for(self, host, port):
        if (self.proxy is None and not self.fault) or bypasses(self.no_proxy, host, port):
            return None
        if self.fault:
            raise ProxySettingError(self.fault)
        return self.proxy


DIRECT = Route()


def _variable(environ, name):
    # The lower-case name first, as curl and the standard library take it.
    return environ.get(name) or environ.get(name.upper()) or ""


def route(settings, from_file=False):
    """The Route of a process with these settings (a config.Settings), which
    hold its environment (none as root); `from_file` takes the file's alone,
    as a root command does. A file's proxy setting that is not one is a
    SettingError; the environment's is the Route's fault, raised as a
    ProxySettingError where it would be used; neither holds credentials."""
    filed = settings.get("CONNECTOR_HUB_PROXY")
    if filed is None and settings.text("CONNECTOR_HUB_PROXY").strip():
        return DIRECT  # none: the hub is reached directly, whatever the environment says
    environ = {} if from_file else settings.environ
    named = _variable(environ, "https_proxy").strip()
    if named:
        try:
            proxy = parse_proxy(named)
        except ValueError as e:
            return Route(no_proxy=parse_no_proxy(_variable(environ, "no_proxy")),
                         fault=f"https_proxy {e}, not {shown(named)} (set in the environment)")
    elif filed is not None:
        proxy = filed
    else:
        return DIRECT
    return Route(proxy, parse_no_proxy(_variable(environ, "no_proxy")))
