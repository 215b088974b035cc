"""Unpacking a hub bundle: a tar archive of one `connector` tree, nothing else.

The archive is checked as a whole before anything is written, and every
entry is then written by hand (no tarfile extraction), so that a member can
never land outside the destination, through a link, or as a device.
"""

import lzma
import os
import posixpath
import tarfile
import zlib

from connector.core import durable

MAX_UNPACKED_BYTES = 512 * 1024 * 1024
_CHUNK = 1 << 16


class BundleError(Exception):
    pass


def _clean_name(member, top, name=None):
    name = member.name if name is None else name
    while name.startswith("./"):
        name = name[2:]
    name = name.rstrip("/")
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        raise BundleError(f"unsafe path {member.name!r}")
    parts = name.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise BundleError(f"unsafe path {member.name!r}")
    if parts[0] != top:
        raise BundleError(f"{member.name!r} is outside the {top!r} tree")
    return name


def _inside(path, top):
    return path == top or path.startswith(top + "/")


def plan(members, top):
    """The members to write, in order; raises BundleError for anything unsafe."""
    seen, links, files = set(), set(), set()
    total = 0
    out = []
    for m in members:
        name = _clean_name(m, top)
        if name in seen:
            raise BundleError(f"{name!r} appears twice")
        seen.add(name)
        parts = name.split("/")
        if any("/".join(parts[:i]) in links for i in range(1, len(parts))):
            raise BundleError(f"{name!r} lies below a link")
        if m.issym():
            if m.linkname.startswith("/") or not _inside(posixpath.normpath(
                    posixpath.join(posixpath.dirname(name), m.linkname)), top):
                raise BundleError(f"link {name!r} leads out of the tree")
            links.add(name)
        elif m.islnk():
            target = _clean_name(m, top, m.linkname)
            if target not in files:
                raise BundleError(f"hard link {name!r} does not name a file of the tree")
            files.add(name)
        elif m.isreg():
            total += m.size
            if total > MAX_UNPACKED_BYTES:
                raise BundleError("the bundle unpacks to more than 512 MiB")
            files.add(name)
        elif not m.isdir():
            raise BundleError(f"{name!r} is a device or special file")
        out.append((name, m))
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
        raise BundleError(f"{member.name!r} is truncated")
    os.utime(path, (member.mtime, member.mtime))


def unpack(archive, dest, top="connector"):
    """Writes the tree `top` of the tar file `archive` into the existing directory `dest`."""
    try:
        with tarfile.open(archive, "r:*") as tar:
            members = plan(tar.getmembers(), top)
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
