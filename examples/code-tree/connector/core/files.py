"""Reading files that someone else may have put in place (a hub, the
installation's environment file): regular files only, within a size limit,
never blocking on a FIFO or reading a device without end."""

import os
import stat


class FileShapeError(Exception):
    pass


def shown(name, limit=120):
    """A name from outside as a message shows it: quoted, and cut when long."""
    text = repr(name)
    return text if len(text) <= limit else text[:limit] + "..."


def size_text(limit):
    return f"{limit // (1024 * 1024)} MiB" if limit >= 1024 * 1024 else f"{limit // 1024} KiB"


def open_regular(path, limit, follow_links=True):
    """The regular file at `path`, opened for binary reading; OSError when it
    cannot be opened (or, with follow_links false, is a link), FileShapeError
    when it is something else or too large."""
    # Non-blocking, so that opening a FIFO returns at once instead of
    # waiting for a writer; a regular file reads the same either way.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    if not follow_links:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    fd = os.open(path, flags)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise FileShapeError(f"{path}: not a regular file")
        if st.st_size > limit:
            raise FileShapeError(f"{path}: larger than {size_text(limit)}")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path, limit):
    """The content of the regular file at `path`, at most `limit` bytes."""
    with open_regular(path, limit) as f:
        data = f.read(limit + 1)
    if len(data) > limit:  # it grew after it was opened
        raise FileShapeError(f"{path}: larger than {size_text(limit)}")
    return data
