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

The reader is in three parts: reading the archive (`core.bundle_archive`),
the tree written here, and following its links (`core.bundle_links`).
"""

import array
import bisect
import errno
import os

from connector.core.bundle_archive import BLOCK, IS_DIRECTORY, OUT_CHUNK, ROOT, Damaged, Fault, Kind, Stream, headers
from connector.core.bundle_links import follow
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


_DISK_BLOCK = 4096
# A name's last piece, as long as the system's file names may be.
_PIECE_BYTES = 255
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CREATE = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
           | getattr(os, "O_BINARY", 0))
_UNSAFE_PIECES = frozenset(("", ".", ".."))


def _pieces(name, top, limits):
    """The names of a member's path below dest, or Fault for an unsafe one."""
    length = len(name.encode("utf-8"))
    if length > limits.name_bytes:
        raise Fault(f"name too long: {shown(name)}")
    clean = name
    while clean.startswith("./"):
        clean = clean[2:]
    clean = clean.rstrip("/")
    if not clean or clean.startswith("/") or "\\" in clean or "\0" in clean:
        raise Fault(f"unsafe path {shown(name)}")
    pieces = clean.split("/")
    if not _UNSAFE_PIECES.isdisjoint(pieces):
        raise Fault(f"unsafe path {shown(name)}")
    if pieces[0] != top:
        raise Fault(f"{shown(name)} is outside the {top!r} tree")
    if len(pieces) - 1 > limits.depth:
        raise Fault(f"{shown(name)} lies more than {limits.depth} directories deep")
    # No piece is longer than the whole name.
    if length > _PIECE_BYTES and any(len(p.encode("utf-8")) > _PIECE_BYTES for p in pieces):
        raise Fault(f"{shown(name)} has a name longer than {_PIECE_BYTES} bytes")
    return pieces


def _disk(size):
    return max(1, -(-size // _DISK_BLOCK)) * _DISK_BLOCK


class _Tree:
    """What has been written below dest, entry by entry, in arrays indexed by
    entry number: its key (its directory's entry and its name), its
    directory's entry, its kind, a file's size; and the links, in the order
    they were made (so by entry number), each link's target at its place.
    Entries are numbered in the order they were made, so that a directory's
    number is below its entries'. Every name is held once, and counted.
    One class for every member kind (an `_add_<kind>` each), so that the
    arrays and the counts against the limits stay in one place: hence its
    length."""

    def __init__(self, dest, top, limits):
        self.dest, self.top, self.limits = dest, top, limits
        # An entry's key, "<its directory's entry>/<its name>", finds it
        # and holds its name: one string for both.
        self.children = {}  # key -> entry
        self.key = [""]
        self.parent = array.array("q", [ROOT])
        self.kind = bytearray([Kind.DIRECTORY])
        self.size = array.array("q", [0])
        self.links = array.array("q")
        self.targets = []
        self.used = 0
        self.held = 0
        self.last_dir = (None, ROOT, dest)
        self.mask = os.umask(0)
        os.umask(self.mask)
        self.dir_mode_masked = bool(self.mask & 0o755)

    def path(self, entry):
        names = []
        while entry != ROOT:
            key = self.key[entry]
            names.append(key[key.index("/") + 1:])
            entry = self.parent[entry]
        return os.path.join(self.dest, *reversed(names))

    def target(self, link):
        return self.targets[bisect.bisect_left(self.links, link)]

    def shown_name(self, entry):
        return shown(os.path.relpath(self.path(entry), self.dest).replace(os.sep, "/"))

    def _hold(self, text):
        self.held += len(text)
        if self.held > self.limits.names_bytes:
            raise Fault(f"its names and links come to more than {size_text(self.limits.names_bytes)}")

    def _new(self, parent, name, kind, disk, size=0):
        if len(self.kind) > self.limits.members:
            raise Fault(f"the bundle holds more than {self.limits.members} members")
        self.used += disk
        if self.used > self.limits.unpacked_bytes:
            raise Fault(f"the bundle unpacks to more than {size_text(self.limits.unpacked_bytes)}")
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
        entry, path = ROOT, self.dest
        for name in pieces[:-1]:
            path = os.path.join(path, name)
            child = self.children.get(f"{entry}/{name}")
            if child is None:
                child = self._new(entry, name, Kind.IMPLIED, _DISK_BLOCK)
                self._mkdir(path)
            elif not IS_DIRECTORY[self.kind[child]]:
                raise Fault(f"{shown('/'.join(pieces))} lies below a {Kind(self.kind[child]).word}")
            entry = child
        self.last_dir = (key, entry, path)
        return entry, path

    def find_file(self, pieces):
        entry = ROOT
        for name in pieces:
            if not IS_DIRECTORY[self.kind[entry]]:
                return None
            entry = self.children.get(f"{entry}/{name}")
            if entry is None:
                return None
        return entry if self.kind[entry] == Kind.FILE else None

    def add(self, h, stream):
        try:
            self._add(h, stream)
        except OSError as e:
            # A name within the bound that the destination's path makes too
            # long for the system is the bundle's fault, not the disk's.
            if e.errno != errno.ENAMETOOLONG:
                raise
            raise Fault(f"member {shown(h.name)}: name too long for this system") from None

    def _add(self, h, stream):
        pieces = _pieces(h.name, self.top, self.limits)
        if len(pieces) == 1 and h.kind is not Kind.DIRECTORY:
            raise Fault(f"{shown(h.name)} is a {h.kind.word}, not a directory")
        parent, dir_path = self.directory(pieces)
        name = pieces[-1]
        path = os.path.join(dir_path, name)
        existing = self.children.get(f"{parent}/{name}")
        if existing is not None:
            # A directory a name implied, given its own member later.
            if h.kind is Kind.DIRECTORY and self.kind[existing] == Kind.IMPLIED:
                self.kind[existing] = Kind.DIRECTORY
                return
            raise Fault(f"{shown(h.name)} appears twice")
        _ADD[h.kind](self, parent, name, path, h, stream)

    # What each kind of member adds: _add calls the one of its kind's name.

    def _add_directory(self, parent, name, path, h, stream):
        self._new(parent, name, Kind.DIRECTORY, _DISK_BLOCK)
        self._mkdir(path)

    def _add_file(self, parent, name, path, h, stream):
        self._new(parent, name, Kind.FILE, _disk(h.size), h.size)
        self._write(path, h, stream)

    def _add_hard_link(self, parent, name, path, h, stream):
        source = self.find_file(_pieces(h.link, self.top, self.limits)) if h.link else None
        if source is None:
            raise Fault(f"hard link {shown(h.name)} does not name a file of the tree before it")
        size = self.size[source]
        self._new(parent, name, Kind.FILE, _disk(size), size)
        self._link(self.path(source), path)

    def _add_link(self, parent, name, path, h, stream):
        target = h.link
        if not target:
            raise Fault(f"link {shown(h.name)} has an empty target")
        if len(target.encode("utf-8")) > self.limits.name_bytes:
            raise Fault(f"link {shown(h.name)} has a target that is too long")
        if target.startswith("/") or "\0" in target or "\\" in target:
            raise Fault(f"link {shown(h.name)} leads out of the tree")
        self._hold(target)
        self.links.append(self._new(parent, name, Kind.LINK, _DISK_BLOCK))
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
        stream.skip(-h.size % BLOCK)

    @staticmethod
    def _link(source, path):
        try:
            os.link(source, path)
        except OSError:
            # No hard links here (or too many to one file): a copy, which
            # the disk limit has counted already.
            with open(source, "rb") as src, os.fdopen(os.open(path, _CREATE, 0o644), "wb") as dst:
                while chunk := src.read(OUT_CHUNK):
                    dst.write(chunk)

    def follow_links(self):
        follow(self)

    def make_links(self):
        for entry, target in zip(self.links, self.targets):
            try:
                os.symlink(target, self.path(entry))
            except OSError as e:
                if e.errno != errno.ENAMETOOLONG:
                    raise
                raise Fault(f"link {self.shown_name(entry)}: name or target too long for this system") from None

    def remove(self):
        """Removes what was written, entries before their directories. An
        entry can be one never made (a link not made yet, a name the system
        refused, as too long or otherwise), so what fails is passed over and
        the rest still goes."""
        for entry in range(len(self.kind) - 1, 0, -1):
            try:
                if IS_DIRECTORY[self.kind[entry]]:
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
                raise Fault("it is not a gzip-compressed tar archive")
            f.seek(0)
            stream = Stream(f)
            try:
                for h in headers(stream, limits):
                    tree.add(h, stream)
                stream.finish()
            finally:
                stream.close()
        if f"{ROOT}/{top}" not in tree.children:
            raise Fault(f"it holds no {top!r} tree")
        tree.follow_links()
        tree.make_links()
    except BaseException as e:
        tree.remove()
        if isinstance(e, Damaged):
            raise BundleError(f"damaged bundle {label}: {e}") from None
        if isinstance(e, Fault):
            raise BundleError(f"refusing the bundle {label}: {e}") from None
        if isinstance(e, OSError):
            where = f"{shown(os.path.relpath(e.filename, dest))}: " if e.filename else ""
            raise CannotWrite(f"cannot unpack the bundle {label}: {where}{e.strerror or e}") from None
        raise


# Each kind of member's method of _Tree, by the kind's number.
_ADD = tuple(getattr(_Tree, f"_add_{kind.name.lower()}", None) for kind in Kind)
# What another source of a tree (the hub's objects) writes into, within the
# same bounds and with its links followed the same way.
Tree = _Tree
