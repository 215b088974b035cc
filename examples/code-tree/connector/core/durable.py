"""Making renames and new files survive a power cut."""

import os


def sync_dir(path):
    """Flushes a directory's entries; Windows has no such call and needs none."""
    if os.name == "nt":
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
