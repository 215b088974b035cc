"""Lays out the carried packages as the run time finds them, compiled.

    lay_out_carried.py STAGED_DIR DEST_DIR ENTRY...

The entries (packages, modules and their metadata, from the system's
dist-packages) are first copied into STAGED_DIR as sources, without cached
files; DEST_DIR then gets the same, compiled.

Every module is compiled here, with unchecked hash-based byte code (an
installation never changes under its compiled files), so imports never
compile and never write. The installer tools, large and rarely imported,
go in as byte code only: the same modules at half the room. A directory and
not an archive: a module that is not found anywhere (the standard library
probes for a few at every start) then costs one cached directory listing,
where an archive would have its whole index read first.
"""

import os
import py_compile
import shutil
import sys

BYTE_CODE_ONLY = ("pip", "setuptools", "pkg_resources")
UNCHECKED = py_compile.PycInvalidationMode.UNCHECKED_HASH


def stage(entries, staged):
    shutil.rmtree(staged, ignore_errors=True)
    os.makedirs(staged)
    for entry in entries:
        target = os.path.join(staged, os.path.basename(entry))
        if os.path.isdir(entry):
            shutil.copytree(entry, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(entry, target)


def main(staged, dest):
    tmp = dest + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for dirpath, dirnames, filenames in os.walk(staged):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        rel_dir = os.path.relpath(dirpath, staged)
        top = rel_dir.split(os.sep)[0]
        out_dir = os.path.normpath(os.path.join(tmp, rel_dir))
        os.makedirs(out_dir, exist_ok=True)
        for name in sorted(filenames):
            if name.endswith(".pyc"):
                continue
            source = os.path.join(dirpath, name)
            display = os.path.normpath(os.path.join(rel_dir, name))
            if not name.endswith(".py"):
                shutil.copy2(source, os.path.join(out_dir, name))
            elif top in BYTE_CODE_ONLY:
                py_compile.compile(source, cfile=os.path.join(out_dir, name + "c"), dfile=display,
                                   doraise=True, invalidation_mode=UNCHECKED)
            else:
                target = os.path.join(out_dir, name)
                shutil.copy2(source, target)
                py_compile.compile(target, dfile=display, doraise=True, invalidation_mode=UNCHECKED)
    shutil.rmtree(dest, ignore_errors=True)
    os.replace(tmp, dest)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: lay_out_carried.py STAGED_DIR DEST_DIR ENTRY...")
    stage(sys.argv[3:], sys.argv[1])
    main(sys.argv[1], sys.argv[2])
