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


def replace_file(path, data, mode=0o600, sync=False):
    """Puts `data` at `path` in one step: written beside it with `mode`
    (whatever the umask), then renamed over it; with `sync` the bytes reach
    the disk before the rename. Nothing is left beside it on failure."""
    tmp = f"{path}.{os.getpid()}.tmp"  # one writer per process and file; a leftover of a killed one goes first
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    flags = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
             | getattr(os, "O_BINARY", 0))
    fd = os.open(tmp, flags, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            if mode != 0o600 and os.name != "nt":
                os.fchmod(f.fileno(), mode)
            f.write(data)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
