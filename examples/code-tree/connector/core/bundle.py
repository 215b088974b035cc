"""Unpacking a hub bundle: a gzip-compressed tar archive of one `connector`
tree, in the form make_bundle.py writes it (POSIX ustar headers, a PAX record
before a member whose name, link or time does not fit them), nothing else.

The archive is read once, as a stream, by the small reader below rather than
by tarfile, which keeps every member, copies a global header into each,
follows hard links by recursion and reads many formats the publisher never
writes. What the reader holds is bounded by `Limits`, and so is what it
writes. Each member is checked before it is written, into a private
directory that the caller renames into place only once the whole bundle has
been read; a refusal removes everything written. Symbolic links are made
last, once each has been followed through the others as the system will
follow it, so that nothing is ever written through one.
"""

import array
import errno
import os
import queue
import re
import threading
import zlib

from connector.core.errors import ConnectorError
from connector.core.files import shown, size_text
from connector.core.record import Frozen


class Limits(Frozen):
    __slots__ = ("unpacked_bytes", "members", "header_bytes", "name_bytes", "depth", "link_hops", "names_bytes")
    _defaults = dict(
        # What the tree takes on disk, each entry counted in whole blocks and a
        # hard link at its file's size, as if it were a copy.
        unpacked_bytes=512 * 1024 * 1024,
        # Entries, the directories that names imply included: the reader keeps a
        # few dozen bytes for each.
        members=100_000,
        header_bytes=64 * 1024,  # one PAX record, read whole
        name_bytes=4096,  # a name or a link's target
        depth=64,  # directories below the top
        link_hops=40,  # links followed on the way to a target, as many as the system follows
        # Every name of the tree and every link's target, as the reader keeps them.
        names_bytes=8 * 1024 * 1024,
    )


LIMITS = Limits()


class BundleError(ConnectorError):
    pass


class CannotWrite(BundleError):
    """This system could not write the tree (a full disk, say): no fault of
    the bundle, which a later update may try again."""


class _Refused(Exception):
    """The bundle holds something no bundle may hold."""


class _Damaged(_Refused):
    """The bundle is not a whole archive."""


_BLOCK = 512
_DISK_BLOCK = 4096
# A name's last piece, as long as the system's file names may be.
_PIECE_BYTES = 255
# What follows the end-of-archive blocks: tarfile pads to a record of 20 blocks.
_PADDING_BYTES = 20 * _BLOCK
# Beyond this a file time overflows the system's (nanosecond) times.
_MAX_SECONDS = 2 ** 33
_IN_CHUNK = 1 << 18
_OUT_CHUNK = 1 << 18
_AHEAD_PIECES = 4  # decompressed pieces held ahead of the reader, at most
_PAX_KEYS = frozenset(("path", "linkpath", "size", "mtime", "uid", "gid", "uname", "gname"))
_FILE, _HARD, _LINK, _DIR = "file", "hard link", "link", "directory"
_KINDS = {b"0": _FILE, b"1": _HARD, b"2": _LINK, b"5": _DIR}
_SPECIAL = frozenset(b"346")
_ROOT = 0
# A header's numbers as tarfile writes them (digits then a NUL; no device), its
# magic: one match checks them all, the long way is for any other header.
_USUAL = re.compile(rb"([0-7]{7})\0[0-7]{7}\0[0-7]{7}\0([0-7]{11})\0([0-7]{11})\0[0-7]{6}\0 [\s\S]{101}"
                    rb"ustar\x0000[\s\S]{64}(?:[0-7]{7}\0|\0{8}){2}")
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CREATE = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
           | getattr(os, "O_BINARY", 0))


class _Stream:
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
                    raise _Damaged("the gzip stream ends early")
                try:
                    out = self.z.decompress(data, _OUT_CHUNK)
                except zlib.error as e:
                    raise _Damaged(f"the gzip stream is damaged ({e})") from None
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
                raise _Damaged("the archive ends inside a member")
            piece = self.buf[:need]
            self.pos = len(piece)
            need -= len(piece)
            parts.append(piece)
        return b"".join(parts)

    def take(self, n):
        """As many of the next n bytes (n > 0) as the buffer holds, at least one."""
        if self.pos == len(self.buf) and not self._fill():
            raise _Damaged("the archive ends inside a member")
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
                raise _Refused("data follows the end of the archive")
            self.pos = len(self.buf)
            if not self._fill():
                break
        if self.z.unused_data or self.f.read(1):
            raise _Refused("bytes follow the gzip stream")


def _byte_sum(block):
    """The sum of a header's bytes: Adler-32's low half is one more than the
    sum, exact for 256 bytes (at most 65,280), and far quicker than sum()."""
    return (zlib.adler32(block[:256]) & 0xFFFF) + (zlib.adler32(block[256:]) & 0xFFFF) - 2


def _octal(field):
    text = field.split(b"\0", 1)[0].strip(b" ")
    if not text or text.strip(b"01234567"):
        raise _Damaged("a header holds a number that is not octal")
    return int(text, 8)


def _decimal(value, what):
    if not value or value.strip(b"0123456789"):
        raise _Refused(f"a PAX record gives {what} as {shown(value.decode('utf-8', 'replace'))}")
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
            raise _Damaged("a PAX header is malformed")
        end = pos + int(length)
        if end <= space + 1 or end > len(data) or data[end - 1] != 0x0A:
            raise _Damaged("a PAX header is malformed")
        key, eq, value = data[space + 1:end - 1].partition(b"=")
        if not eq:
            raise _Damaged("a PAX header is malformed")
        key = key.decode("utf-8", "replace")
        if key not in _PAX_KEYS:
            raise _Refused(f"a PAX record {shown(key)}, which bundles never hold")
        if key in records:
            raise _Refused(f"a PAX header gives {shown(key)} twice")
        records[key] = value
        pos = end
    return records


def _text(data, what):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise _Refused(f"{what} that is not UTF-8: {shown(data)}") from None


class _Header:
    __slots__ = ("name", "kind", "size", "exec", "mtime_ns", "link")


def _headers(stream, limits):
    """Each member's header, with its PAX record applied; ends at the end-of-archive block."""
    pax = None
    while True:
        block = stream.read(_BLOCK)
        if block.count(0) == _BLOCK:
            if pax is not None:
                raise _Damaged("the archive ends after a PAX header")
            return
        checksum = block[148:156]
        usual = _USUAL.match(block, 100)
        if usual is not None:
            if int(checksum[:6], 8) != _byte_sum(block) - sum(checksum) + 8 * 32:
                raise _Damaged("a header's checksum is wrong")
            mode, size, mtime = int(usual[1], 8), int(usual[2], 8), int(usual[3], 8)
        else:
            if _octal(checksum) != _byte_sum(block) - sum(checksum) + 8 * 32:
                raise _Damaged("a header's checksum is wrong")
            if block[257:265] != b"ustar\x0000":
                raise _Refused("a header that is not a POSIX ustar header")
            size = _octal(block[124:136])
            mode, mtime = _octal(block[100:108]), _octal(block[136:148])
            _octal(block[108:116]), _octal(block[116:124])  # owners: unused, but numbers
            for field in (block[329:337], block[337:345]):  # device numbers: empty but for devices
                if field.strip(b"\0"):
                    _octal(field)
        kind = block[156:157]
        if kind == b"x":
            if pax is not None:
                raise _Refused("two PAX headers for one member")
            if size > limits.header_bytes:
                raise _Refused(f"a header record of {size} bytes (at most {size_text(limits.header_bytes)})")
            pax = _pax_records(stream.read(size))
            stream.skip(-size % _BLOCK)
            continue
        records, pax = pax or {}, None
        h = _Header()
        raw_name = block[0:100].split(b"\0", 1)[0]
        prefix = block[345:500].split(b"\0", 1)[0]
        if prefix:
            raw_name = prefix + b"/" + raw_name
        h.name = _text(records["path"], "a name") if "path" in records else _text(raw_name, "a name")
        if kind not in _KINDS:
            if kind and kind[0] in _SPECIAL:
                raise _Refused(f"{shown(h.name)} is a device or special file")
            raise _Refused(f"{shown(h.name)} is a member of type {shown(kind.decode('latin-1'))}, "
                           "which bundles never hold")
        h.kind = _KINDS[kind]
        if "size" in records:
            size = _decimal(records["size"], "a size")
        for key in ("uid", "gid"):
            if key in records:
                _decimal(records[key], "an owner")
        h.size = size
        h.exec = bool(mode & 0o111)
        h.mtime_ns = _mtime_ns(records["mtime"]) if "mtime" in records else mtime * 10 ** 9
        if h.mtime_ns is None or abs(h.mtime_ns) >= _MAX_SECONDS * 10 ** 9:
            raise _Refused(f"{shown(h.name)} has a modification time that is no date")
        raw_link = block[157:257].split(b"\0", 1)[0]
        h.link = _text(records["linkpath"], "a link") if "linkpath" in records else _text(raw_link, "a link")
        if h.kind != _FILE and size:
            raise _Refused(f"{shown(h.name)}, a {h.kind}, carries data")
        yield h


_UNSAFE_PIECES = frozenset(("", ".", ".."))


def _pieces(name, top, limits):
    """The names of a member's path below dest, or _Refused for an unsafe one."""
    length = len(name.encode("utf-8"))
    if length > limits.name_bytes:
        raise _Refused(f"name too long: {shown(name)}")
    clean = name
    while clean.startswith("./"):
        clean = clean[2:]
    clean = clean.rstrip("/")
    if not clean or clean.startswith("/") or "\\" in clean or "\0" in clean:
        raise _Refused(f"unsafe path {shown(name)}")
    pieces = clean.split("/")
    if not _UNSAFE_PIECES.isdisjoint(pieces):
        raise _Refused(f"unsafe path {shown(name)}")
    if pieces[0] != top:
        raise _Refused(f"{shown(name)} is outside the {top!r} tree")
    if len(pieces) - 1 > limits.depth:
        raise _Refused(f"{shown(name)} lies more than {limits.depth} directories deep")
    # No piece is longer than the whole name.
    if length > _PIECE_BYTES and any(len(p.encode("utf-8")) > _PIECE_BYTES for p in pieces):
        raise _Refused(f"{shown(name)} has a name longer than {_PIECE_BYTES} bytes")
    return pieces


def _disk(size):
    return max(1, -(-size // _DISK_BLOCK)) * _DISK_BLOCK


# What an entry of the tree is, kept in a byte each.
_E_DIR, _E_IMPLIED, _E_FILE, _E_LINK = range(4)
_WORDS = ("directory", "directory", "file", "link")


class _Tree:
    """What has been written below dest, entry by entry, in arrays indexed by
    entry number: its key (its directory's entry and its name), its
    directory's entry, its kind, a file's size.
    Entries are numbered in the order they were made, so that a directory's
    number is below its entries'. Every name is held once, and counted."""

    def __init__(self, dest, top, limits):
        self.dest, self.top, self.limits = dest, top, limits
        # An entry's key, "<its directory's entry>/<its name>", finds it
        # and holds its name: one string for both.
        self.children = {}  # key -> entry
        self.key = [""]
        self.parent = array.array("q", [_ROOT])
        self.kind = bytearray([_E_DIR])
        self.size = array.array("q", [0])  # a file's size; a link's number in targets
        self.targets = []
        self.links = array.array("q")
        self.used = 0
        self.held = 0
        self.last_dir = (None, _ROOT, dest)
        mask = os.umask(0)
        os.umask(mask)
        self.dir_mode_masked = bool(mask & 0o755)

    def path(self, entry):
        names = []
        while entry != _ROOT:
            key = self.key[entry]
            names.append(key[key.index("/") + 1:])
            entry = self.parent[entry]
        return os.path.join(self.dest, *reversed(names))

    def shown_name(self, entry):
        return shown(os.path.relpath(self.path(entry), self.dest).replace(os.sep, "/"))

    def _hold(self, text):
        self.held += len(text)
        if self.held > self.limits.names_bytes:
            raise _Refused(f"its names and links come to more than {size_text(self.limits.names_bytes)}")

    def _new(self, parent, name, kind, disk, size=0):
        if len(self.kind) > self.limits.members:
            raise _Refused(f"the bundle holds more than {self.limits.members} members")
        self.used += disk
        if self.used > self.limits.unpacked_bytes:
            raise _Refused(f"the bundle unpacks to more than {size_text(self.limits.unpacked_bytes)}")
        self._hold(name)
        entry = len(self.kind)
        key = f"{parent}/{name}"
        self.children[key] = entry
        self.key.append(key)
        self.parent.append(parent)
        self.kind.append(kind)
        self.size.append(size)
        return entry

    def _mkdir(self, path):
        os.mkdir(path, 0o755)
        if self.dir_mode_masked:
            os.chmod(path, 0o755)

    def directory(self, pieces):
        """The directory entry that holds pieces[-1], and its path; made where
        missing, as tar does for a name whose directory has no member."""
        key = "/".join(pieces[:-1])
        if key == self.last_dir[0]:
            return self.last_dir[1:]
        entry, path = _ROOT, self.dest
        for name in pieces[:-1]:
            path = os.path.join(path, name)
            child = self.children.get(f"{entry}/{name}")
            if child is None:
                child = self._new(entry, name, _E_IMPLIED, _DISK_BLOCK)
                self._mkdir(path)
            elif self.kind[child] > _E_IMPLIED:
                raise _Refused(f"{shown('/'.join(pieces))} lies below a {_WORDS[self.kind[child]]}")
            entry = child
        self.last_dir = (key, entry, path)
        return entry, path

    def find_file(self, pieces):
        entry = _ROOT
        for name in pieces:
            if self.kind[entry] > _E_IMPLIED:
                return None
            entry = self.children.get(f"{entry}/{name}")
            if entry is None:
                return None
        return entry if self.kind[entry] == _E_FILE else None

    def add(self, h, stream):
        try:
            self._add(h, stream)
        except OSError as e:
            # A name within the bound that the destination's path makes too
            # long for the system is the bundle's fault, not the disk's.
            if e.errno != errno.ENAMETOOLONG:
                raise
            raise _Refused(f"member {shown(h.name)}: name too long for this system") from None

    def _add(self, h, stream):
        pieces = _pieces(h.name, self.top, self.limits)
        if len(pieces) == 1 and h.kind != _DIR:
            raise _Refused(f"{shown(h.name)} is a {h.kind}, not a directory")
        parent, dir_path = self.directory(pieces)
        name = pieces[-1]
        path = os.path.join(dir_path, name)
        existing = self.children.get(f"{parent}/{name}")
        if existing is not None:
            # A directory a name implied, given its own member later.
            if h.kind == _DIR and self.kind[existing] == _E_IMPLIED:
                self.kind[existing] = _E_DIR
                return
            raise _Refused(f"{shown(h.name)} appears twice")
        if h.kind == _DIR:
            self._new(parent, name, _E_DIR, _DISK_BLOCK)
            self._mkdir(path)
        elif h.kind == _FILE:
            self._new(parent, name, _E_FILE, _disk(h.size), h.size)
            self._write(path, h, stream)
        elif h.kind == _HARD:
            source = self.find_file(_pieces(h.link, self.top, self.limits)) if h.link else None
            if source is None:
                raise _Refused(f"hard link {shown(h.name)} does not name a file of the tree before it")
            size = self.size[source]
            self._new(parent, name, _E_FILE, _disk(size), size)
            self._link(self.path(source), path)
        else:
            target = h.link
            if not target:
                raise _Refused(f"link {shown(h.name)} has an empty target")
            if len(target.encode("utf-8")) > self.limits.name_bytes:
                raise _Refused(f"link {shown(h.name)} has a target that is too long")
            if target.startswith("/") or "\0" in target or "\\" in target:
                raise _Refused(f"link {shown(h.name)} leads out of the tree")
            self._hold(target)
            self.links.append(self._new(parent, name, _E_LINK, _DISK_BLOCK, len(self.targets)))
            self.targets.append(target)

    def _write(self, path, h, stream):
        fd = os.open(path, _CREATE, 0o755 if h.exec else 0o644)
        try:
            left = h.size
            while left:
                view = stream.take(left)
                left -= len(view)
                while view:
                    view = view[os.write(fd, view):]
            if os.utime in os.supports_fd:
                os.utime(fd, ns=(h.mtime_ns, h.mtime_ns))
        finally:
            os.close(fd)
        if os.utime not in os.supports_fd:
            os.utime(path, ns=(h.mtime_ns, h.mtime_ns))
        stream.skip(-h.size % _BLOCK)

    @staticmethod
    def _link(source, path):
        try:
            os.link(source, path)
        except OSError:
            # No hard links here (or too many to one file): a copy, which
            # the disk limit has counted already.
            with open(source, "rb") as src, os.fdopen(os.open(path, _CREATE, 0o644), "wb") as dst:
                while chunk := src.read(_OUT_CHUNK):
                    dst.write(chunk)

    def follow_links(self):
        """Follows each link through the others, without recursion. Each is
        followed once: where it leads (an entry, and how many names below it
        that do not exist) and the hops it takes are kept, in arrays, for
        the links that pass through it."""
        n = len(self.kind)
        done = bytearray(n)
        end_at, end_missing, end_hops = (array.array("q", [0]) * n for _ in range(3))
        too_many = f"passes through more than {self.limits.link_hops} links"
        for first in self.links:
            if done[first]:
                continue
            stack = [[first, self.targets[self.size[first]].split("/"), 0, self.parent[first], 0, 1]]
            while stack:
                frame = stack[-1]
                link, pieces, i, at, missing, hops = frame
                pushed = False
                while i < len(pieces):
                    piece = pieces[i]
                    i += 1
                    if piece in ("", "."):
                        continue
                    if piece == "..":
                        if missing:
                            missing -= 1
                        elif at == _ROOT:
                            raise _Refused(f"link {self.shown_name(link)} leads out of the tree")
                        else:
                            at = self.parent[at]
                        continue
                    if missing or self.kind[at] > _E_IMPLIED:
                        missing += 1
                        continue
                    if at == _ROOT and piece != self.top:
                        raise _Refused(f"link {self.shown_name(link)} leads out of the tree")
                    child = self.children.get(f"{at}/{piece}")
                    if child is None:
                        missing += 1
                    elif self.kind[child] != _E_LINK:
                        at = child
                    elif done[child]:
                        at, missing = end_at[child], end_missing[child]
                        hops += end_hops[child]
                        if hops > self.limits.link_hops:
                            raise _Refused(f"link {self.shown_name(link)} {too_many}")
                    elif any(f[0] == child for f in stack):
                        raise _Refused(f"link {self.shown_name(link)} leads round in a loop")
                    elif len(stack) >= self.limits.link_hops:
                        raise _Refused(f"link {self.shown_name(stack[0][0])} {too_many}")
                    else:
                        frame[2:] = [i - 1, at, missing, hops]
                        stack.append([child, self.targets[self.size[child]].split("/"), 0, self.parent[child], 0,
                                      1])
                        pushed = True
                        break
                if pushed:
                    continue
                if at == _ROOT and not missing:
                    raise _Refused(f"link {self.shown_name(link)} leads out of the tree")
                done[link] = 1
                end_at[link], end_missing[link], end_hops[link] = at, missing, hops
                stack.pop()

    def make_links(self):
        for entry in self.links:
            try:
                os.symlink(self.targets[self.size[entry]], self.path(entry))
            except OSError as e:
                if e.errno != errno.ENAMETOOLONG:
                    raise
                raise _Refused(f"link {self.shown_name(entry)}: name or target too long for this system") from None

    def remove(self):
        """Removes what was written, entries before their directories. An
        entry can be one never made (a link not made yet, a name the system
        refused, as too long or otherwise), so what fails is passed over and
        the rest still goes."""
        for entry in range(len(self.kind) - 1, 0, -1):
            try:
                if self.kind[entry] <= _E_IMPLIED:
                    os.rmdir(self.path(entry))
                else:
                    os.unlink(self.path(entry))
            except OSError:
                pass


def unpack(archive, dest, top="connector", limits=LIMITS, name=None):
    """Writes the tree `top` of the bundle at `archive` into the existing,
    private directory `dest`; BundleError, naming the bundle (`name`, else
    the file's), for a bundle that is damaged or holds anything unsafe, with
    nothing left in dest."""
    label = shown(name if name is not None else os.path.basename(archive))
    tree = _Tree(dest, top, limits)
    try:
        with open(archive, "rb") as f:
            if f.read(2) != b"\x1f\x8b":
                raise _Refused("it is not a gzip-compressed tar archive")
            f.seek(0)
            stream = _Stream(f)
            try:
                for h in _headers(stream, limits):
                    tree.add(h, stream)
                stream.finish()
            finally:
                stream.close()
        if f"{_ROOT}/{top}" not in tree.children:
            raise _Refused(f"it holds no {top!r} tree")
        tree.follow_links()
        tree.make_links()
    except BaseException as e:
        tree.remove()
        if isinstance(e, _Damaged):
            raise BundleError(f"damaged bundle {label}: {e}") from None
        if isinstance(e, _Refused):
            raise BundleError(f"refusing the bundle {label}: {e}") from None
        if isinstance(e, OSError):
            where = f"{shown(os.path.relpath(e.filename, dest))}: " if e.filename else ""
            raise CannotWrite(f"cannot unpack the bundle {label}: {where}{e.strerror or e}") from None
        raise
