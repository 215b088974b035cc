"""Files that someone else may have put in place: the installation's
environment file, the hub's CA file, enrolment's record, a directory hub's
manifest and bundle, the runtime's record, and the chrome log the runtime
appends to. One rule holds for all of them: opened without blocking (a FIFO
never stalls a command), without following a final link where none is
expected, only a regular file, within a size limit, owned by root or the
user and writable by nobody else: a file another user can write could hand
this user any hub, certificate or address, or read what the user logs."""

import errno
import os
import stat

from connector.core.errors import ConnectorError


class FileShapeError(ConnectorError):
    """A file that breaks the rule above; the text names it and why."""


def cut(text, limit=120):
    """An outside value as a message shows it: cut when long."""
    text = str(text)
    return text if len(text) <= limit else text[:limit] + "..."


def shown(name, limit=120):
    """A name from outside as a message shows it: quoted, and cut when long."""
    return cut(repr(name), limit)


def size_text(limit):
    return f"{limit // (1024 * 1024)} MiB" if limit >= 1024 * 1024 else f"{limit // 1024} KiB"


def _user(uid):
    try:
        import pwd
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except (ImportError, KeyError):
        return f"uid {uid}"


def _open(path, flags, follow_links, mode=0o600):
    # Non-blocking, so that opening a FIFO returns at once instead of
    # waiting for the other end; a regular file reads and appends the same.
    flags |= getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    if not follow_links:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    try:
        return os.open(path, flags, mode)
    except OSError as e:
        if e.errno == errno.ENXIO:  # a FIFO with no reader, or a device with nothing behind it
            raise FileShapeError(f"{path}: not a regular file") from None
        if not follow_links and e.errno in (errno.ELOOP, errno.EMLINK):
            raise FileShapeError(f"{path}: a symbolic link, which is not followed here") from None
        raise


def writable_by_others(st):
    """Whether someone other than root and this user owns or can write what
    `st` describes (a directory a hub lies in, say): the rule below, as a question."""
    if os.name == "nt":
        return False
    return st.st_uid not in (0, os.geteuid()) or bool(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def _check(fd, path, limit):
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        raise FileShapeError(f"{path}: not a regular file")
    if os.name != "nt":
        if st.st_uid not in (0, os.geteuid()):
            raise FileShapeError(f"{path}: belongs to {_user(st.st_uid)}, not to root or to you")
        if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise FileShapeError(f"{path}: others than its owner can write it (mode {stat.S_IMODE(st.st_mode):04o})")
    if limit is not None and st.st_size > limit:
        raise FileShapeError(f"{path}: larger than {size_text(limit)}")
    return st


def open_regular(path, limit, follow_links=True):
    """The file at `path`, opened for binary reading, under the rule above;
    OSError when it cannot be opened, FileShapeError when it breaks the rule."""
    fd = _open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0), follow_links)
    try:
        _check(fd, path, limit)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path, limit, follow_links=True):
    """The content of the file at `path`, at most `limit` bytes."""
    with open_regular(path, limit, follow_links) as f:
        data = f.read(limit + 1)
    if len(data) > limit:  # it grew after it was opened
        raise FileShapeError(f"{path}: larger than {size_text(limit)}")
    return data


def open_log(path):
    """The log file at `path` for appending text lines, created 0600 when
    missing, never through a link, under the rule above."""
    fd = _open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, follow_links=False)
    try:
        _check(fd, path, None)
        return os.fdopen(fd, "a", encoding="utf-8", buffering=1)
    except BaseException:
        os.close(fd)
        raise
