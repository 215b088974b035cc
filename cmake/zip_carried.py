"""Packs the staged carried packages into one zip archive, compiled.

    zip_carried.py STAGED_DIR ARCHIVE

Each module goes in as its source and, beside it, its byte code (hash-based
and unchecked: nothing in an archive can change under it), so imports from
the archive never compile and never write. Entries are sorted and dated
1980-01-01, so the same input gives the same bytes.
"""

import os
import py_compile
import sys
import tempfile
import zipfile

EPOCH = (1980, 1, 1, 0, 0, 0)


def add(archive, name, data, compress=True):
    info = zipfile.ZipInfo(name, EPOCH)
    info.external_attr = 0o644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    archive.writestr(info, data, compresslevel=9)


def main(staged, target):
    files = []
    for dirpath, dirnames, filenames in os.walk(staged):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(filenames):
            if not name.endswith(".pyc"):
                files.append(os.path.join(dirpath, name))
    tmp = target + ".tmp"
    with tempfile.TemporaryDirectory() as work, zipfile.ZipFile(tmp, "w") as archive:
        for path in files:
            rel = os.path.relpath(path, staged).replace(os.sep, "/")
            with open(path, "rb") as f:
                add(archive, rel, f.read())
            if rel.endswith(".py"):
                compiled = os.path.join(work, "out.pyc")
                py_compile.compile(path, cfile=compiled, dfile=rel, doraise=True,
                                   invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
                with open(compiled, "rb") as f:
                    add(archive, rel[:-3] + ".pyc", f.read())
    os.replace(tmp, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: zip_carried.py STAGED_DIR ARCHIVE")
    main(sys.argv[1], sys.argv[2])
