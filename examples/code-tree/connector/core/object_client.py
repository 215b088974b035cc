"""A new tree from the hub's objects (`core.objects`), fetching only what the
installed tree and the cache lack.

The installed tree's objects come from `core.object_index`. The new tree is walked from the manifest's root down:
a directory whose object the installed tree has is taken whole from there,
any other directory object is fetched and read within the bundle reader's
bounds, so that what the tree holds and what must be fetched are known, and
bounded, before any file is fetched. Files are then fetched into the
per-user cache (`tree-objects/cache`, kept when an update is killed or
fails, so that the next one fetches none of them again), each checked
against its name, and the tree is written into the private directory a
bundle would be unpacked into, through the bundle reader's own tree
(`bundle.Tree`), which checks every bound again and follows the links:
unchanged files copied (cloned where the file system can) from the
installed tree, the others from the cache.
"""

import collections
import contextlib
import errno
import hashlib
import json
import os
import stat
import sys
import time

from connector.core import bundle, durable, files, object_index, objects, storage
from connector.core.bundle_archive import Fault, Header, Kind
from connector.core.errors import ConnectorError, refusals
from connector.core import hub as hub_module
from connector.core import hub_objects

_CACHE, _TEMP = "cache", ".tmp-"
_TOP = "connector"
_FICLONE = 0x40049409
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
_CHUNK = 1 << 20
# What the updater and the fuzzer name here.
PLACE, Local, scan, read_index = object_index.PLACE, object_index.Local, object_index.scan, object_index.read_index


class Unavailable(ConnectorError):
    """The objects do not give this tree (one missing, damaged or lying
    about its size, too much to fetch): its bundle may."""


class Refused(ConnectorError):
    """The signed tree holds what no tree may: refused as its bundle would be."""


class Plan:
    """The new tree as (relative pieces, objects.Entry) in the order a
    writer makes them, its files' bytes, and the file objects to fetch
    {hash: size}."""

    def __init__(self):
        self.entries, self.tree_bytes, self.fetch = [], 0, {}


def plan(root, local, directory, limits):
    """The Plan of the tree whose root directory object is `root` (an
    objects.Root): each directory's entries from `local` or
    directory(hash, size); Refused past the bundle reader's bounds."""
    plan, seen = Plan(), {}
    queue = collections.deque([((), root.hash, root.size)])
    members = held = used = 0
    while queue:
        pieces, name, size = queue.popleft()
        if len(pieces) > limits.depth:
            raise Refused(f"{_shown(pieces)} lies more than {limits.depth} directories deep")
        # By name and size: an entry whose size lies is fetched, and its
        # object refused for it, even where its name is known.
        listing = local.directories.get((name, size))
        listing = seen.get((name, size)) if listing is None else listing
        if listing is None:
            listing = seen[name, size] = directory(name, size)
        for entry in listing:
            members += 1
            if members >= limits.members:
                raise Refused(f"the tree holds more than {limits.members} members")
            path = (*pieces, entry.name)
            held += len(entry.name) + len(entry.target or "")
            if held > limits.names_bytes:
                raise Refused(f"its names and links come to more than {files.size_text(limits.names_bytes)}")
            if len(_shown(path).encode("utf-8")) > limits.name_bytes:
                raise Refused(f"name too long: {files.shown(_shown(path))}")
            used += max(1, -(-entry.size // 4096)) * 4096 if entry.kind == objects.FILE else 4096
            if used > limits.unpacked_bytes:
                raise Refused(f"the tree unpacks to more than {files.size_text(limits.unpacked_bytes)}")
            plan.entries.append((path, entry))
            if entry.kind == objects.DIRECTORY:
                queue.append((path, entry.hash, entry.size))
            elif entry.kind == objects.FILE:
                plan.tree_bytes += entry.size
                if local.file(entry) is None:
                    plan.fetch[entry.hash] = entry.size
    return plan


def _shown(pieces):
    return "/".join((_TOP, *pieces))


class Cache:
    """This user's objects fetched and checked, by name, under
    `<loose parent>/tree-objects/cache`: what an update that was killed or
    failed fetched is not fetched again."""

    def __init__(self, loose):
        self.path = os.path.join(object_index.place(loose), _CACHE)

    @refusals
    def sweep(self, most):
        """Removes half-written objects, then the oldest until the rest holds at most `most` bytes."""
        os.makedirs(os.path.dirname(self.path), 0o700, exist_ok=True)  # the place itself too: this user's alone
        os.makedirs(self.path, 0o700, exist_ok=True)
        kept = []
        with os.scandir(self.path) as found:
            for entry in found:
                st = entry.stat(follow_symlinks=False)
                if entry.name.startswith(_TEMP) or not stat.S_ISREG(st.st_mode):
                    _discard(entry.path)
                else:
                    kept.append((st.st_mtime_ns, st.st_size, entry.path))
        total = sum(size for _, size, _ in kept)
        for _, size, path in sorted(kept):
            if total <= most:
                break
            os.unlink(path)
            total -= size

    def has(self, name, size):
        """Whether the cache holds the object whole; one a power cut tore is removed, to be fetched again."""
        path = os.path.join(self.path, name)
        try:
            with open(path, "rb") as f:
                if _copied(f.fileno(), None, name, size):
                    return True
        except OSError:
            pass
        if os.path.lexists(path):
            _discard(path)
        return False

    def read(self, name, size):
        """The cached object's bytes (a directory object's, of a bounded
        size), checked against its name; None when it is missing or damaged."""
        try:
            with open(os.path.join(self.path, name), "rb") as f:
                data = f.read(size + 1)
        except OSError:
            return None
        return data if len(data) == size and objects.digest(data) == name else None

    @refusals
    def put(self, name, chunks):
        """Writes the object `name` from its content's `chunks`, then makes it the cache's."""
        tmp = os.path.join(self.path, _TEMP + name)
        with open(tmp, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
        os.replace(tmp, os.path.join(self.path, name))

    @refusals
    def clear(self):
        if not os.path.isdir(self.path):
            return
        with os.scandir(self.path) as found:
            for entry in found:
                _discard(entry.path)
        os.rmdir(self.path)


def _discard(path):
    """Removes what lies in the cache by that name: a file, or anything else."""
    try:
        os.unlink(path)
    except IsADirectoryError:
        import shutil
        shutil.rmtree(path, ignore_errors=True)


def _unpacked(store, name, size):
    """The content of the hub's object `name` of `size` bytes, chunk by chunk, checked as it comes."""
    unpacker = objects.Unpacker(name, size)
    try:
        for chunk in store.chunks(objects.path_of(name), objects.most_packed(size)):
            yield from unpacker.feed(chunk)
        unpacker.finish()
    except objects.ObjectError as e:
        raise Unavailable(str(e)) from None
    except hub_module.HubError as e:
        # A hub too slow for all the objects at once (one clock for them
        # all) may still send the bundle within its own.
        raise Unavailable(str(e)) from None


class Staged:
    """A tree written from objects: `tree` its top, `index` what to record of it once it is the per-user tree."""

    def __init__(self, tree, index):
        self.tree, self.index = tree, index


class _Tree(bundle.Tree):
    """The bundle reader's tree, each file's content linked or copied from
    a local file, or copied from the cache."""

    def _write(self, path, h, source):
        if source.link(path, (0o755 if h.exec else 0o644) & ~self.mask):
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


def _same_file(st, stamp):
    """Whether `st` is the scanned file `stamp` but for its change time,
    which a link to it moves."""
    return stat.S_ISREG(st.st_mode) and [st.st_size, st.st_mtime_ns, st.st_ino] == [stamp[0], stamp[1], stamp[3]]


class _FromLocal:
    """An unchanged file of the installed tree, at `path` as scanned
    (`stamp`). `linked`, {path: its stamp since} of the files already
    linked into the new tree (None: none may be), is shared by every file of
    one tree."""

    def __init__(self, path, stamp, linked):
        self.path, self.stamp, self.linked = path, stamp, linked

    def link(self, dst, mode):
        """Whether `dst` is now another name of the file, which takes no
        copy of its bytes: only for a file of the per-user tree that is this
        user's, named nowhere else and with the mode a copy would have, so
        that the new tree shares it with the tree it replaces alone, which
        goes at the swap, and nothing writes into either tree's files."""
        if self.linked is None or self.path in self.linked:
            return False
        try:
            st = os.lstat(self.path)
        except OSError:
            return False  # the copy says what became of it
        if object_index.stamp(st) != self.stamp or not stat.S_ISREG(st.st_mode) or st.st_nlink != 1 \
                or st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) != mode:
            return False
        try:
            os.link(self.path, dst, follow_symlinks=False)
        except OSError:
            return False  # another file system, none of links, a link too many: a copy
        st = os.lstat(dst)
        if not _same_file(st, self.stamp):
            raise Unavailable(f"{self.path} changed while the update read it")
        # A file named twice in the new tree is copied the second time, from a file whose change time moved.
        self.linked[self.path] = object_index.stamp(st)
        return True

    def copy(self, fd):
        try:
            src = os.open(self.path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0))
        except OSError as e:
            raise Unavailable(f"{self.path} went while the update read it: {e.strerror or e}") from None
        stamp = self.stamp if self.linked is None else self.linked.get(self.path, self.stamp)
        try:
            if object_index.stamp(os.fstat(src)) != stamp:
                raise Unavailable(f"{self.path} changed while the update read it")
            _clone(src, fd, stamp[0])
            # A copy cut short would be taken for the file the index names.
            if os.fstat(fd).st_size != stamp[0] or object_index.stamp(os.fstat(src)) != stamp:
                raise Unavailable(f"{self.path} changed while the update read it")
        finally:
            os.close(src)


def _copied(src, dst, name, size):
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
        return False

    def copy(self, fd):
        src = os.open(os.path.join(self.cache.path, self.name), os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            if not _copied(src, fd, self.name, self.size):
                raise Unavailable(f"the cached object {self.name} is damaged")
        finally:
            os.close(src)


def _header(name, kind, size=0, exec=False, mtime_ns=0, link=""):
    h = Header()
    h.name, h.kind, h.size, h.exec, h.mtime_ns, h.link = name, kind, size, exec, mtime_ns, link
    return h


def _write_tree(work, plan, local, cache, limits, link=False):
    """Writes the planned tree into `work`, with `link` its unchanged files
    linked where they may be (_FromLocal.link); the Staged tree."""
    tree = _Tree(work, _TOP, limits)
    now = time.time_ns()
    linked = {} if link else None
    try:
        tree.add(_header(_TOP, Kind.DIRECTORY), None)
        for pieces, entry in plan.entries:
            name = _shown(pieces)
            if entry.kind == objects.DIRECTORY:
                tree.add(_header(name, Kind.DIRECTORY), None)
            elif entry.kind == objects.LINK:
                tree.add(_header(name, Kind.LINK, link=entry.target), None)
            elif local.file(entry) is not None:
                path, stamp = local.file(entry)
                tree.add(_header(name, Kind.FILE, entry.size, entry.exec, stamp[1]), _FromLocal(path, stamp, linked))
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
    top = os.path.join(work, _TOP)
    index = {}
    for pieces, entry in plan.entries:
        if entry.kind == objects.FILE:
            rel = "/".join(pieces)
            index[rel] = [*object_index.stamp(os.lstat(os.path.join(top, rel))), entry.hash]
    return Staged(top, index)


def _fetch(store, plan, cache, progress, connections=1):
    """Fetches the planned file objects the cache lacks, calling
    progress(done, total) in their bytes; over as many `connections` where
    the store can open more (`another()`) and there is more than one."""
    wanted = {name: size for name, size in plan.fetch.items() if not cache.has(name, size)}
    total, done = sum(wanted.values()), 0
    if connections > 1 and len(wanted) > 1 and hasattr(store, "another"):
        return _fetch_apart(store, wanted, cache, progress, connections)
    for name, size in wanted.items():
        def counted(chunks):
            nonlocal done
            for chunk in chunks:
                done += len(chunk)
                progress(done, total)
                yield chunk
        cache.put(name, counted(_unpacked(store, name, size)))
    return total


def _fetch_apart(store, wanted, cache, progress, connections):
    """_fetch over several connections, each a reader of its own; the
    progress comes from this thread, an object at a time."""
    import queue
    from concurrent.futures import ThreadPoolExecutor, as_completed
    readers = [store]
    free = queue.SimpleQueue()
    try:
        for _ in range(min(connections, len(wanted)) - 1):
            readers.append(store.another())
        for reader in readers:
            free.put(reader)

        def one(name, size):
            reader = free.get()
            try:
                cache.put(name, _unpacked(reader, name, size))
            finally:
                free.put(reader)
            return size
        total, done = sum(wanted.values()), 0
        with ThreadPoolExecutor(len(readers)) as pool:
            futures = [pool.submit(one, name, size) for name, size in wanted.items()]
            try:
                for future in as_completed(futures):
                    done += future.result()
                    progress(done, total)
            finally:
                for future in futures:
                    future.cancel()
        return total
    finally:
        for reader in readers[1:]:
            reader.close()


def _directory(store, cache, config):
    def directory(name, size):
        if size > config.max_directory_bytes:
            # A directory this reader does not hold whole is no fault of the tree's: its bundle serves.
            raise Unavailable(f"a directory object of {size} bytes, more than "
                              f"{files.size_text(config.max_directory_bytes)}")
        data = cache.read(name, size)
        if data is None:
            cache.put(name, _unpacked(store, name, size))
            data = cache.read(name, size)
            if data is None:
                raise Unavailable(f"the cached object {name} is damaged")
        try:
            return objects.decode_directory(data, (config.bundle or bundle.LIMITS).name_bytes)
        except objects.ObjectError as e:
            raise Refused(str(e)) from None
    return directory


def _no_meter(plan, to_fetch):
    return lambda done, total: None


def build(store, root, local, cache, work, config, on_plan=_no_meter, link=False):
    """The Staged tree, written into the empty directory `work`, of the
    objects below `root` (an objects.Root), read from `store` (a reader of
    `hub_objects.objects`) into `cache` where neither `local` nor the cache has
    them. on_plan(plan, bytes to fetch) may raise Unavailable, and gives
    the progress(done, total) of the fetch. With `link`, `local` is the
    per-user tree, whose unchanged files the new one may share."""
    limits = config.bundle or bundle.LIMITS
    planned = plan(root, local, _directory(store, cache, config), limits)
    meter = on_plan(planned, sum(size for name, size in planned.fetch.items() if not cache.has(name, size)))
    _fetch(store, planned, cache, meter, config.object_connections)
    return _write_tree(work, planned, local, cache, limits, link)


@contextlib.contextmanager
def staged(platform, where, root, installed, config, on_plan):
    """build() from the hub `where`, with the per-user cache, the tree
    `installed` as what is there, and the private directory a bundle would
    be unpacked into. Under the tree lock."""
    loose = platform.loose_parent
    cache = Cache(loose)
    cache.sweep(config.max_object_cache_bytes)
    tree_path, known = read_index(loose, config.max_index_bytes)
    local = scan(installed, known if tree_path == os.fspath(installed) else {}, config.bundle or bundle.LIMITS)
    with storage.private_dir(loose) as work:
        with hub_objects.objects(where) as store:  # closed before the start check, which takes its time
            # Links only on systems that let an open file go, and never into the installation's tree.
            built = build(store, root, local, cache, work, config, on_plan,
                          link=os.name == "posix" and os.fspath(installed) == os.fspath(platform.pkg_dir))
        yield built


@refusals
def record_installed(platform, tree, staged):
    """Records the per-user tree `tree`, just swapped in from `staged`, in
    the index, and empties the cache, whose objects the tree now holds.
    Each file as it is now: removing the tree it replaced moved the change
    time of the files the two shared; one whose size, modification time or
    inode moved since it was written is left to be hashed again."""
    place = object_index.place(platform.loose_parent)
    os.makedirs(place, 0o700, exist_ok=True)
    Cache(platform.loose_parent).clear()
    files_now = {}
    for rel, (*written, name) in staged.index.items():
        try:
            st = os.lstat(os.path.join(tree, rel))
        except OSError:
            continue
        if _same_file(st, written):
            files_now[rel] = [*object_index.stamp(st), name]
    durable.replace_file(os.path.join(place, object_index.INDEX),
                         json.dumps({"tree": os.fspath(tree), "files": files_now}, separators=(",", ":")).encode())
