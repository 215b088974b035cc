"""The tree as content-addressed objects: what the publisher writes beside
each bundle and the updater reads, so that an update fetches only what it
lacks. Pure: bytes in, values out; it reads and writes no files.

An object is named by the SHA-256 (hexadecimal) of its bytes and lies on
the hub at `objects/<first 2 digits>/<64 digits>.gz`, gzip of those bytes
(one member, no name, time 0), written once and never changed. A file's
object is the file's content. A directory's object is the canonical JSON
(as `hub_format.canonical`) of the list of its entries sorted by name, each
one of
    {"name", "kind": "file", "exec": bool, "hash", "size"}
    {"name", "kind": "directory", "hash", "size"}
    {"name", "kind": "link", "target"}
where `size` is the child object's length. Nothing of the compression is in
them, so that a client computes the objects of the tree it has installed,
however it came, and finds what it lacks by their names alone. The root
directory object is the `connector` directory itself; the signed manifest
names it, `"objects": {"format": 1, "root": HASH, "size": N}`, so that
everything reached from it is verified by hash alone. A directory object
holds nothing but that form: its bytes must be the canonical encoding of the
entries read from them.
"""

import hashlib
import json
import zlib

from connector.core.errors import ConnectorError
from connector.core.files import shown
from connector.core.hub_format import canonical
from connector.core.record import Frozen

FORMAT = 1
FIELD = "objects"  # the manifest's
FILE, DIRECTORY, LINK = "file", "directory", "link"
_FIELDS = {FILE: frozenset(("name", "kind", "exec", "hash", "size")),
           DIRECTORY: frozenset(("name", "kind", "hash", "size")),
           LINK: frozenset(("name", "kind", "target"))}
_HEX = frozenset("0123456789abcdef")
_PIECE_BYTES = 255
_GZIP_WINDOW = 16 + zlib.MAX_WBITS
_PIECE = 1 << 20  # the most content one step of unpacking holds


class ObjectError(ConnectorError):
    """An object that is not what its name or its parent says it is."""


class Entry:
    """One entry of a directory object; `hash` and `size` are the child's
    object (None for a link), `target` a link's."""
    __slots__ = ("name", "kind", "exec", "hash", "size", "target")

    def __init__(self, name, kind, exec=False, hash=None, size=0, target=None):
        self.name, self.kind, self.exec, self.hash, self.size, self.target = name, kind, exec, hash, size, target

    def as_dict(self):
        if self.kind == LINK:
            return {"name": self.name, "kind": LINK, "target": self.target}
        out = {"name": self.name, "kind": self.kind, "hash": self.hash, "size": self.size}
        if self.kind == FILE:
            out["exec"] = self.exec
        return out


class Root(Frozen):
    """The manifest's root directory object."""
    __slots__ = ("hash", "size")


def digest(data):
    return hashlib.sha256(data).hexdigest()


STORE = "objects"  # the hub's directory of them


def path_of(name):
    """The hub file of the object `name`."""
    return f"{STORE}/{name[:2]}/{name}.gz"


def pack(data):
    """An object's bytes as the hub holds them."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, _GZIP_WINDOW)
    return compressor.compress(data) + compressor.flush()


def most_packed(size):
    """The longest gzip of `size` bytes: deflate's stored blocks cost 5 bytes
    in 16 KiB, gzip's header and trailer 18, so an object longer than this
    is no gzip of its content."""
    return size + 5 * (size // 16384 + 1) + 18


def encode_directory(entries):
    """A directory object's bytes."""
    return canonical(sorted((e.as_dict() for e in entries), key=lambda d: d["name"]))


def is_hash(value):
    return isinstance(value, str) and len(value) == 64 and _HEX.issuperset(value)


def _whole(value):
    return type(value) is int and value >= 0


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ObjectError(f"a key given twice: {shown(key)}")
        out[key] = value
    return out


def _piece(name):
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name or "\\" in name:
        raise ObjectError(f"an entry's name {shown(name)} is no name of a file")
    try:
        length = len(name.encode("utf-8"))
    except UnicodeEncodeError:
        raise ObjectError(f"an entry's name {shown(name)} is not UTF-8") from None
    if length > _PIECE_BYTES:
        raise ObjectError(f"an entry's name {shown(name)} is longer than {_PIECE_BYTES} bytes")


def _entry(d, name_bytes):
    if not isinstance(d, dict) or d.get("kind") not in _FIELDS or set(d) != _FIELDS[d["kind"]]:
        raise ObjectError(f"an entry that is none: {shown(str(d))}")
    _piece(d["name"])
    kind = d["kind"]
    if kind == LINK:
        target = d["target"]
        if not isinstance(target, str) or not target or "\0" in target:
            raise ObjectError(f"link {shown(d['name'])} has a bad target")
        try:
            length = len(target.encode("utf-8"))
        except UnicodeEncodeError:
            raise ObjectError(f"link {shown(d['name'])} has a target that is not UTF-8") from None
        if length > name_bytes:
            raise ObjectError(f"link {shown(d['name'])} has a target that is too long")
        return Entry(d["name"], LINK, target=target)
    if not is_hash(d["hash"]) or not _whole(d["size"]):
        raise ObjectError(f"entry {shown(d['name'])} has a bad hash or size")
    if kind == FILE and type(d["exec"]) is not bool:
        raise ObjectError(f"entry {shown(d['name'])} has a bad executable bit")
    return Entry(d["name"], kind, d.get("exec", False), d["hash"], d["size"])


def decode_directory(data, name_bytes):
    """The entries of the directory object `data` (bytes already checked
    against the object's name), link targets at most `name_bytes`;
    ObjectError for anything but the canonical form."""
    try:
        listing = json.loads(data.decode("ascii"), object_pairs_hook=_no_duplicates)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise ObjectError("a directory object that is not JSON text") from None
    if not isinstance(listing, list):
        raise ObjectError("a directory object that is no list")
    entries = [_entry(d, name_bytes) for d in listing]
    if any(a.name >= b.name for a, b in zip(entries, entries[1:])):
        raise ObjectError("a directory object whose names are not sorted, or name one twice")
    if encode_directory(entries) != data:
        raise ObjectError("a directory object that is not in its canonical form")
    return entries


def root_of(fields):
    """The manifest's root directory object (a dict of its signed fields),
    or None when it names none of a format this reader knows."""
    value = fields.get(FIELD)
    if not isinstance(value, dict) or value.get("format") != FORMAT:
        return None
    if not is_hash(value.get("root")) or not _whole(value.get("size")):
        return None
    return Root(value["root"], value["size"])


def manifest_field(root):
    return {FIELD: {"format": FORMAT, "root": root.hash, "size": root.size}}


class Unpacker:
    """Checks a packed object piece by piece as it comes: gzip of exactly
    `size` bytes whose SHA-256 is `name`, one member, nothing after it, at
    most most_packed(size) bytes. feed() gives the content as it comes."""

    def __init__(self, name, size):
        self.name, self.size = name, size
        self.limit = most_packed(size)
        self._z = zlib.decompressobj(_GZIP_WINDOW)
        self._hash = hashlib.sha256()
        self.got = self.took = 0

    def _fault(self, why):
        return ObjectError(f"object {self.name}: {why}")

    def feed(self, chunk):
        """The content that `chunk` of the packed object gives, piece by
        piece: none larger than _PIECE, whatever the ratio of the gzip."""
        self.took += len(chunk)
        if self.took > self.limit or self._z.eof and chunk:
            raise self._fault("longer than its entry says")
        while chunk:
            try:
                out = self._z.decompress(chunk, min(self.size - self.got + 1, _PIECE))
            except zlib.error:
                raise self._fault("not gzip") from None
            chunk = self._z.unconsumed_tail
            if self.got + len(out) > self.size:
                raise self._fault(f"more than the {self.size} bytes its entry says")
            if self._z.eof and self._z.unused_data:
                raise self._fault("data after its gzip stream")
            self.got += len(out)
            self._hash.update(out)
            yield out

    def finish(self):
        if not self._z.eof:
            raise self._fault("its gzip stream ends early")
        if self.got != self.size:
            raise self._fault(f"{self.got} bytes, its entry says {self.size}")
        if self._hash.hexdigest() != self.name:
            raise self._fault("its content does not match its name")
