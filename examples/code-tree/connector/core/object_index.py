"""What the installed tree holds, as the hub's objects (`core.objects`):
the tree's files hashed, each again only when the index kept beside it
(`<loose parent>/tree-objects/index.json`) holds no hash for it under the
same size, modification and change times and inode, as git's index does;
its directories' objects computed from them. Reads, and writes nothing.
"""

import hashlib
import json
import os
import stat

from connector.core import files, objects

PLACE = "tree-objects"  # beside the per-user tree
INDEX = "index.json"
_CHUNK = 1 << 20


def place(loose):
    return os.path.join(os.fspath(loose), PLACE)


def _hash_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def stamp(st):
    return [st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino]


def read_index(loose, limit):
    """{relative path: [size, mtime, ctime, inode, hash]} of the tree last
    recorded, and that tree's path; empty when there is none to believe."""
    try:
        record = json.loads(files.read_regular(os.path.join(place(loose), INDEX), limit, follow_links=False))
        entries = record["files"]
        if isinstance(record["tree"], str) and isinstance(entries, dict):
            return record["tree"], entries
    except (OSError, files.FileShapeError, ValueError, RecursionError, KeyError, TypeError):
        pass
    return "", {}


class Local:
    """The objects an installed tree holds: `directories` {(hash, size):
    entries} and `paths` {hash: (path, stamp)} of a file with that content."""

    def __init__(self):
        self.directories, self.paths = {}, {}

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
    order, stack, listings = [], [""], {}
    while stack and len(order) <= limits.members:
        rel = stack.pop()
        order.append(rel)
        try:
            with os.scandir(os.path.join(tree, rel)) as found:
                listings[rel] = list(found)
        except OSError:
            continue
        for entry in listings[rel]:
            if entry.name != "__pycache__" and entry.is_dir(follow_symlinks=False):
                stack.append(f"{rel}/{entry.name}" if rel else entry.name)
    made = {}
    for rel in reversed(order):
        made[rel] = _scan_directory(rel, listings.get(rel), known, made, local)
    return local


def _scan_directory(rel, listing, known, made, local):
    """The directory's (hash, size), from its `listing` (None: it could not
    be listed), or None where it gives no directory object."""
    if listing is None:
        return None
    entries, whole = [], True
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
                now, was = stamp(st), known.get(sub)
                name = was[4] if isinstance(was, list) and len(was) == 5 and was[:4] == now else _hash_file(entry.path)
                local.paths.setdefault(name, (entry.path, now))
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
