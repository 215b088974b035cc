"""Installer helpers (macOS, root), given the bootstrap tree.

`native_helper` seals the bootstrap tree: owned by root, writable by root
alone, so that what root commands run cannot be changed by a user.
`postinstall` does that too and compiles the tree's modules, so that no root
command ever writes cached files into the installation.
"""

import os
import sys

from connector.core.versions import read_version


def _check(name, tree):
    if sys.platform != "darwin":
        print(f"tollvane-connector {name}: this installer helper runs only on macOS", file=sys.stderr)
        return False
    if os.geteuid() != 0:
        print(f"tollvane-connector {name}: needs root rights", file=sys.stderr)
        return False
    if not read_version(tree):
        print(f"tollvane-connector {name}: {tree} is not a code tree (no VERSION)", file=sys.stderr)
        return False
    return True


def _seal(tree):
    for dirpath, dirnames, filenames in os.walk(tree):
        for name in [dirpath, *(os.path.join(dirpath, n) for n in dirnames + filenames)]:
            st = os.lstat(name)
            os.lchown(name, 0, 0)
            if not os.path.islink(name):
                os.chmod(name, st.st_mode & ~0o022)


def native_helper(tree):
    if not _check("native-helper", tree):
        return 1
    _seal(tree)
    print(f"sealed the code tree {tree} ({read_version(tree)})")
    return 0


def postinstall(tree):
    if not _check("postinstall", tree):
        return 1
    import compileall  # only here: every start check loads this module
    ok = compileall.compile_dir(str(tree), quiet=1)
    _seal(tree)
    print(f"installed the code tree {tree} ({read_version(tree)})")
    return 0 if ok else 1
