"""The hub fetcher: reading a hub's files, for every kind of hub.

A hub is an https: URL, a file: URL or a directory (`parse_location`, the
one reader of hub addresses, for enrolment and the updater alike). The
fetcher owns every bound on what a hub sends: the limit and the declared
length of each file, counted while it is read, and the time-outs; whatever
fails on the way (the network, TLS, the file system, a malformed answer)
leaves it as a HubError. A new kind of hub is one class with `_open`. The
module is long for that reason: every kind of hub and every bound of an
answer live here, so that nothing else meets a hub's network or files.

Over HTTPS a file kept from an earlier answer is asked for only if it
changed since (If-None-Match, If-Modified-Since), and a download that
stopped part-way goes on from where it stopped (Range, If-Range) when the
server allows it, else starts over. The tree's objects are read by
`core.hub_objects`, over connections set up and asked for here.

Over HTTPS the hub's certificate is checked against the system's trust
store, or against the CA file the installation names, and its host name
against the URL; nothing is fetched over plain HTTP, nothing follows a
redirect elsewhere than to HTTPS on the same host. Each connection goes
directly or through an HTTP proxy's CONNECT tunnel (`core.proxy` says
which, `core.tunnel` opens it), the certificate checked end to end to the
hub all the same. The enrolment's token
goes with each request, as Basic credentials, to the hub's own host and
port alone, so no other server learns it. A directory hub is used
only while no one but root and the user running the update can write it or
its files.
"""

import hashlib
import ipaddress
import os
import time
import urllib.parse

from connector.core import files, hub_token
from connector.core.hub_format import MANIFEST
from connector.core.proxy import DIRECT
from connector.core.record import Frozen
from connector.core.updater_config import DEFAULT
from connector.core.errors import ConnectorError, user_line

_REDIRECTS = (301, 302, 303, 307, 308)


class HubError(ConnectorError):
    pass


class _Missing(HubError):
    """The hub has no such file."""


class TooSlow(HubError):
    """An answer that took longer than the fetcher allows it."""


class _Clock:
    """The time one answer has, from the request on: `seconds` for the whole
    of it, and with a `rate` (bytes a second) 1/rate more for each byte of
    its body that came. So a body of N bytes is allowed seconds + N/rate at
    most, a resumed one counts only the bytes still to come, and a body
    that stalls half-way ends once it falls behind that rate, not only at
    the end. An answer that arrives is never cut for its size alone."""

    def __init__(self, hub, name, seconds, rate=None):
        self.hub, self.name, self.seconds, self.rate = hub, name, seconds, rate
        self.end = time.monotonic() + seconds
        self.cut = False  # whether the last time-out given was the time left

    def add(self, n):
        if self.rate:
            self.end += n / self.rate

    def timeout(self, most):
        """The time-out for the next step of the answer: at most `most`, and
        no later than the time left; TimeoutError when none is."""
        left = self.end - time.monotonic()
        self.cut = left <= most
        if left <= 0:
            raise TimeoutError("timed out")
        return min(most, left)

    def over(self):
        return time.monotonic() >= self.end

    def error(self):
        if self.rate:
            return TooSlow(f"hub {self.hub}: {files.cut(self.name)} arrived at under {self.rate} bytes/s")
        return TooSlow(f"hub {self.hub}: {files.cut(self.name)} took longer than {self.seconds:g} s")

    def check(self, e):
        """The error of a step that failed with `e`: this clock's own when
        `e` is the time left running out."""
        if isinstance(e, TimeoutError) and self.cut:
            return self.error()
        return None


class Unauthorized(HubError):
    """The hub answered 401: it refused the token sent, or asks for one."""

    def __init__(self, message, token_sent):
        super().__init__(message)
        self.token_sent = token_sent


class UntrustedCertificate(HubError):
    """The hub's certificate does not chain to a trusted CA, or names another host."""

    def with_fix(self, env_path):
        """The line that says so and where the CA is named."""
        return f"{user_line(self)}; name the CA that signed it as CONNECTOR_HUB_CA=FILE in {env_path}"


class Validators(Frozen):
    """What an answer says of the version of the file it carries: its ETag
    and Last-Modified as sent, and the one of them that may ask to go on
    with a download (If-Range: a strong ETag, or a date strong enough);
    "" for each it does not say."""
    __slots__ = ("etag", "last_modified", "if_range")
    _defaults = dict(etag="", last_modified="", if_range="")


class Copy(Frozen):
    """A hub file as an answer gave it; `fresh` is false for a copy kept
    from an earlier answer that the hub says is still its file."""
    __slots__ = ("data", "validators", "fresh")
    _defaults = dict(validators=Validators(), fresh=True)


class _Reply(Frozen):
    # What the fetcher reads of an answer besides its body.
    __slots__ = ("status", "validators", "content_range")
    _defaults = dict(status=200, validators=Validators(), content_range="")


class Location(Frozen):
    # kind: "https" or "directory"; text: as given, as messages show it;
    # url: https, ending in "/"; host: https, ASCII, lower case; path: directory
    __slots__ = ("kind", "text", "url", "host", "port", "path")
    _defaults = dict(url="", host="", port=None, path="")


def _host(name):
    """The host of an https: address in ASCII, or HubError."""
    if ":" in name:  # urlsplit has taken the brackets off an IPv6 literal
        try:
            return str(ipaddress.IPv6Address(name.split("%", 1)[0]))
        except ValueError:
            raise HubError(f"the hub address has a bad IPv6 address {files.shown(name)}") from None
    if not name.isascii():
        try:
            name = name.encode("idna").decode("ascii")
        except UnicodeError:
            raise HubError(f"the hub address has a host name that is not a valid name: {files.shown(name)}") from None
    labels = name.rstrip(".").split(".")
    if len(name) > 253 or not all(0 < len(label) <= 63 and label.strip("-") == label and
                                  all(c.isalnum() or c in "-_" for c in label) for label in labels):
        raise HubError(f"the hub address has a host name that is not a valid name: {files.shown(name)}")
    return name


def _https(text):
    try:
        parts = urllib.parse.urlsplit(text)
        port = parts.port
    except ValueError as e:
        raise HubError(f"the hub address {files.shown(text)} is not a URL: {e}") from None
    if parts.username is not None or parts.password is not None:
        raise HubError("the hub address must not carry credentials")
    if not parts.hostname:
        raise HubError(f"the hub address names no host: {files.shown(text)}")
    if port == 0:
        raise HubError(f"the hub address has a bad port: {files.shown(text)}")
    host = _host(parts.hostname)
    netloc = f"[{host}]" if ":" in host else host
    if port is not None:
        netloc += f":{port}"
    path = parts.path if parts.path.endswith("/") else parts.path + "/"
    url = urllib.parse.urlunsplit(("https", netloc, path, parts.query, ""))
    return Location("https", text, url=url, host=host, port=port)


def _file(text):
    import urllib.request
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError as e:
        raise HubError(f"the hub address {files.shown(text)} is not a URL: {e}") from None
    if parts.netloc not in ("", "localhost"):
        raise HubError(f"a file: hub must be on this machine, not {files.shown(parts.netloc)}")
    path = urllib.request.url2pathname(parts.path)
    if not os.path.isabs(path) or "\0" in path:
        raise HubError(f"a file: hub needs an absolute path, not {files.shown(text)}")
    return Location("directory", text, path=path)


def parse_location(text, max_chars):
    """The hub that `text` names: an https: URL (no credentials, a valid host
    and port), a file: URL on this machine or an absolute directory; schemes
    in any case; at most `max_chars` long. HubError for anything else."""
    if not isinstance(text, str) or not text or len(text) > max_chars or not text.isprintable():
        raise HubError(f"the hub address must be printable text of at most {max_chars} characters, "
                       f"not {files.shown(text)}")
    scheme, colon, _ = text.partition(":")
    scheme = scheme.lower() if colon else ""
    if scheme == "https":
        return _https(text)
    if scheme == "file":
        return _file(text)
    if scheme == "http":
        raise HubError(f"refusing the hub {files.cut(text)}: plain http: is not checked; give an https: URL")
    if os.path.isabs(text) and "\0" not in text:
        return Location("directory", text, path=text)
    if "://" in text:
        raise HubError(f"unsupported hub {files.shown(text)}: give an https: URL, a file: URL or a directory")
    raise HubError(f"the hub directory must be an absolute path, not {files.shown(text)}")


def open_hub(location, ca_file="", config=DEFAULT, route=DIRECT, token=""):
    """The hub at `location` (text or a Location), reached over `route` (a
    proxy.Route) when it is an https: one; HubError for a location that
    is not one. An https: hub is sent `token` (the enrolment's, as
    Basic credentials) with each request to its own host and port."""
    if not isinstance(location, Location):
        location = parse_location(location, config.max_address_chars)
    if location.kind == "https":
        return HttpsHub(location, ca_file, config, route, token)
    return DirectoryHub(location, config)


class _Hub:
    """What every kind of hub shares: the bounds on each file it reads."""

    def __init__(self, location, config):
        self.location, self.config = location, config

    def __str__(self):
        return self.location.text

    def read(self, name, limit, optional=False):
        """The bytes of the hub file `name`, at most `limit`; None when
        `optional` and the hub has none."""
        copy = self.fetch(name, limit, optional)
        return None if copy is None else copy.data

    def fetch(self, name, limit, optional=False, kept=None):
        """The hub file `name` as a Copy, at most `limit` bytes; None when
        `optional` and the hub has none. With `kept` (a Copy of it from an
        earlier answer) the hub is asked for it only if it changed since,
        and `kept` itself, not fresh, comes back when it did not."""
        headers = {}
        if kept is not None and kept.validators.etag:
            headers["If-None-Match"] = kept.validators.etag
        if kept is not None and kept.validators.last_modified:
            headers["If-Modified-Since"] = kept.validators.last_modified
        clock = _Clock(self, name, self.config.fetch_timeout)
        try:
            # A 304 is taken only when this request asked for one.
            stream, length, reply = self._open(name, limit, headers, (200, 304) if headers else (200,), clock)
        except _Missing:
            if optional:
                return None
            raise
        with stream:
            if reply.status == 304:
                return Copy(kept.data, kept.validators, fresh=False)
            parts, size = [], 0
            while size <= limit and (chunk := self._read(stream, min(limit + 1 - size, 1 << 16), name, clock)):
                parts.append(chunk)
                size += len(chunk)
            data = b"".join(parts)
        if len(data) > limit:
            raise HubError(f"hub {self} {name}: larger than {files.size_text(limit)}")
        if length is not None and len(data) != length:
            raise HubError(f"hub {self} {name}: the answer ended after {len(data)} of {length} bytes")
        return Copy(data, reply.validators)

    def download(self, name, dst, declared, on_bytes, have=0, if_range="", started=None):
        """Copies the hub file `name` into the binary file `dst`, checking its
        length against `declared` (None: unknown) and the bundle limit while
        it comes; returns the SHA-256 of the whole file.

        The first `have` bytes of `dst` may be the file's start from an
        earlier answer whose validator was `if_range`: then only the rest is
        asked for, and taken when the hub sends exactly that (206 with a
        matching Content-Range); any other answer has `dst` start over.
        started(validators, offset) runs once the answer is in, before a
        byte of it is written at `offset`."""
        limit = self.config.max_bundle_bytes
        if declared is not None and declared > limit:
            raise HubError(f"the manifest declares a bundle of {declared} bytes, more than the limit of "
                           f"{files.size_text(limit)}")
        resume = have > 0 and bool(if_range)
        headers = {"Range": f"bytes={have}-", "If-Range": if_range} if resume else {}
        clock = _Clock(self, name, self.config.fetch_timeout, self.config.min_rate)
        try:
            stream, length, reply = self._open(name, limit, headers, (200, 206, 416) if resume else (200,), clock)
        except _Missing:
            raise HubError(f"the hub has no {name}") from None
        with stream:
            offset = 0
            if reply.status != 200:
                whole = _content_range(reply.content_range, have, length)
                if reply.status == 416 or whole is None or (declared is not None and whole != declared):
                    # Not the rest of this file: the whole of it, from the start.
                    stream.close()
                    return self.download(name, dst, declared, on_bytes, 0, "", started)
                offset, length = have, whole
            if declared is not None and length is not None and length != declared:
                raise HubError(f"the hub offers {length} bytes of {files.cut(name)}, the manifest declares {declared}")
            expected = declared if declared is not None else length
            digest = _digest_of_start(dst, offset)
            dst.truncate()
            if started is not None:
                started(reply.validators, offset)
            size = offset
            while chunk := self._read(stream, 1 << 16, name, clock):
                size += len(chunk)
                if size > limit:
                    raise HubError(f"the bundle is larger than the limit of {files.size_text(limit)}")
                if expected is not None and size > expected:
                    raise HubError(f"{files.cut(name)} is longer than the {expected} bytes declared")
                digest.update(chunk)
                dst.write(chunk)
                on_bytes(size, expected)
        if expected is not None and size < expected:
            raise HubError(f"{files.cut(name)} ended after {size} of {expected} bytes")
        return digest.hexdigest()

    def _read(self, stream, n, name, clock):
        """Up to `n` bytes, as soon as some have come, counted on `clock`. A
        read that returns after the time left, even counting what it
        brought, is an error too: only a socket's read is cut while it
        waits, not one of a file system that blocks each read."""
        try:
            data = stream.read(n)
        except HubError:
            raise
        except (OSError, ValueError) as e:
            raise HubError(f"hub {self} {name}: {_reason(e)}") from None
        clock.add(len(data))
        if clock.over():
            raise clock.error()
        return data


class DirectoryHub(_Hub):
    def __init__(self, location, config=DEFAULT):
        super().__init__(location, config)
        self.path = location.path

    def _check_place(self, what, st):
        # A place another user can write could hand this user any code.
        if files.writable_by_others(st):
            raise HubError(f"refusing the hub {what}: someone other than root and you can write it")

    def _open(self, name, limit, headers=None, accept=(200,), clock=None):
        """(a binary stream, its length, a plain reply) of the hub file
        `name`: a directory has no versions to ask about and no ranges."""
        try:
            st = os.stat(self.path)
        except (OSError, ValueError) as e:
            raise HubError(f"hub unreachable: {self.path}: {getattr(e, 'strerror', None) or e}") from None
        self._check_place(self.path, st)
        path = os.path.join(self.path, name)
        what = "manifest" if name == MANIFEST else "file" if name.endswith(".json") else "bundle"
        try:
            f = files.open_regular(path, limit)
        except FileNotFoundError:
            if name == MANIFEST:
                raise HubError(f"hub unreachable: {path}: no manifest") from None
            raise _Missing(f"the hub has no {name}") from None
        except files.FileShapeError as e:
            raise HubError(f"hub {what} {e}") from None
        except (OSError, ValueError) as e:
            raise HubError(f"hub unreachable: {path}: {getattr(e, 'strerror', None) or e}") from None
        return f, os.fstat(f.fileno()).st_size, _Reply()


class HttpsHub(_Hub):
    def __init__(self, location, ca_file="", config=DEFAULT, route=DIRECT, token=""):
        super().__init__(location, config)
        self.url, self.host = location.url, location.host
        self.ca_file = ca_file
        self.route = route
        # Only the header's value is kept: nothing that shows the hub can show the token.
        self._authorization = hub_token.authorization(token) if token else ""

    def _credentials(self, hop):
        """The Authorization header for a request to `hop`: only the hub's
        own host and port get it, and only over TLS (every hop is https:),
        never a redirect's other port or host."""
        if self._authorization and hop.host == self.host and (hop.port or 443) == (self.location.port or 443):
            return {"Authorization": self._authorization}
        return {}

    def _unauthorized(self, hop, url, response):
        answer = f"{response.status} {files.cut(response.reason)}"
        if self._credentials(hop):
            return Unauthorized(f"hub {self.url}: the token was refused ({answer}); enrol again with the hub's "
                                f"current token, as root: tollvane-connector enroll {self.url}", True)
        return Unauthorized(f"hub {files.cut(url)}: the hub asks for a token ({answer}); enrol with the token "
                            f"its operator gives, as root: tollvane-connector enroll {self.url}", False)

    def __str__(self):
        return self.url

    def _timed_context(self):
        """The context of the hub's connections, each read of whose socket,
        the headers' included, waits no longer than the time left:
        http.client reads a line or a body in as many reads as it takes,
        each of which a trickle would keep short."""
        context = self._context()
        context.sslsocket_class = _timed_socket_class()
        return context

    def _context(self):
        import ssl
        cadata = None
        if self.ca_file:
            # Read here, under the rule for files others may reach, not by OpenSSL.
            try:
                cadata = files.read_regular(self.ca_file, self.config.max_ca_bytes).decode("ascii")
            except files.FileShapeError as e:
                raise HubError(f"cannot use the hub CA file {e}") from None
            except UnicodeDecodeError:
                raise HubError(f"cannot use the hub CA file {self.ca_file}: not PEM text") from None
            except OSError as e:
                raise HubError(f"cannot use the hub CA file {self.ca_file}: {e.strerror or e}") from None
            if not cadata.strip():  # empty data would have ssl take the system's store instead
                raise HubError(f"cannot use the hub CA file {self.ca_file}: it holds no certificate")
        try:
            # Verifies the chain and the host name, as the standard library's default does.
            return ssl.create_default_context(cadata=cadata)
        except (OSError, ssl.SSLError, ValueError) as e:
            raise HubError(f"cannot use the hub CA file {self.ca_file}: {getattr(e, 'strerror', None) or e}") from None

    def _connection(self, hop, context, clock):
        """An HTTPSConnection to the Location `hop`, connected within the
        time `clock` leaves; each read of it waits no longer than that."""
        import http.client
        # A port always: http.client would read an IPv6 host's last group as one.
        conn = http.client.HTTPSConnection(hop.host, hop.port or 443, context=context)
        # Given a socket, request() does not connect again on its own.
        conn.sock = _connect(conn.host, conn.port, context, clock, self.config,
                             self.route.proxy_for(hop.host, hop.port or 443))
        conn.sock.clock, conn.sock.most = clock, self.config.read_timeout
        conn.sock.settimeout(clock.timeout(self.config.read_timeout))
        return conn

    def _request_headers(self, hop, headers):
        """The headers of every request to the Location `hop`, with `headers` besides."""
        return {"Accept-Encoding": "identity", "User-Agent": "tollvane-connector-updater", **self._credentials(hop),
                **(headers or {})}

    def _open(self, name, limit, headers, accept, clock):
        """The answer to GET name (relative to the hub) with `headers`, its
        status one of `accept`, within the time `clock` gives it, redirects
        and all: (a stream of its body, its declared length or None, what
        else it says)."""
        import http.client
        import ssl

        context = self._timed_context()
        url = urllib.parse.urljoin(self.url, urllib.parse.quote(name))
        for _ in range(self.config.max_redirects + 1):
            hop = parse_location(url, self.config.max_address_chars)
            conn = None
            try:
                conn = self._connection(hop, context, clock)
                parts = urllib.parse.urlsplit(url)
                target = parts.path or "/"
                if parts.query:
                    target += "?" + parts.query
                conn.request("GET", target, headers=self._request_headers(hop, headers))
                response = conn.getresponse()
            except ssl.SSLCertVerificationError as e:
                if conn is not None:
                    conn.close()
                raise UntrustedCertificate(f"hub {self.url}: certificate not trusted: {e.verify_message}") from None
            except (OSError, http.client.HTTPException, ValueError, UnicodeError) as e:
                if conn is not None:
                    conn.close()
                raise clock.check(e) or HubError(f"hub unreachable: {files.cut(url)}: {_reason(e)}") from None
            if response.status in _REDIRECTS:
                target = response.getheader("Location", "")
                conn.close()
                try:
                    url = urllib.parse.urljoin(url, target)
                    moved = parse_location(url, self.config.max_address_chars)
                except (HubError, ValueError):
                    moved = None
                if moved is None or moved.kind != "https" or moved.host != self.host:
                    raise HubError(f"hub {self.url}: refusing a redirect to {files.shown(url)} (only https: on "
                                   f"{self.host})")
                continue
            if response.status == 404 and name != MANIFEST:
                conn.close()
                raise _Missing(f"the hub has no {name}")
            if response.status == 401:
                conn.close()
                raise self._unauthorized(hop, url, response)
            if response.status not in accept:
                conn.close()
                wait = (parse_retry_after(response.getheader("Retry-After"), self.config.max_retry_after)
                        if response.status in (429, 503) else None)
                raise HubError(f"hub {files.cut(url)}: the answer is {response.status} {files.cut(response.reason)}, "
                               "not 200", retry_after=wait)
            most = self.config.max_header_chars
            reply = _Reply(response.status, _validators(response, most), _header(response, "Content-Range", most))
            if response.status in (304, 416):
                # No body of the file's: whatever came with it is left unread.
                return _Answer(conn, response, url, clock), 0, reply
            length = response.getheader("Content-Length")
            if length is not None:
                # Digits only: int() would also take signs, "_" and other scripts' digits.
                length = int(length) if length.isascii() and length.isdigit() and len(length) <= 20 else -1
            if length is not None and length < 0:
                conn.close()
                raise HubError(f"hub {files.cut(url)}: a bad Content-Length")
            if length is not None and length > limit:
                conn.close()
                raise HubError(f"hub {files.cut(url)}: {length} bytes, more than the limit of {files.size_text(limit)}")
            return _Answer(conn, response, url, clock), length, reply
        raise HubError(f"hub {self.url}: more than {self.config.max_redirects} redirects")


def _header(response, name, most):
    """A header of the answer as text that can be sent back, or "" when it
    is missing, longer than `most` or not printable ASCII."""
    value = (response.getheader(name) or "").strip()
    return value if len(value) <= most and value.isascii() and value.isprintable() else ""


def _validators(response, most):
    etag, modified = _header(response, "ETag", most), _header(response, "Last-Modified", most)
    if_range = etag if etag and not etag.startswith("W/") else ""
    if not if_range and modified:
        # A date is strong only when the answer was made a second or more
        # after it: within that second the file could change unseen.
        import email.utils
        try:
            made = email.utils.parsedate_to_datetime(_header(response, "Date", most))
            changed = email.utils.parsedate_to_datetime(modified)
            if (made - changed).total_seconds() >= 1:
                if_range = modified
        # A bad date is a ValueError on 3.11 (an offset past a C int an
        # OverflowError); a "-0000" date, which has no zone, cannot be
        # subtracted from one that has, a TypeError.
        except (TypeError, ValueError, OverflowError):
            pass
    return Validators(etag, modified, if_range)


def _content_range(text, start, length):
    """The whole file's length that a 206's "bytes START-END/WHOLE" gives
    when it is the rest of the file from `start`, with `length` bytes
    (None: not declared); None when it is anything else."""
    unit, _, ranges = text.partition(" ")
    span, _, whole = ranges.partition("/")
    first, _, last = span.partition("-")
    if unit != "bytes" or not all(p.isascii() and p.isdigit() and len(p) <= 20 for p in (first, last, whole)):
        return None
    first, last, whole = int(first), int(last), int(whole)
    if first != start or last != whole - 1 or (length is not None and length != whole - start):
        return None
    return whole


def _digest_of_start(f, n):
    """A SHA-256 over the first `n` bytes of `f`, which is left at `n`."""
    digest = hashlib.sha256()
    f.seek(0)
    left = n
    while left:
        chunk = f.read(min(left, 1 << 16))
        if not chunk:
            raise HubError("the download kept from before is shorter than it was")
        digest.update(chunk)
        left -= len(chunk)
    return digest


def parse_retry_after(text, most, now=None):
    """The seconds a Retry-After value asks for (whole seconds or an HTTP
    date), at most `most`; None for none or one that is neither."""
    if text is None:
        return None
    text = text.strip()
    if text.isascii() and text.isdigit():
        return min(int(text), most) if len(text) <= 18 else most
    import datetime
    import email.utils
    import time
    try:
        when = email.utils.parsedate_to_datetime(text)
        # An HTTP date is in GMT, whether it says so or not.
        when = (when if when.tzinfo else when.replace(tzinfo=datetime.timezone.utc)).timestamp()
    except (ValueError, OverflowError):  # what a bad date raises on 3.11
        return None
    return min(max(0.0, when - (time.time() if now is None else now)), most)


def _reason(e):
    if isinstance(e, TimeoutError) or type(e).__name__ == "timeout":
        return "timed out"
    return getattr(e, "strerror", None) or str(e) or type(e).__name__


def _connect(host, port, context, clock, config, proxy=None):
    """A TLS socket to `host`, its handshake done, within the time `clock`
    leaves, directly or through a tunnel of `proxy` (a proxy.Proxy): the
    connect, the proxy's answer and the handshake each wait at most the
    connect time-out and no longer than the time left. The certificate is
    checked for `host` either way: a proxy only carries the bytes."""
    import socket
    most = config.connect_timeout
    if proxy is None:
        sock = _tcp(host, port, clock, most)
    else:
        from connector.core import tunnel
        try:
            sock = _tcp(proxy.host, proxy.port, clock, most)
        except TimeoutError:
            if clock.cut:
                raise
            raise tunnel.TunnelError(f"the proxy {proxy.shown} did not take the connection within {most:g} s") from None
        except OSError as e:
            raise tunnel.TunnelError(f"cannot reach the proxy {proxy.shown}: {e.strerror or e}") from None
        try:
            tunnel.open_tunnel(sock, host, port, proxy, clock, most, config.max_proxy_answer_bytes)
        except BaseException:
            sock.close()
            raise
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as http.client does
        tls = context.wrap_socket(sock, server_hostname=host, do_handshake_on_connect=False)
    except BaseException:
        sock.close()
        raise
    try:
        # One time-out for the whole handshake, however the hub spreads it.
        tls.settimeout(clock.timeout(most))
        tls.do_handshake()
    except BaseException:
        tls.close()
        raise
    return tls


def _tcp(host, port, clock, most):
    """A socket connected to `host`: each address the name has waits at
    most `most` and no longer than the time left. socket.create_connection
    would give each address the whole time-out, and the handshake as much
    again, so a name with many addresses that go nowhere would hold a fetch
    for their sum."""
    import socket
    # Only the name's resolving is not cut: a blocking getaddrinfo waits
    # as long as the system's resolver does, and no socket time-out reaches it.
    addresses = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    if not addresses:
        raise OSError(f"{host} has no address")
    failed = None
    for family, kind, proto, _, address in addresses:
        timeout = clock.timeout(most)  # outside the try: no time left ends every address
        sock = socket.socket(family, kind, proto)
        try:
            sock.settimeout(timeout)
            sock.connect(address)
        except OSError as e:
            sock.close()
            failed = e
            continue
        return sock
    raise failed


_TimedSocket = None


def _timed_socket_class():
    """An SSLSocket whose reads wait no longer than its clock's time left
    (and its own time-out `most`), made once ssl is loaded."""
    global _TimedSocket
    if _TimedSocket is None:
        import ssl

        class TimedSocket(ssl.SSLSocket):
            clock, most = None, None

            def read(self, len=1024, buffer=None):
                if self.clock is not None:
                    self.settimeout(self.clock.timeout(self.most))
                return super().read(len, buffer)
        _TimedSocket = TimedSocket
    return _TimedSocket


class _Answer:
    """A response body as a stream: read(n), which returns what has come,
    and close(); a read that stalls past the time-out or the clock's time
    left, or a connection that breaks, is a HubError."""

    def __init__(self, conn, response, url, clock):
        self.conn, self.response, self.url, self.clock = conn, response, url, clock

    def read(self, n):
        import http.client
        try:
            return self.response.read1(n)
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise self.clock.check(e) or HubError(f"hub {self.url}: {_reason(e)}") from None

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
