"""A new tree from the hub's objects (`core.objects`), fetching only what the
installed tree and the cache lack.

The installed tree's objects are computed from its files, each hashed again
unless the index beside it (`<loose parent>/tree-objects/index.json`) holds
its hash under the same size, modification and change times and inode, as
git's index does. The new tree is walked from the manifest's root down:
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
import time

from connector.core import bundle, durable, files, objects, storage
from connector.core.bundle_archive import Fault, Header, Kind
from connector.core.errors import ConnectorError, refusals
from connector.core import hub as hub_module

PLACE = "tree-objects"  # beside the per-user tree
_INDEX, _CACHE, _TEMP = "index.json", "cache", ".tmp-"
_TOP = "connector"
_FICLONE = 0x40049409
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
_CHUNK = 1 << 20


class Unavailable(ConnectorError):
    """The objects do not give this tree (one missing, damaged or lying
    about its size, too much to fetch): its bundle may."""


class Refused(ConnectorError):
    """The signed tree holds what no tree may: refused as its bundle would be."""


def _place(loose):
    return os.path.join(os.fspath(loose), PLACE)


def _hash_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def _stamp(st):
    return [st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino]


def read_index(loose, limit):
    """{relative path: [size, mtime, ctime, inode, hash]} of the tree last
    recorded, and that tree's path; empty when there is none to believe."""
    try:
        record = json.loads(files.read_regular(os.path.join(_place(loose), _INDEX), limit, follow_links=False))
        entries = record["files"]
        if isinstance(record["tree"], str) and isinstance(entries, dict):
            return record["tree"], entries
    except (OSError, files.FileShapeError, ValueError, RecursionError, KeyError, TypeError):
        pass
    return "", {}


class Local:
    """The objects an installed tree holds: `directories` {(hash, size):
    entries}, `paths` {hash: (path, stamp)} of a file with that content, and
    the index of its files (relative path: stamp and hash)."""

    def __init__(self):
        self.directories, self.paths, self.index = {}, {}, {}

    def file(self, entry):
        """(path, stamp) of the file the entry names, or None. Its size too
        must be the entry's: a size that lies would have the bounds count
        other bytes than those written."""
        found = self.paths.get(entry.hash)
        return found if found is not None and found[1][0] == entry.size else None


def scan(tree, known, limits):
    """The Local of the tree at `tree` (None: nothing), trusting `known`
    (an index's entries) for each file whose stamp still matches. A
    directory holding anything but files, directories and links, or past the
    bounds, gives no directory object, only its files."""
    local = Local()
    if tree is None or not os.path.isdir(tree):
        return local
    order, stack = [], [""]
    while stack and len(order) <= limits.members:
        rel = stack.pop()
        order.append(rel)
        try:
            with os.scandir(os.path.join(tree, rel)) as found:
                for entry in found:
                    if entry.name != "__pycache__" and entry.is_dir(follow_symlinks=False):
                        stack.append(f"{rel}/{entry.name}" if rel else entry.name)
        except OSError:
            continue
    made = {}
    for rel in reversed(order):
        made[rel] = _scan_directory(tree, rel, known, made, local)
    return local


def _scan_directory(tree, rel, known, made, local):
    entries, whole = [], True
    try:
        with os.scandir(os.path.join(tree, rel)) as found:
            listing = list(found)
    except OSError:
        return None
    for entry in listing:
        sub = f"{rel}/{entry.name}" if rel else entry.name
        try:
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                entries.append(objects.Entry(entry.name, objects.LINK, target=os.readlink(entry.path)))
            elif stat.S_ISDIR(st.st_mode):
                if entry.name == "__pycache__":
                    continue
                child = made.get(sub)
                if child is None:
                    whole = False
                    continue
                entries.append(objects.Entry(entry.name, objects.DIRECTORY, hash=child[0], size=child[1]))
            elif stat.S_ISREG(st.st_mode):
                stamp, was = _stamp(st), known.get(sub)
                name = was[4] if isinstance(was, list) and len(was) == 5 and was[:4] == stamp else _hash_file(entry.path)
                local.index[sub] = [*stamp, name]
                local.paths.setdefault(name, (entry.path, stamp))
                entries.append(objects.Entry(entry.name, objects.FILE, bool(st.st_mode & 0o111), name, st.st_size))
            else:
                whole = False
        except (OSError, UnicodeError):
            whole = False
    if not whole:
        return None
    try:
        data = objects.encode_directory(entries)
    except UnicodeError:  # a name that is no UTF-8: no object of a published tree has it
        return None
    name = objects.digest(data)
    local.directories[name, len(data)] = entries
    return name, len(data)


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
        self.path = os.path.join(_place(loose), _CACHE)

    @refusals
    def sweep(self, most):
        """Removes half-written objects, then the oldest until the rest holds at most `most` bytes."""
        os.makedirs(self.path, 0o700, exist_ok=True)
        kept = []
        with os.scandir(self.path) as found:
            for entry in found:
                st = entry.stat(follow_symlinks=False)
                if entry.name.startswith(_TEMP) or not stat.S_ISREG(st.st_mode):
                    storage._remove(entry.path)
                else:
                    kept.append((st.st_mtime_ns, st.st_size, entry.path))
        total = sum(size for _, size, _ in kept)
        for _, size, path in sorted(kept):
            if total <= most:
                break
            os.unlink(path)
            total -= size

    def has(self, name):
        return os.path.isfile(os.path.join(self.path, name))

    def read(self, name, size):
        """The cached object's bytes, checked against its name; None when it is missing or damaged."""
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
        storage._remove(self.path)


def _unpacked(store, name, size):
    """The content of the hub's object `name` of `size` bytes, chunk by chunk, checked as it comes."""
    unpacker = objects.Unpacker(name, size)
    try:
        for chunk in store.chunks(objects.path_of(name), objects.most_packed(size)):
            if out := unpacker.feed(chunk):
                yield out
        unpacker.finish()
    except objects.ObjectError as e:
        raise Unavailable(str(e)) from None
    except hub_module.TooSlow:
        raise
    except hub_module.HubError as e:
        raise Unavailable(str(e)) from None


class Staged:
    """A tree written from objects: `tree` its top, `index` what to record of it once it is the per-user tree."""

    def __init__(self, tree, index):
        self.tree, self.index = tree, index


class _Tree(bundle.Tree):
    """The bundle reader's tree, each file's content copied from a local file or the cache."""

    def _write(self, path, h, source):
        fd = os.open(path, _CREATE, 0o755 if h.exec else 0o644)
        try:
            source(fd)
            os.utime(fd, ns=(h.mtime_ns, h.mtime_ns))
        finally:
            os.close(fd)


def _clone(src, dst, size):
    """Copies `size` bytes of the file `src` into the empty `dst` (descriptors), sharing blocks where the system can."""
    import fcntl
    try:
        fcntl.ioctl(dst, _FICLONE, src)
        return
    except OSError:
        pass
    left = size
    try:
        while left:
            n = os.copy_file_range(src, dst, left)
            if not n:
                break
            left -= n
    except OSError as e:
        if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
            raise
    while left and (chunk := os.read(src, min(left, _CHUNK))):
        os.write(dst, chunk)
        left -= len(chunk)


def _from_local(path, stamp):
    def write(fd):
        src = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0))
        try:
            if _stamp(os.fstat(src)) != stamp:
                raise Unavailable(f"{path} changed while the update read it")
            _clone(src, fd, stamp[0])
        finally:
            os.close(src)
    return write


def _from_cache(cache, name, size):
    def write(fd):
        data = cache.read(name, size)
        if data is None:
            raise Unavailable(f"the cached object {name} is damaged")
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    return write


def _header(name, kind, size=0, exec=False, mtime_ns=0, link=""):
    h = Header()
    h.name, h.kind, h.size, h.exec, h.mtime_ns, h.link = name, kind, size, exec, mtime_ns, link
    return h


def _write_tree(work, plan, local, cache, limits):
    """Writes the planned tree into `work`; the Staged tree."""
    tree = _Tree(work, _TOP, limits)
    now = time.time_ns()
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
                tree.add(_header(name, Kind.FILE, entry.size, entry.exec, stamp[1]), _from_local(path, stamp))
            else:
                tree.add(_header(name, Kind.FILE, entry.size, entry.exec, now), _from_cache(cache, entry.hash,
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
            index[rel] = [*_stamp(os.lstat(os.path.join(top, rel))), entry.hash]
    return Staged(top, index)


def _fetch(store, plan, cache, progress):
    """Fetches the planned file objects the cache lacks, calling progress(done, total) in their bytes."""
    wanted = {name: size for name, size in plan.fetch.items() if not cache.has(name)}
    total, done = sum(wanted.values()), 0
    for name, size in wanted.items():
        def counted(chunks):
            nonlocal done
            for chunk in chunks:
                done += len(chunk)
                progress(done, total)
                yield chunk
        cache.put(name, counted(_unpacked(store, name, size)))
    return total


def _directory(store, cache, config):
    def directory(name, size):
        if size > config.max_directory_bytes:
            raise Refused(f"a directory object of {size} bytes, more than {files.size_text(config.max_directory_bytes)}")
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


def build(store, root, local, cache, work, config, on_plan=_no_meter):
    """The Staged tree, written into the empty directory `work`, of the
    objects below `root` (an objects.Root), read from `store` (a reader of
    `hub.objects`) into `cache` where neither `local` nor the cache has
    them. on_plan(plan, bytes to fetch) may raise Unavailable, and gives
    the progress(done, total) of the fetch."""
    limits = config.bundle or bundle.LIMITS
    planned = plan(root, local, _directory(store, cache, config), limits)
    meter = on_plan(planned, sum(size for name, size in planned.fetch.items() if not cache.has(name)))
    _fetch(store, planned, cache, meter)
    return _write_tree(work, planned, local, cache, limits)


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
    with hub_module.objects(where) as store, storage.private_dir(loose) as work:
        yield build(store, root, local, cache, work, config, on_plan)


@refusals
def record_installed(platform, tree, staged):
    """Records the per-user tree `tree`, just swapped in from `staged`, in
    the index, and empties the cache, whose objects the tree now holds."""
    place = _place(platform.loose_parent)
    os.makedirs(place, 0o700, exist_ok=True)
    Cache(platform.loose_parent).clear()
    durable.replace_file(os.path.join(place, _INDEX), json.dumps({"tree": os.fspath(tree), "files": staged.index},
                                                                   separators=(",", ":")).encode())
