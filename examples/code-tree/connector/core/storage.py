"""The per-user tree on disk: what a killed update left, the bundle's
download, the private directory a bundle is unpacked into, the flush and the
swap, under the tree lock (`core.tree_lock`).

Everything an update writes lies beside the per-user tree under names of
its own, so that the next update, holding the lock the shell's adoption
takes, can tell what a killed one left and remove it. A new tree is
unpacked into a directory that nothing else reads and published by renames
only once the whole bundle passed and its checks are done. A download that
stopped part-way stays, for the next update to go on with, only while the
hub offers that same bundle.
"""

import contextlib
import errno
import os
import json
import stat
import sys

from connector import platform as places
from connector.core import bundle, durable, files, tree_lock
from connector.core.errors import ConnectorError, refusals

_OLD_NAME = "connector.old"
# What an update leaves beside the per-user tree while it works; anything by
# these names that is there when the lock is taken was left by a killed one.
_DOWNLOAD_PREFIX = ".download-"  # what earlier versions downloaded into
_UNPACK_PREFIX = ".unpack-"
_PARTIAL_PREFIX = ".partial-"


class StorageError(ConnectorError):
    pass


def _new_name(loose, prefix, make):
    """`make(path)` on a path beside the per-user tree that nothing holds
    yet; its name, made here rather than by tempfile, whose imports cost
    every update."""
    for _ in range(100):
        path = os.path.join(os.fspath(loose), prefix + os.urandom(6).hex())
        try:
            return make(path)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no name left beside the per-user tree", os.fspath(loose))


def _new_dir(path):
    os.mkdir(path, 0o700)
    return path


@contextlib.contextmanager
def locked(platform, timeout, keep=()):
    """Holds the tree lock, once what a killed update left is removed (but
    for the names in `keep`). A refusal taking it is a SystemRefusal; what
    the with-block raises is its own."""
    with refusals:
        platform.loose_parent.mkdir(parents=True, exist_ok=True)
    fds = tree_lock.take(os.fspath(platform.lock_path), timeout)
    try:
        with refusals:
            _remove_leftovers(platform.loose_parent, keep)
        yield
    finally:
        tree_lock.release(fds)


def sweep(platform, keep=None):
    """Removes what a killed update left, as `locked` does, for an update
    that ends without having taken the lock (up to date, or stopped by the
    hub), so that a kill at the swap leaves nothing for long. Only while the
    lock is free at once: whoever holds it is an update at work, and what
    lies there is its own. `keep` None keeps every download, as without the
    hub's manifest there is no telling which one it still offers."""
    def kept(names):
        return keep if keep is not None else [name for name in names if name.startswith(_PARTIAL_PREFIX)]
    try:
        loose = platform.loose_parent_text
        names = os.listdir(loose)
        spared = kept(names)
        if not any(_is_leftover(name, spared) for name in names):
            return  # as it nearly always is: no lock taken
        fds = tree_lock.take(os.path.join(loose, places.LOCK_NAME), 0)
    except (OSError, ConnectorError):  # no home, a lock that is a link: nothing to sweep
        return
    try:
        _remove_leftovers(loose, kept(os.listdir(loose)))
    except OSError:
        pass
    finally:
        tree_lock.release(fds)


def partial_names(sha256):
    """The names of the download of the bundle with this SHA-256 and of
    what is known of it, beside the per-user tree."""
    name = _PARTIAL_PREFIX + sha256
    return name, name + ".json"


class PartialBundle:
    """The download of one bundle beside the per-user tree, private to this
    user: its bytes so far, and beside them the hub they came from and the
    validator that asks it to go on (If-Range), a record of at most
    `record_limit` bytes. `have` bytes can be gone on with; at the end it
    stays only when `keep` is set and it has some. What `started` and the
    writes into `file` meet is left an OSError: the copy that calls them
    names the bundle in its line."""

    @refusals
    def __init__(self, loose, sha256, source, limit, record_limit):
        name, about = partial_names(sha256)
        self.path, self._about, self.source = os.path.join(loose, name), os.path.join(loose, about), source
        self.keep = False
        self.offset = 0  # where the bytes of the last answer begin
        self.file = _open_private(self.path)
        try:
            record = json.loads(files.read_regular(self._about, record_limit, follow_links=False))
        except (OSError, files.FileShapeError, ValueError, RecursionError):
            record = None
        size = os.fstat(self.file.fileno()).st_size
        if isinstance(record, dict) and record.get("source") == source and isinstance(record.get("if_range"), str) \
                and 0 < size < limit:
            self.have, self.if_range = size, record["if_range"]
        else:
            self.have, self.if_range = 0, ""

    def started(self, validators, offset):
        """Called once the hub's answer is in: the bytes from `offset` on
        are that answer's."""
        self.offset = offset
        if offset == 0:
            self.if_range = validators.if_range
            _unlink(self._about)
            if self.if_range:
                durable.replace_file(self._about, json.dumps({"source": self.source, "if_range": self.if_range}).encode())

    @refusals
    def stopped(self):
        """After a download that broke: what can be gone on with, kept."""
        self.file.flush()
        size = os.fstat(self.file.fileno()).st_size
        self.have = size if self.if_range else 0
        self.keep = self.have > 0

    @refusals
    def close(self):
        try:
            self.file.close()
        except OSError:
            # The last buffered bytes did not fit (a full disk): bytes that go
            # anyway are no failure of their own, and must not hide the one
            # that ended the download.
            if self.keep:
                raise
        finally:
            if not self.keep:
                _unlink(self.path)
                _unlink(self._about)


@contextlib.contextmanager
def partial_bundle(loose, sha256, source, limit, record_limit):
    """The PartialBundle of the bundle with this SHA-256 from `source`, at
    most `limit` bytes (its record `record_limit`); what another hub or an
    earlier answer left that cannot be gone on with is started over."""
    partial = PartialBundle(loose, sha256, source, limit, record_limit)
    try:
        yield partial
    finally:
        partial.close()


def _open_private(path):
    """The file at path for reading and writing, this user's alone; made
    anew when what is there is anything else."""
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0) | \
        getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags, 0o600)
    except OSError:
        fd = None
    if fd is not None:
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode) and (os.name == "nt" or (
                st.st_uid == os.geteuid() and not st.st_mode & (stat.S_IRWXG | stat.S_IRWXO))):
            return os.fdopen(fd, "r+b")
        os.close(fd)
    _remove(path)
    return os.fdopen(os.open(path, flags | os.O_EXCL, 0o600), "r+b")



@contextlib.contextmanager
def unpacked(loose, archive, name, limits=None):
    """The tree the bundle at `archive` holds, unpacked within `limits` (a
    bundle.Limits; None: the reader's own) into a directory of its own
    beside the per-user tree; that directory goes at the end, with whatever
    is still in it."""
    from pathlib import Path  # not at load: the start check's child loads this module and needs none

    with private_dir(loose) as work:
        bundle.unpack(archive, work, limits=limits or bundle.LIMITS, name=name)
        yield Path(work) / "connector"  # the top every bundle has


@contextlib.contextmanager
def private_dir(loose):
    """A directory of its own beside the per-user tree, which nothing else
    reads, for a new tree to be written into; it goes at the end, with
    whatever is still in it, and a killed update's is swept as a leftover."""
    with refusals:
        work = _new_name(loose, _UNPACK_PREFIX, _new_dir)
    try:
        yield work
    finally:
        _remove(work)


@contextlib.contextmanager
def copied(loose, source):
    """A copy of the tree at `source` (the bootstrap tree) in a directory of
    its own beside the per-user tree, gone at the end as `unpacked`'s."""
    import shutil
    from pathlib import Path

    with private_dir(loose) as work:
        with refusals:
            shutil.copytree(source, os.path.join(work, "connector"), symlinks=True,
                            ignore=shutil.ignore_patterns("__pycache__"))
        yield Path(work) / "connector"


@contextlib.contextmanager
def lent_home(platform, tree):
    """(home, environment, where the tree now is) of a home of its own,
    beside the per-user tree, whose per-user tree `tree` is for the while:
    moved there and back, so that the user's own tree stays in place
    meanwhile."""
    with refusals:
        home = _new_name(platform.loose_parent, _UNPACK_PREFIX, _new_dir)
    try:
        with refusals:
            env = dict(os.environ, HOME=home, LOCALAPPDATA=home)
            loose = places.loose_parent(places.os_tag(), env, lambda: home)
            os.makedirs(loose)
            placed = os.path.join(loose, places.TREE_NAME)
            os.rename(tree, placed)
        try:
            yield home, env, placed
        finally:
            with refusals:
                os.rename(placed, tree)
    finally:
        _remove(home)


@refusals
def swap_in(platform, tree):
    """Makes `tree`, on the loose parent's file system and flushed (flush),
    the per-user tree by renames; the tree it replaces is removed."""
    loose = platform.loose_parent
    staging = platform.staging_dir
    old = loose / _OLD_NAME
    for leftover in (staging, old):
        _remove(leftover)
        if os.path.lexists(leftover):
            raise StorageError(f"cannot remove the leftover {leftover}")
    os.rename(tree, staging)
    if not os.path.lexists(platform.pkg_dir):
        os.rename(staging, platform.pkg_dir)
    elif _exchange(staging, platform.pkg_dir):
        os.rename(staging, old)
    else:
        # Without an atomic exchange there is a moment with no per-user tree;
        # a shell starting then adopts the bootstrap tree, never a broken one.
        os.rename(platform.pkg_dir, old)
        os.rename(staging, platform.pkg_dir)
    durable.sync_dir(loose)
    _remove(old)


def _is_leftover(name, keep):
    return (name.startswith((_DOWNLOAD_PREFIX, _UNPACK_PREFIX, _PARTIAL_PREFIX)) and name not in keep) \
        or name == _OLD_NAME


def _remove_leftovers(loose, keep=()):
    for name in os.listdir(loose):
        if _is_leftover(name, keep):
            _remove(os.path.join(loose, name))


def _make_removable(path, st):
    """Gives the owner the rights to empty the directory at path (a tree
    adopted from a sealed installation can hold read-only ones)."""
    if stat.S_IMODE(st.st_mode) & stat.S_IRWXU != stat.S_IRWXU:
        os.chmod(path, stat.S_IMODE(st.st_mode) | stat.S_IRWXU)


def _unlink(path):
    try:
        os.unlink(path)
    except PermissionError:
        # Windows removes no read-only file. Elsewhere a file's own mode has
        # no say, and the file may be one the tree that replaced it shares.
        if os.name != "nt":
            return
        try:
            os.chmod(path, stat.S_IWRITE | stat.S_IREAD)
            os.unlink(path)
        except OSError:
            pass
    except OSError:
        pass


def _remove(path):
    """Removes a file, link or tree, ignoring what cannot be removed (the
    caller checks what stays); links are removed, never followed. A stack
    rather than recursion, so that no depth of tree stops it."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        _unlink(path)
        return
    stack = [(path, st)]
    while stack:
        top, st = stack.pop()
        if st is None:  # its entries are gone
            try:
                os.rmdir(top)
            except OSError:
                pass
            continue
        stack.append((top, None))
        try:
            _make_removable(top, st)
            with os.scandir(top) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        stack.append((entry.path, entry.stat(follow_symlinks=False)))
                    else:
                        _unlink(entry.path)
        except OSError:
            pass


def _libc():
    import ctypes
    return ctypes, ctypes.CDLL(None, use_errno=True)


@refusals
def flush(top, caches_only=False):
    """Puts everything below top on stable storage before a rename makes it
    the tree: on Linux one syncfs of its file system, as the shell's adoption
    does, elsewhere a flush of each file and directory (with `caches_only`,
    of the files in `__pycache__` directories alone, for the byte code
    written after an earlier flush). Safe while another process adds
    byte-code caches below top: what vanishes meanwhile is skipped."""
    if sys.platform.startswith("linux"):
        ctypes, libc = _libc()
        syncfs = getattr(libc, "syncfs", None)
        if syncfs is not None:
            fd = os.open(top, os.O_RDONLY)
            try:
                if syncfs(fd) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, os.strerror(err), os.fspath(top))
            finally:
                os.close(fd)
            return
    stack = [os.fspath(top)]
    while stack:
        directory = stack.pop()
        files_too = not caches_only or os.path.basename(directory) == "__pycache__"
        with os.scandir(directory) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path)
                elif files_too and entry.is_file(follow_symlinks=False):
                    try:
                        fd = os.open(entry.path, os.O_RDWR | getattr(os, "O_BINARY", 0))
                    except FileNotFoundError:
                        continue
                    try:
                        os.fsync(fd)
                    finally:
                        os.close(fd)
        durable.sync_dir(directory)


def _exchange(a, b):
    """Swaps two directories in one step where the system can (Linux renameat2); False elsewhere."""
    if not sys.platform.startswith("linux"):
        return False
    ctypes, libc = _libc()
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(err, os.strerror(err), os.fspath(b))
