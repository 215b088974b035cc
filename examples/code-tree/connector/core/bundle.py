"""Unpacking a hub bundle: a tar archive of one `connector` tree, nothing else.

The archive is checked as a whole before anything is written, and every
entry is then written by hand (no tarfile extraction), so that a member can
never land outside the destination, through a link, or as a device.
"""

import lzma
import math
import os
import tarfile
import zlib

from connector.core import durable
from connector.core.files import shown, size_text

MAX_UNPACKED_BYTES = 512 * 1024 * 1024
# Headers are read whole by tarfile, so they are bounded before it reads them;
# so is the number of members, which it keeps in memory.
MAX_HEADER_BYTES = 64 * 1024
MAX_NAME_BYTES = 4096
MAX_MEMBERS = 100_000
# Beyond this a file time overflows the system's (nanosecond) times.
_MAX_MTIME = 2 ** 33
_MAX_LINK_HOPS = 40
_CHUNK = 1 << 16


class BundleError(Exception):
    pass


_HEADER_TYPES = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.XGLTYPE,
                 tarfile.SOLARIS_XHDTYPE)


class _BoundedTarInfo(tarfile.TarInfo):
    def _proc_member(self, archive):
        if self.type in _HEADER_TYPES and self.size > MAX_HEADER_BYTES:
            raise BundleError(f"a header record of {self.size} bytes (at most {MAX_HEADER_BYTES})")
        return super()._proc_member(archive)

    # Sparse maps are read whole, of any length; a tree has no use for them.
    def _no_sparse(self, *args):
        raise BundleError("sparse members are not supported")

    _proc_sparse = _proc_gnusparse_00 = _proc_gnusparse_01 = _proc_gnusparse_10 = _no_sparse


def _members(tar):
    for count, m in enumerate(tar, 1):
        if count > MAX_MEMBERS:
            raise BundleError(f"the bundle holds more than {MAX_MEMBERS} members")
        yield m


def _clean_name(member, top, name=None):
    name = member.name if name is None else name
    if len(name.encode("utf-8", "surrogateescape")) > MAX_NAME_BYTES:
        raise BundleError(f"name too long: {shown(name)}")
    while name.startswith("./"):
        name = name[2:]
    name = name.rstrip("/")
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        raise BundleError(f"unsafe path {shown(member.name)}")
    parts = name.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise BundleError(f"unsafe path {shown(member.name)}")
    if parts[0] != top:
        raise BundleError(f"{shown(member.name)} is outside the {top!r} tree")
    return name


def _resolve(start, target, links, hops):
    """Where `target`, relative to the directory `start` (a list of names),
    leads once every link of the bundle on the way is followed; None above
    the archive's top. hops is a one-element list, shared along the way."""
    parts = list(start)
    for piece in target.split("/"):
        if piece in ("", "."):
            continue
        if piece == "..":
            if not parts:
                return None
            parts.pop()
            continue
        parts.append(piece)
        link = links.get("/".join(parts))
        if link is not None:
            hops[0] += 1
            if hops[0] > _MAX_LINK_HOPS or link.startswith("/"):
                return None
            parts = _resolve(parts[:-1], link, links, hops)
            if parts is None:
                return None
    return parts


def _check_links(links, top):
    for name, target in links.items():
        parts = _resolve(name.split("/")[:-1], target, links, [0])
        if parts is None or not _inside("/".join(parts), top):
            raise BundleError(f"link {shown(name)} leads out of the tree")


def _inside(path, top):
    return path == top or path.startswith(top + "/")


def plan(members, top):
    """The members to write, in order; raises BundleError for anything unsafe."""
    seen, links, files = set(), {}, set()
    total = 0
    out = []
    for m in members:
        name = _clean_name(m, top)
        if name in seen:
            raise BundleError(f"{shown(name)} appears twice")
        seen.add(name)
        parts = name.split("/")
        if any("/".join(parts[:i]) in links for i in range(1, len(parts))):
            raise BundleError(f"{shown(name)} lies below a link")
        if (m.isreg() or m.islnk()) and not (isinstance(m.mtime, (int, float)) and math.isfinite(m.mtime)
                                             and abs(m.mtime) < _MAX_MTIME):
            raise BundleError(f"{shown(name)} has a modification time that is no date")
        if m.issym():
            if len(m.linkname.encode("utf-8", "surrogateescape")) > MAX_NAME_BYTES:
                raise BundleError(f"link {shown(name)} has a target that is too long")
            if m.linkname.startswith("/") or "\0" in m.linkname:
                raise BundleError(f"link {shown(name)} leads out of the tree")
            links[name] = m.linkname
        elif m.islnk():
            target = _clean_name(m, top, m.linkname)
            if target not in files:
                raise BundleError(f"hard link {shown(name)} does not name a file of the tree")
            files.add(name)
        elif m.isreg():
            total += m.size
            if total > MAX_UNPACKED_BYTES:
                raise BundleError(f"the bundle unpacks to more than {size_text(MAX_UNPACKED_BYTES)}")
            files.add(name)
        elif not m.isdir():
            raise BundleError(f"{shown(name)} is a device or special file")
        out.append((name, m))
    # Each link is followed through the others, as the system will follow
    # it: a link may climb out only by way of another link.
    _check_links(links, top)
    if not out:
        raise BundleError(f"the bundle holds no {top!r} tree")
    return out


def _write(tar, member, path, source=None):
    data = tar.extractfile(source or member)
    mode = 0o755 if (source or member).mode & 0o111 else 0o644
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_BINARY", 0), mode)
    written = 0
    with os.fdopen(fd, "wb") as f:
        while chunk := data.read(_CHUNK):
            f.write(chunk)
            written += len(chunk)
        f.flush()
        os.fsync(f.fileno())
    if written != (source or member).size:
        raise BundleError(f"{shown(member.name)} is truncated")
    os.utime(path, (member.mtime, member.mtime))


def unpack(archive, dest, top="connector"):
    """Writes the tree `top` of the tar file `archive` into the existing directory `dest`."""
    try:
        with tarfile.open(archive, "r:*", tarinfo=_BoundedTarInfo) as tar:
            members = plan(_members(tar), top)
            by_name = {}
            dirs = []
            for name, m in members:
                path = os.path.join(dest, *name.split("/"))
                if m.isdir():
                    os.makedirs(path, 0o755, exist_ok=True)
                    dirs.append(path)
                elif m.isreg() or m.islnk():
                    os.makedirs(os.path.dirname(path), 0o755, exist_ok=True)
                    _write(tar, m, path, by_name.get(_clean_name(m, top, m.linkname)) if m.islnk() else None)
                    by_name[name] = m
            # Links last: nothing is ever written through one.
            for name, m in members:
                if m.issym():
                    path = os.path.join(dest, *name.split("/"))
                    os.makedirs(os.path.dirname(path), 0o755, exist_ok=True)
                    os.symlink(m.linkname, path)
    except (tarfile.TarError, EOFError, zlib.error, lzma.LZMAError) as e:
        raise BundleError(f"damaged bundle: {e}") from None
    for path in dirs:
        os.chmod(path, 0o755)
    for dirpath, _, _ in os.walk(os.path.join(dest, top)):
        durable.sync_dir(dirpath)
