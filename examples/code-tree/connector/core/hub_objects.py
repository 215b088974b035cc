"""The tree's objects as a hub serves them, for one update: over an HTTPS
hub's kept-alive connections (set up, asked for and bounded as the
fetcher's every request, its proxy and token included), or from a
directory hub's files, all of them within the time a bundle of their size
would have. A part of the fetcher, apart for its length: it reads with
the fetcher's own clock, connections and answers.
"""

import contextlib
import urllib.parse

from connector.core import files
from connector.core.hub import HttpsHub, HubError, _Clock, _Missing, _reason, parse_location


class ObjectMissing(HubError):
    """The hub's store has no such object."""


class _DirectoryObjects:
    """The objects of a directory hub, read from its files within the bounds of one clock."""

    def __init__(self, hub, clock):
        self.hub, self.clock = hub, clock

    def chunks(self, name, limit):
        try:
            # The limit is this reader's, counted while it reads: a file that
            # goes on past it is cut there, whatever its size says.
            f, _, _ = self.hub._open(name, self.hub.config.max_bundle_bytes, clock=self.clock)
        except _Missing:
            raise ObjectMissing(f"the hub has no {name}") from None
        with f:
            size = 0
            while chunk := self.hub._read(f, 1 << 16, name, self.clock):
                size += len(chunk)
                if size > limit:
                    raise HubError(f"hub {self.hub} {name}: longer than {limit} bytes")
                yield chunk

    def close(self):
        pass


class _HttpsObjects:
    """The objects of an HTTPS hub over one kept-alive connection, within
    the bounds of one clock: a connection the hub closed between two
    answers is opened again, once for each request."""

    def __init__(self, hub, clock, context=None):
        self.hub, self.clock = hub, clock
        # One context for every connection of an update: the trust store is read once.
        self.context = context or hub._timed_context()
        self.hop = parse_location(hub.url, hub.config.max_address_chars)
        self.conn = None

    def _drop(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _response(self, target, url):
        import http.client
        while True:
            fresh = self.conn is None
            try:
                if fresh:
                    self.conn = self.hub._connection(self.hop, self.context, self.clock)
                    self.conn.auto_open = 0  # never a connection outside the clock's bounds
                self.conn.request("GET", target, headers=self.hub._request_headers(self.hop, None))
                return self.conn.getresponse()
            except (OSError, http.client.HTTPException, ValueError) as e:
                self._drop()
                if fresh or self.clock.check(e):
                    raise self.clock.check(e) or HubError(f"hub unreachable: {files.cut(url)}: {_reason(e)}") \
                        from None

    def chunks(self, name, limit):
        import http.client
        url = urllib.parse.urljoin(self.hub.url, urllib.parse.quote(name))
        parts = urllib.parse.urlsplit(url)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        response = self._response(target, url)
        done = False
        try:
            if response.status == 404:
                raise ObjectMissing(f"the hub has no {name}")
            if response.status != 200:
                raise HubError(f"hub {files.cut(url)}: the answer is {response.status} "
                               f"{files.cut(response.reason)}, not 200")
            length = response.getheader("Content-Length")
            if length is not None and not (length.isascii() and length.isdigit() and len(length) <= 20
                                           and int(length) <= limit):
                raise HubError(f"hub {files.cut(url)}: longer than {limit} bytes, or a bad Content-Length")
            size = 0
            while True:
                try:
                    chunk = response.read1(1 << 16)
                except (OSError, http.client.HTTPException, ValueError) as e:
                    raise self.clock.check(e) or HubError(f"hub {files.cut(url)}: {_reason(e)}") from None
                if not chunk:
                    break
                size += len(chunk)
                if size > limit:
                    raise HubError(f"hub {files.cut(url)}: longer than {limit} bytes")
                self.clock.add(len(chunk))
                if self.clock.over():
                    raise self.clock.error()
                yield chunk
            if length is not None and size != int(length):
                raise HubError(f"hub {files.cut(url)}: the answer ended after {size} of {length} bytes")
            done = True
        finally:
            # read1 never closes a body of known length that it read to its
            # end, and the connection takes no request while it is open.
            response.close()
            # A body not read to its end leaves the connection unusable.
            if not done or response.will_close or self.conn is None or self.conn.sock is None:
                self._drop()

    def another(self):
        """A reader of its own connection, within the same clock."""
        return _HttpsObjects(self.hub, self.clock, self.context)

    def close(self):
        self._drop()


def _objects_reader(hub):
    clock = _Clock(hub, "the tree's objects", hub.config.fetch_timeout, hub.config.min_rate)
    return (_HttpsObjects if isinstance(hub, HttpsHub) else _DirectoryObjects)(hub, clock)


@contextlib.contextmanager
def objects(hub):
    """A reader of the hub's objects for one update: chunks(name, limit)
    yields the hub file `name`, at most `limit` bytes (ObjectMissing when
    the hub has none), all of them together within the time a bundle of
    their size would have."""
    reader = _objects_reader(hub)
    try:
        yield reader
    finally:
        reader.close()
