"""The archive inside a bundle, read once as a stream: the gzip stream, then
each member's POSIX ustar header with its PAX record applied, and the words
the reader's parts share (what a member is, why a bundle is refused).
Nothing here writes: `core.bundle` checks and writes each member.
"""

import enum
import queue
import re
import threading
import zlib

from connector.core.errors import ConnectorError
from connector.core.files import shown, size_text


class Fault(ConnectorError):
    """The bundle holds something no bundle may hold (unpack words it as a
    BundleError naming the bundle)."""


class Damaged(Fault):
    """The bundle is not a whole archive."""


class Kind(enum.IntEnum):
    """What a member is, and so what an entry of the tree is (kept in a byte
    each): (number, tar type flag, the word messages use). A new member type
    is a row here and a method `_add_<name>` of core.bundle's tree."""

    def __new__(cls, value, flag, word):
        kind = int.__new__(cls, value)
        kind._value_, kind.flag, kind.word = value, flag, word
        return kind

    DIRECTORY = 0, b"5", "directory"
    IMPLIED = 1, None, "directory"  # a directory that names imply and no member has made (yet)
    FILE = 2, b"0", "file"
    LINK = 3, b"2", "link"
    HARD_LINK = 4, b"1", "hard link"  # a member only: what it makes is a FILE


# Indexed by an entry's kind: whether names go on below it.
IS_DIRECTORY = bytes(kind in (Kind.DIRECTORY, Kind.IMPLIED) for kind in Kind)
_KINDS = {kind.flag: kind for kind in Kind if kind.flag is not None}
_SPECIAL = frozenset(b"346")
# The entry number of the directory the tree is written into.
ROOT = 0


class _Field:
    """Where each field of a ustar header lies, as POSIX lays them out."""
    NAME = slice(0, 100)
    MODE = slice(100, 108)
    UID = slice(108, 116)
    GID = slice(116, 124)
    SIZE = slice(124, 136)
    MTIME = slice(136, 148)
    CHECKSUM = slice(148, 156)
    TYPE = slice(156, 157)
    LINKNAME = slice(157, 257)
    MAGIC = slice(257, 265)
    DEVMAJOR = slice(329, 337)
    DEVMINOR = slice(337, 345)
    PREFIX = slice(345, 500)


BLOCK = 512
# What follows the end-of-archive blocks: tarfile pads to a record of 20 blocks.
_PADDING_BYTES = 20 * BLOCK
# Beyond this a file time overflows the system's (nanosecond) times.
_MAX_SECONDS = 2 ** 33
_IN_CHUNK = 1 << 18
OUT_CHUNK = 1 << 18
_AHEAD_PIECES = 4  # decompressed pieces held ahead of the reader, at most
_PAX_KEYS = frozenset(("path", "linkpath", "size", "mtime", "uid", "gid", "uname", "gname"))
# A header's numbers as tarfile writes them (digits then a NUL; no device), its
# magic: one match from _Field.MODE on checks them all, the long way is for
# any other header.
_USUAL = re.compile(rb"([0-7]{7})\0[0-7]{7}\0[0-7]{7}\0([0-7]{11})\0([0-7]{11})\0[0-7]{6}\0 [\s\S]{101}"
                    rb"ustar\x0000[\s\S]{64}(?:[0-7]{7}\0|\0{8}){2}")


class Stream:
    """The decompressed bytes of a gzip file, taken exactly as asked for.

    A thread of its own decompresses a few pieces ahead (zlib lets go of the
    interpreter while it works), so that decompressing and writing files
    overlap, as a tar reading from a gzip process does."""

    def __init__(self, f):
        self.f = f
        self.z = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self.buf = b""
        self.pos = 0
        self.pieces = queue.Queue(_AHEAD_PIECES)
        self.stopping = False
        self.thread = threading.Thread(target=self._decompress, name="bundle", daemon=True)
        self.thread.start()

    def _decompress(self):
        """Puts each decompressed piece, then None at the stream's end or
        the error that ended it."""
        try:
            while not self.z.eof:
                data = self.z.unconsumed_tail or self.f.read(_IN_CHUNK)
                if not data:
                    raise Damaged("the gzip stream ends early")
                try:
                    out = self.z.decompress(data, OUT_CHUNK)
                except zlib.error as e:
                    raise Damaged(f"the gzip stream is damaged ({e})") from None
                if out and not self._put(out):
                    return
            self._put(None)
        except BaseException as e:  # handed to the reader, which raises it
            self._put(e)

    def _put(self, item):
        while not self.stopping:
            try:
                self.pieces.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def close(self):
        """Stops the thread and waits for it: the file and the decompressor are then the caller's alone."""
        if self.thread is None:
            return
        self.stopping = True
        while self.thread.is_alive():
            try:
                self.pieces.get(timeout=0.05)  # a thread waiting to put goes on, and sees it is to stop
            except queue.Empty:
                pass
        self.thread.join()
        self.thread = None

    def _fill(self):
        """The next decompressed piece into the buffer; False at the stream's end."""
        if self.thread is None:
            return False
        item = self.pieces.get()
        if item is None:
            self.thread.join()
            self.thread = None
            return False
        if isinstance(item, BaseException):
            raise item
        self.buf, self.pos = item, 0
        return True

    def read(self, n):
        end = self.pos + n
        if end <= len(self.buf):
            self.pos = end
            return self.buf[end - n:end]
        parts = [self.buf[self.pos:]]
        need = n - len(parts[0])
        while need:
            if not self._fill():
                raise Damaged("the archive ends inside a member")
            piece = self.buf[:need]
            self.pos = len(piece)
            need -= len(piece)
            parts.append(piece)
        return b"".join(parts)

    def take(self, n):
        """As many of the next n bytes (n > 0) as the buffer holds, at least one."""
        if self.pos == len(self.buf) and not self._fill():
            raise Damaged("the archive ends inside a member")
        start = self.pos
        self.pos = min(start + n, len(self.buf))
        return memoryview(self.buf)[start:self.pos]

    def skip(self, n):
        while n:
            n -= len(self.take(n))

    def finish(self):
        """After the end-of-archive block: padding, then the end of the file."""
        padding = 0
        while True:
            rest = self.buf[self.pos:]
            padding += len(rest)
            if rest.count(0) != len(rest) or padding > _PADDING_BYTES:
                raise Fault("data follows the end of the archive")
            self.pos = len(self.buf)
            if not self._fill():
                break
        if self.z.unused_data or self.f.read(1):
            raise Fault("bytes follow the gzip stream")


def _byte_sum(block):
    """The sum of a header's bytes: Adler-32's low half is one more than the
    sum, exact for 256 bytes (at most 65,280), and far quicker than sum()."""
    return (zlib.adler32(block[:256]) & 0xFFFF) + (zlib.adler32(block[256:]) & 0xFFFF) - 2


def _octal(field):
    text = field.split(b"\0", 1)[0].strip(b" ")
    if not text or text.strip(b"01234567"):
        raise Damaged("a header holds a number that is not octal")
    return int(text, 8)


def _decimal(value, what):
    if not value or value.strip(b"0123456789"):
        raise Fault(f"a PAX record gives {what} as {shown(value.decode('utf-8', 'replace'))}")
    return int(value)


def _mtime_ns(value):
    """A PAX time, [-]seconds[.fraction], in nanoseconds; None for anything else."""
    sign, digits = (-1, value[1:]) if value.startswith(b"-") else (1, value)
    whole, dot, fraction = digits.partition(b".")
    if not whole or whole.strip(b"0123456789") or (dot and (not fraction or fraction.strip(b"0123456789"))):
        return None
    if len(whole) > 12:
        return None
    return sign * (int(whole) * 10 ** 9 + int((fraction[:9] or b"0").ljust(9, b"0")))


def _pax_records(data):
    """The records of one PAX header, {key: value bytes}; only keys the publisher writes."""
    records = {}
    pos = 0
    while pos < len(data):
        space = data.find(b" ", pos, pos + 12)
        length = data[pos:space]
        if space < 0 or not length or length.strip(b"0123456789"):
            raise Damaged("a PAX header is malformed")
        end = pos + int(length)
        if end <= space + 1 or end > len(data) or data[end - 1] != 0x0A:
            raise Damaged("a PAX header is malformed")
        key, eq, value = data[space + 1:end - 1].partition(b"=")
        if not eq:
            raise Damaged("a PAX header is malformed")
        key = key.decode("utf-8", "replace")
        if key not in _PAX_KEYS:
            raise Fault(f"a PAX record {shown(key)}, which bundles never hold")
        if key in records:
            raise Fault(f"a PAX header gives {shown(key)} twice")
        records[key] = value
        pos = end
    return records


def _utf8(data, what):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Fault(f"{what} that is not UTF-8: {shown(data)}") from None


class Header:
    __slots__ = ("name", "kind", "size", "exec", "mtime_ns", "link")


def headers(stream, limits):
    """Each member's header, with its PAX record applied; ends at the end-of-archive block."""
    pax = None
    while True:
        block = stream.read(BLOCK)
        if block.count(0) == BLOCK:
            if pax is not None:
                raise Damaged("the archive ends after a PAX header")
            return
        checksum = block[_Field.CHECKSUM]
        usual = _USUAL.match(block, _Field.MODE.start)
        if usual is not None:
            if int(checksum[:6], 8) != _byte_sum(block) - sum(checksum) + 8 * 32:
                raise Damaged("a header's checksum is wrong")
            mode, size, mtime = int(usual[1], 8), int(usual[2], 8), int(usual[3], 8)
        else:
            if _octal(checksum) != _byte_sum(block) - sum(checksum) + 8 * 32:
                raise Damaged("a header's checksum is wrong")
            if block[_Field.MAGIC] != b"ustar\x0000":
                raise Fault("a header that is not a POSIX ustar header")
            size = _octal(block[_Field.SIZE])
            mode, mtime = _octal(block[_Field.MODE]), _octal(block[_Field.MTIME])
            _octal(block[_Field.UID]), _octal(block[_Field.GID])  # owners: unused, but numbers
            for field in (block[_Field.DEVMAJOR], block[_Field.DEVMINOR]):  # empty but for devices
                if field.strip(b"\0"):
                    _octal(field)
        flag = block[_Field.TYPE]
        if flag == b"x":
            if pax is not None:
                raise Fault("two PAX headers for one member")
            if size > limits.header_bytes:
                raise Fault(f"a header record of {size} bytes (at most {size_text(limits.header_bytes)})")
            pax = _pax_records(stream.read(size))
            stream.skip(-size % BLOCK)
            continue
        records, pax = pax or {}, None
        h = Header()
        raw_name = block[_Field.NAME].split(b"\0", 1)[0]
        prefix = block[_Field.PREFIX].split(b"\0", 1)[0]
        if prefix:
            raw_name = prefix + b"/" + raw_name
        h.name = _utf8(records["path"], "a name") if "path" in records else _utf8(raw_name, "a name")
        if flag not in _KINDS:
            if flag and flag[0] in _SPECIAL:
                raise Fault(f"{shown(h.name)} is a device or special file")
            raise Fault(f"{shown(h.name)} is a member of type {shown(flag.decode('latin-1'))}, "
                        "which bundles never hold")
        h.kind = _KINDS[flag]
        if "size" in records:
            size = _decimal(records["size"], "a size")
        for key in ("uid", "gid"):
            if key in records:
                _decimal(records[key], "an owner")
        h.size = size
        h.exec = bool(mode & 0o111)
        h.mtime_ns = _mtime_ns(records["mtime"]) if "mtime" in records else mtime * 10 ** 9
        if h.mtime_ns is None or abs(h.mtime_ns) >= _MAX_SECONDS * 10 ** 9:
            raise Fault(f"{shown(h.name)} has a modification time that is no date")
        raw_link = block[_Field.LINKNAME].split(b"\0", 1)[0]
        h.link = _utf8(records["linkpath"], "a link") if "linkpath" in records else _utf8(raw_link, "a link")
        if h.kind is not Kind.FILE and size:
            raise Fault(f"{shown(h.name)}, a {h.kind.word}, carries data")
        yield h
