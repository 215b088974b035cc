"""Reading a hub: its manifest and the bundle it names.

A hub is an https: URL, a file: URL or a directory, holding "manifest.json"
({"version": ..., "sha256": ..., "bundle": ..., and optionally "size"}) and
the bundle. Over HTTPS the hub's certificate is checked against the system's
trust store, or against the CA file the installation names, and its host
name against the URL; nothing is fetched over plain HTTP, nothing follows a
redirect elsewhere than to HTTPS on the same host, and every connect and
read has a time-out. A directory hub is used only while no one but root and
the user running the update can write it or its files.
"""

import json
import os
import stat
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path

from connector.core import files

CONNECT_TIMEOUT_SECONDS = 10
READ_TIMEOUT_SECONDS = 30
MAX_MANIFEST_BYTES = 1024 * 1024
MAX_REDIRECTS = 5
_REDIRECTS = (301, 302, 303, 307, 308)


class HubError(Exception):
    pass


class UntrustedCertificate(HubError):
    """The hub's certificate does not chain to a trusted CA, or names another host."""


@dataclass(frozen=True)
class Manifest:
    version: str
    sha256: str
    bundle: str
    size: int | None = None  # the bundle's length in bytes, where the hub declares it


def parse_manifest(data, where):
    """The manifest in `data` (bytes) read from `where`, or HubError."""
    where = files.cut(where)
    try:
        data = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as e:
        raise HubError(f"{where} is not a manifest: {e}") from None
    if not isinstance(data, dict) or not all(isinstance(data.get(k), str) for k in ("version", "sha256", "bundle")):
        raise HubError(f"{where} needs the texts version, sha256 and bundle")
    name, digest = data["bundle"], data["sha256"].lower()
    if name in ("", ".", "..") or "/" in name or "\\" in name or "\0" in name or len(name.encode()) > 255:
        raise HubError(f"{where}: the bundle must be a file name in the hub, not {files.shown(name)}")
    if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
        raise HubError(f"{where}: sha256 must be 64 hexadecimal digits")
    if not data["version"].strip():
        raise HubError(f"{where}: empty version")
    size = data.get("size")
    if size is not None and (type(size) is not int or size < 0):
        raise HubError(f"{where}: size must be a whole number of bytes")
    return Manifest(data["version"].strip(), digest, name, size)


MAX_RECORD_BYTES = 64 * 1024
MAX_CA_BYTES = 1024 * 1024


def _writable_by_others(st):
    if os.name == "nt":
        return False
    return st.st_uid not in (0, os.geteuid()) or bool(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def enrolled(path):
    """The hub that enrolment recorded at `path`, or "" when there is none."""
    try:
        f = files.open_regular(path, MAX_RECORD_BYTES, follow_links=False)
    except FileNotFoundError:
        return ""
    except files.FileShapeError as e:
        raise HubError(f"the enrolled hub record {e}") from None
    except OSError as e:
        raise HubError(f"cannot read the enrolled hub record {path}: {e.strerror or e}") from None
    with f:
        data = f.read(MAX_RECORD_BYTES + 1)
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        record = None
    if not isinstance(record, dict) or not isinstance(record.get("hub"), str):
        raise HubError(f"{path} is not an enrolled hub record")
    return record["hub"]


def open_hub(location, ca_file=""):
    """The hub at `location`; HubError for a location that is not one."""
    if location.startswith(("https:", "HTTPS:")):
        return HttpsHub(location, ca_file)
    if location.startswith("file:"):
        parts = urllib.parse.urlsplit(location)
        if parts.netloc not in ("", "localhost"):
            raise HubError(f"a file: hub must be on this machine, not {files.shown(parts.netloc)}")
        return DirectoryHub(Path(urllib.request.url2pathname(parts.path)))
    if location.lower().startswith("http:"):
        raise HubError(f"refusing the hub {files.cut(location)}: plain http: is not checked; give an https: URL")
    if "://" in location:
        raise HubError(f"unsupported hub {files.shown(location)}: give an https: URL, a file: URL or a directory")
    if not os.path.isabs(location):
        raise HubError(f"the hub directory must be an absolute path, not {files.shown(location)}")
    return DirectoryHub(Path(location))


class DirectoryHub:
    def __init__(self, path):
        self.path = path

    def __str__(self):
        return str(self.path)

    def _check_place(self, what, st):
        # A place another user can write could hand this user any code.
        if _writable_by_others(st):
            raise HubError(f"refusing the hub {what}: someone other than root and you can write it")

    def _open(self, name, limit):
        path = self.path / name
        try:
            return files.open_regular(path, limit)
        except files.FileShapeError as e:
            raise HubError(f"hub {'manifest' if name == 'manifest.json' else 'bundle'} {e}") from None

    def _check_directory(self):
        try:
            st = os.stat(self.path)
        except OSError as e:
            raise HubError(f"hub unreachable: {self.path}: {e.strerror or e}") from None
        self._check_place(self.path, st)

    def read_manifest(self):
        self._check_directory()
        path = self.path / "manifest.json"
        try:
            with self._open("manifest.json", MAX_MANIFEST_BYTES) as f:
                data = f.read(MAX_MANIFEST_BYTES + 1)
        except OSError as e:
            raise HubError(f"hub unreachable: {path}: {e.strerror or e}") from None
        return parse_manifest(data, path)

    def open_bundle(self, name, limit):
        """(a binary stream, its length) of the bundle `name`."""
        self._check_directory()
        try:
            f = self._open(name, limit)
        except FileNotFoundError:
            raise HubError(f"the hub has no {name}") from None
        except OSError as e:
            raise HubError(f"{self.path / name}: {e.strerror or e}") from None
        return f, os.fstat(f.fileno()).st_size


class HttpsHub:
    def __init__(self, url, ca_file=""):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme.lower() != "https" or not parts.hostname:
            raise HubError(f"the hub address names no host: {files.shown(url)}")
        if parts.username is not None or parts.password is not None:
            raise HubError("the hub address must not carry credentials")
        try:
            parts.port
        except ValueError:
            raise HubError(f"the hub address has a bad port: {files.shown(url)}") from None
        self.url = url if url.endswith("/") else url + "/"
        self.host = parts.hostname.lower()
        self.ca_file = ca_file

    def __str__(self):
        return self.url

    def _context(self):
        import ssl
        cadata = None
        if self.ca_file:
            # Read here, under the rule for files others may reach, not by OpenSSL.
            try:
                cadata = files.read_regular(self.ca_file, MAX_CA_BYTES).decode("ascii")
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

    def _get(self, name, limit):
        """The answer to GET name (relative to the hub), status 200, and its
        declared length (None when it declares none)."""
        import http.client
        import ssl

        context = self._context()
        url = urllib.parse.urljoin(self.url, urllib.parse.quote(name))
        for _ in range(MAX_REDIRECTS + 1):
            parts = urllib.parse.urlsplit(url)
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=CONNECT_TIMEOUT_SECONDS,
                                               context=context)
            try:
                conn.connect()
                conn.sock.settimeout(READ_TIMEOUT_SECONDS)
                target = parts.path or "/"
                if parts.query:
                    target += "?" + parts.query
                conn.request("GET", target, headers={"Accept-Encoding": "identity",
                                                     "User-Agent": "tollvane-connector-updater"})
                response = conn.getresponse()
            except ssl.SSLCertVerificationError as e:
                conn.close()
                raise UntrustedCertificate(f"hub {self.url}: certificate not trusted: {e.verify_message}") from None
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                raise HubError(f"hub unreachable: {files.cut(url)}: {_reason(e)}") from None
            if response.status in _REDIRECTS:
                location = response.getheader("Location", "")
                conn.close()
                url = urllib.parse.urljoin(url, location)
                moved = urllib.parse.urlsplit(url)
                if moved.scheme.lower() != "https" or (moved.hostname or "").lower() != self.host:
                    raise HubError(f"hub {self.url}: refusing a redirect to {files.shown(url)} (only https: on {self.host})")
                continue
            if response.status != 200:
                conn.close()
                raise HubError(f"hub {files.cut(url)}: the answer is {response.status} {files.cut(response.reason)}, "
                               "not 200")
            length = response.getheader("Content-Length")
            try:
                length = int(length) if length is not None else None
            except ValueError:
                length = -1
            if length is not None and length < 0:
                conn.close()
                raise HubError(f"hub {files.cut(url)}: a bad Content-Length")
            if length is not None and length > limit:
                conn.close()
                raise HubError(f"hub {files.cut(url)}: {length} bytes, more than the limit of {limit}")
            return _Answer(conn, response, url), length
        raise HubError(f"hub {self.url}: more than {MAX_REDIRECTS} redirects")

    def read_manifest(self):
        answer, length = self._get("manifest.json", MAX_MANIFEST_BYTES)
        with answer:
            data = answer.read(MAX_MANIFEST_BYTES + 1)
        if len(data) > MAX_MANIFEST_BYTES:
            raise HubError(f"hub manifest {files.cut(answer.url)}: larger than {files.size_text(MAX_MANIFEST_BYTES)}")
        if length is not None and len(data) != length:
            raise HubError(f"hub manifest {files.cut(answer.url)}: the answer ended after {len(data)} of {length} bytes")
        return parse_manifest(data, answer.url)

    def open_bundle(self, name, limit):
        return self._get(name, limit)


def _reason(e):
    if isinstance(e, TimeoutError) or type(e).__name__ == "timeout":
        return "timed out"
    return getattr(e, "strerror", None) or str(e) or type(e).__name__


class _Answer:
    """A response body as a stream: read(n) and close(); a read that stalls
    past the time-out, or a connection that breaks, is a HubError."""

    def __init__(self, conn, response, url):
        self.conn, self.response, self.url = conn, response, url

    def read(self, n):
        import http.client
        try:
            return self.response.read(n)
        except (OSError, http.client.HTTPException) as e:
            raise HubError(f"hub {files.cut(self.url)}: {_reason(e)}") from None

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
