"""Release trees for the update benchmarks: the reference tree and copies of
Debian's standard library to a given number of files, and the changes a
release makes to it, the same bytes on every run of the same machine.

A tree is a dict {path below `connector`: bytes}; write() puts it on disk
with fixed modes and times, so two writes of one tree make one bundle.
"""

import os

STDLIB = "/usr/lib/python3.11"
# Binaries, tests (some do not compile on purpose) and what other packages
# put there stay out: the copies are what a tree of Python code holds.
_LEFT_OUT = {"__pycache__", "site-packages", "dist-packages", "lib-dynload", "config-3.11-x86_64-linux-gnu", "test",
             "tests", "idle_test"}
MTIME = 1767225600  # 2026-01-01
CHANGES = ("one file", "ten files", "directory renamed", "everything")
RENAMED = ("lib/c0/email", "lib/c0/mail")


def _pool():
    """(path below the library, bytes) of its regular files, in a fixed order."""
    out = []
    for top, dirs, names in os.walk(STDLIB):
        dirs[:] = sorted(d for d in dirs if d not in _LEFT_OUT and not os.path.islink(os.path.join(top, d)))
        for name in sorted(names):
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    out.append((os.path.relpath(path, STDLIB), f.read()))
    return out


def code_files(code):
    """The files of a `connector` directory on disk, byte code left out."""
    out = {}
    for top, dirs, names in os.walk(code):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, code)] = f.read()
    return out


def base(files, code):
    """`code`'s files (the reference tree) and copies of the standard library
    under lib/c0, lib/c1, ... up to `files` files in all. Each copy after the
    first starts with a line of its own, so that no two files are the same."""
    tree = code_files(code)
    pool = _pool()
    for i in range(files - len(tree)):
        copy, (path, data) = divmod(i, len(pool))[0], pool[i % len(pool)]
        tree[f"lib/c{copy}/{path}"] = data if copy == 0 else b"# copy %d\n" % copy + data
    return tree


def _filler(tree):
    return sorted(p for p in tree if p.startswith("lib/"))


def median_file(tree):
    filler = sorted(_filler(tree), key=lambda p: (len(tree[p]), p))
    return filler[len(filler) // 2]


def changed_paths(tree, change):
    """The files `change` rewrites (besides VERSION), or for a rename the
    directory's files."""
    filler = _filler(tree)
    if change == "one file":
        return [median_file(tree)]
    if change == "ten files":
        return [filler[i * len(filler) // 10] for i in range(10)]
    if change == "directory renamed":
        return [p for p in tree if p.startswith(RENAMED[0] + "/")]
    if change == "everything":
        return sorted(tree)
    raise ValueError(change)


def change(tree, what, mark):
    """A copy of `tree` with `what` done to it; `mark` tells one such change
    from another."""
    out = dict(tree)
    if what == "directory renamed":
        old, new = RENAMED if any(p.startswith(RENAMED[0] + "/") for p in tree) else RENAMED[::-1]
        for path in [p for p in out if p.startswith(old + "/")]:
            out[new + path[len(old):]] = out.pop(path)
        return out
    for path in changed_paths(tree, what):
        out[path] = out[path] + f"# changed: {mark}\n".encode()
    return out


def write(tree, where, version):
    """The tree as a `connector` directory at `where`, VERSION `version`."""
    for path, data in tree.items():
        if path == "VERSION":
            continue
        full = os.path.join(where, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
    with open(os.path.join(where, "VERSION"), "w") as f:
        f.write(version + "\n")
    for top, dirs, names in os.walk(where, topdown=False):
        for name in names:
            os.utime(os.path.join(top, name), (MTIME, MTIME))
        os.chmod(top, 0o755)
        os.utime(top, (MTIME, MTIME))
