"""The new tree a plan of the hub's objects names (`core.object_client`),
written into the private directory a bundle would be unpacked into through
the bundle reader's own tree (`bundle.Tree`), which checks every bound
again and follows the links: an unchanged file of the per-user tree linked
where it may be shared (`_FromLocal.link`), else copied (cloned where the
file system can) from the installed tree, the others copied from the cache,
each checked against its name.
"""

import errno
import hashlib
import os
import stat
import sys
import time

from connector.core import bundle, object_index, objects
from connector.core.bundle_archive import Fault, Header, Kind
from connector.core.errors import ConnectorError

TOP = "connector"
_FICLONE = 0x40049409
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
_CHUNK = 1 << 20


class Unavailable(ConnectorError):
    """The objects do not give this tree (one missing, damaged or lying
    about its size, too much to fetch): its bundle may."""


class Refused(ConnectorError):
    """The signed tree holds what no tree may: refused as its bundle would be."""


def shown(pieces):
    return "/".join((TOP, *pieces))


class Staged:
    """A tree written from objects: `tree` its top, `index` what to record
    of it once it is the per-user tree, `shared` {relative path: the
    installed file's path} of its files linked from the installed tree."""

    def __init__(self, tree, index, shared):
        self.tree, self.index, self.shared = tree, index, shared

    def check_shared(self):
        """Unavailable when a file the new tree shares with the installed one
        changed since it was linked: a write through the installed tree's
        name is the new tree's too."""
        for rel, source in self.shared.items():
            try:
                now = object_index.stamp(os.lstat(os.path.join(self.tree, rel)))
            except OSError:
                now = None
            if now != self.index[rel][:4]:
                raise Unavailable(f"{source} changed while the update read it")


class _Tree(bundle.Tree):
    """The bundle reader's tree, each file's content linked or copied from
    a local file, or copied from the cache; `linked` {member name: the
    file's stamp just after it was linked} of the files linked."""

    def __init__(self, dest, top, limits):
        super().__init__(dest, top, limits)
        self.linked = {}

    def _write(self, path, h, source):
        stamp = source.link(path, (0o755 if h.exec else 0o644) & ~self.mask)
        if stamp is not None:
            self.linked[h.name] = stamp
            return
        fd = os.open(path, _CREATE, 0o755 if h.exec else 0o644)
        try:
            source.copy(fd)
            os.utime(fd, ns=(h.mtime_ns, h.mtime_ns))
        finally:
            os.close(fd)


def _clone(src, dst, size):
    """Copies `size` bytes of the file `src` into the empty `dst`
    (descriptors), sharing blocks where the system can (Linux's FICLONE),
    else within the kernel (copy_file_range), else through this process."""
    if sys.platform.startswith("linux"):
        import fcntl
        try:
            fcntl.ioctl(dst, _FICLONE, src)
            return
        except OSError:
            pass
    left = size
    try:
        # Both offsets move with what it copied, so a plain copy goes on from there.
        while left and hasattr(os, "copy_file_range"):
            n = os.copy_file_range(src, dst, left)
            if not n:
                break
            left -= n
    except OSError as e:
        if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM):
            raise
    while left and (chunk := os.read(src, min(left, _CHUNK))):
        view = memoryview(chunk)
        while view:
            view = view[os.write(dst, view):]
        left -= len(chunk)


def same_file(st, stamp):
    """Whether `st` is the scanned file `stamp` but for its change time,
    which a link to it moves."""
    return stat.S_ISREG(st.st_mode) and [st.st_size, st.st_mtime_ns, st.st_ino] == [stamp[0], stamp[1], stamp[3]]


def _shareable(st, mode, names):
    # At most: a file system that counts no names says 1 for every file.
    return stat.S_ISREG(st.st_mode) and st.st_nlink <= names and st.st_uid == os.geteuid() \
        and stat.S_IMODE(st.st_mode) == mode


class _Links:
    """What one new tree linked: `stamps` {installed path: its stamp just
    after}, and whether files may still be linked (`on`)."""

    def __init__(self):
        self.stamps, self.on = {}, True


class _FromLocal:
    """An unchanged file of the installed tree, at `path` as scanned
    (`stamp`). `links`, the tree's _Links (None: nothing may be linked), is
    shared by every file of one tree."""

    def __init__(self, path, stamp, links):
        self.path, self.stamp, self.links = path, stamp, links

    def link(self, dst, mode):
        """The stamp of `dst` once it is another name of the file, which
        takes no copy of its bytes; None where it is to be copied. Only a
        file of the per-user tree that is this user's, named nowhere else and
        with the mode a copy would have is linked, so that the new tree
        shares it with the tree it replaces alone, which goes at the swap,
        and nothing writes into either tree's files."""
        links = self.links
        if links is None or not links.on or self.path in links.stamps:
            return None
        try:
            st = os.lstat(self.path)
        except OSError:
            return None  # the copy says what became of it
        if object_index.stamp(st) != self.stamp or not _shareable(st, mode, 1):
            return None
        try:
            os.link(self.path, dst, follow_symlinks=False)
        except OSError:
            return None  # another file system, none of links, a link too many: a copy
        st = os.lstat(dst)
        if st.st_ino != self.stamp[3] and self._numbered_apart(dst):
            return None
        # What changed between the look and the link (its mode, another name) would be the new tree's.
        if not same_file(st, self.stamp) or not _shareable(st, mode, 2):
            raise Unavailable(f"{self.path} changed while the update read it")
        # A file named twice in the new tree is copied the second time, from a file whose change time moved.
        links.stamps[self.path] = object_index.stamp(st)
        return links.stamps[self.path]

    def _numbered_apart(self, dst):
        """Whether the file system gives each name an inode number of its own
        (FUSE without use_ino), the file itself unchanged: then no link can be
        told from another file, and this tree's files are copied."""
        os.unlink(dst)
        st = os.lstat(self.path)
        if not same_file(st, self.stamp):
            return False
        self.links.on = False
        self.links.stamps[self.path] = object_index.stamp(st)  # the link moved its change time
        return True

    def copy(self, fd):
        try:
            src = os.open(self.path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0))
        except OSError as e:
            raise Unavailable(f"{self.path} went while the update read it: {e.strerror or e}") from None
        stamp = self.stamp if self.links is None else self.links.stamps.get(self.path, self.stamp)
        try:
            if object_index.stamp(os.fstat(src)) != stamp:
                raise Unavailable(f"{self.path} changed while the update read it")
            _clone(src, fd, stamp[0])
            # A copy cut short would be taken for the file the index names.
            if os.fstat(fd).st_size != stamp[0] or object_index.stamp(os.fstat(src)) != stamp:
                raise Unavailable(f"{self.path} changed while the update read it")
        finally:
            os.close(src)


def copied(src, dst, name, size):
    """Whether the `size` bytes from the descriptor `src` are the object
    `name`, written to the descriptor `dst` (None: only read) as they come."""
    digest, left = hashlib.sha256(), size
    while chunk := os.read(src, min(left + 1, _CHUNK)):
        left -= len(chunk)
        if left < 0:
            return False
        digest.update(chunk)
        view = memoryview(chunk)
        while dst is not None and view:
            view = view[os.write(dst, view):]
    return left == 0 and digest.hexdigest() == name


class _FromCache:
    """The object `name` of `size` bytes in the cache."""

    def __init__(self, cache, name, size):
        self.cache, self.name, self.size = cache, name, size

    def link(self, dst, mode):
        return None

    def copy(self, fd):
        src = os.open(os.path.join(self.cache.path, self.name), os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            if not copied(src, fd, self.name, self.size):
                raise Unavailable(f"the cached object {self.name} is damaged")
        finally:
            os.close(src)


def _header(name, kind, size=0, exec=False, mtime_ns=0, link=""):
    h = Header()
    h.name, h.kind, h.size, h.exec, h.mtime_ns, h.link = name, kind, size, exec, mtime_ns, link
    return h


def write(work, plan, local, cache, limits, link=False):
    """Writes the planned tree into `work`, with `link` its unchanged files
    linked where they may be (_FromLocal.link); the Staged tree."""
    tree = _Tree(work, TOP, limits)
    now = time.time_ns()
    links = _Links() if link else None
    try:
        tree.add(_header(TOP, Kind.DIRECTORY), None)
        for pieces, entry in plan.entries:
            name = shown(pieces)
            if entry.kind == objects.DIRECTORY:
                tree.add(_header(name, Kind.DIRECTORY), None)
            elif entry.kind == objects.LINK:
                tree.add(_header(name, Kind.LINK, link=entry.target), None)
            elif (found := local.file(entry)) is not None:
                path, stamp = found
                tree.add(_header(name, Kind.FILE, entry.size, entry.exec, stamp[1]), _FromLocal(path, stamp, links))
            else:
                tree.add(_header(name, Kind.FILE, entry.size, entry.exec, now), _FromCache(cache, entry.hash,
                                                                                          entry.size))
        tree.follow_links()
        tree.make_links()
    except BaseException as e:
        tree.remove()
        if isinstance(e, Fault):
            raise Refused(str(e)) from None
        if isinstance(e, OSError):
            raise bundle.CannotWrite(f"cannot write the new tree: {e.strerror or e}") from None
        raise
    top = os.path.join(work, TOP)
    index, shared = {}, {}
    for pieces, entry in plan.entries:
        if entry.kind == objects.FILE:
            rel, stamp = "/".join(pieces), tree.linked.get(shown(pieces))
            if stamp is None:
                stamp = object_index.stamp(os.lstat(os.path.join(top, rel)))
            else:
                shared[rel] = local.file(entry)[0]
            index[rel] = [*stamp, entry.hash]
    return Staged(top, index, shared)
