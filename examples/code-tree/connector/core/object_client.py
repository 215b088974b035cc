"""A new tree from the hub's objects (`core.objects`), fetching only what the
installed tree and the cache lack.

The installed tree's objects come from `core.object_index`. The new tree is walked from the manifest's root down:
a directory whose object the installed tree has is taken whole from there,
any other directory object is fetched and read within the bundle reader's
bounds, so that what the tree holds and what must be fetched are known, and
bounded, before any file is fetched. Files are then fetched into the
per-user cache (`tree-objects/cache`, kept when an update is killed or
fails, so that the next one fetches none of them again), each checked
against its name, and the tree is written (`core.object_tree`) into the
private directory a bundle would be unpacked into.
"""

import collections
import contextlib
import json
import os
import stat

from connector.core import bundle, durable, files, object_index, object_tree, objects, storage
from connector.core.errors import refusals
from connector.core import hub as hub_module
from connector.core import hub_objects

_CACHE, _TEMP = "cache", ".tmp-"
# What the updater and the fuzzer name here.
PLACE, Local, scan, read_index = object_index.PLACE, object_index.Local, object_index.scan, object_index.read_index
Unavailable, Refused, Staged = object_tree.Unavailable, object_tree.Refused, object_tree.Staged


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
            raise Refused(f"{object_tree.shown(pieces)} lies more than {limits.depth} directories deep")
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
            if len(object_tree.shown(path).encode("utf-8")) > limits.name_bytes:
                raise Refused(f"name too long: {files.shown(object_tree.shown(path))}")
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
                if object_tree.copied(f.fileno(), None, name, size):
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


def _fetch(store, wanted, cache, progress, connections=1):
    """Fetches the file objects `wanted` {name: size}, which the cache
    lacks, calling progress(done, total) in their bytes; over as many
    `connections` where the store can open more (`another()`) and there is
    more than one."""
    total, done = sum(wanted.values()), 0
    if connections > 1 and len(wanted) > 1 and hasattr(store, "another"):
        _fetch_apart(store, wanted, cache, progress, connections, total)
        return
    for name, size in wanted.items():
        def counted(chunks):
            nonlocal done
            for chunk in chunks:
                done += len(chunk)
                progress(done, total)
                yield chunk
        cache.put(name, counted(_unpacked(store, name, size)))


def _fetch_apart(store, wanted, cache, progress, connections, total):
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
        done = 0
        with ThreadPoolExecutor(len(readers)) as pool:
            futures = [pool.submit(one, name, size) for name, size in wanted.items()]
            try:
                for future in as_completed(futures):
                    done += future.result()
                    progress(done, total)
            finally:
                for future in futures:
                    future.cancel()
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
    # Each cached object is read whole to be checked: once.
    wanted = {name: size for name, size in planned.fetch.items() if not cache.has(name, size)}
    meter = on_plan(planned, sum(wanted.values()))
    _fetch(store, wanted, cache, meter, config.object_connections)
    return object_tree.write(work, planned, local, cache, limits, link)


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
    Each file as it is now, unless it moved since it was written, which
    leaves it to be hashed again: for a file the two trees shared, its size,
    modification time or inode (removing the tree it replaced moved its
    change time)."""
    place = object_index.place(platform.loose_parent)
    os.makedirs(place, 0o700, exist_ok=True)
    Cache(platform.loose_parent).clear()
    files_now = {}
    for rel, (*written, name) in staged.index.items():
        try:
            st = os.lstat(os.path.join(tree, rel))
        except OSError:
            continue
        now = object_index.stamp(st)
        if object_tree.same_file(st, written) if rel in staged.shared else now == written:
            files_now[rel] = [*now, name]
    durable.replace_file(os.path.join(place, object_index.INDEX),
                         json.dumps({"tree": os.fspath(tree), "files": files_now}, separators=(",", ":")).encode())
