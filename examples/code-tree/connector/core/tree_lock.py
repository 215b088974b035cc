"""The tree lock, the one the shell's adoption takes (its TreeLock): held by
an update from the download to the swap, so that an adoption never starts
on a tree in the middle of being replaced, and the next update can tell
what a killed one left.
"""

import contextlib
import errno
import os
import stat
import time

from connector.core.errors import ConnectorError, refusals


class LockError(ConnectorError):
    pass


@refusals
def take(path, timeout):
    """The descriptors holding the lock the shell's adoption takes, to be
    given to `release`: flock on the whole file here, the first byte on
    Windows. Taken with the system's calls rather than the filelock
    package, whose imports cost every update more than the lock itself. A
    zero time-out asks only whether the lock is free: nothing is replaced
    under a holder."""
    deadline = time.monotonic() + timeout
    if os.name == "nt":
        import msvcrt
        st = os.lstat(path) if os.path.lexists(path) else None
        if st is not None and getattr(st, "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_REPARSE_POINT:
            raise LockError(f"the lock {path} is a link; remove it")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_BINARY | os.O_NOINHERIT, 0o600)
        try:
            if not _wait_lock(lambda: msvcrt.locking(fd, msvcrt.LK_NBLCK, 1), (errno.EACCES, errno.EDEADLOCK), path,
                              deadline):
                raise _busy()
        except BaseException:
            os.close(fd)
            raise
        return (fd,)
    # The adoption's protocol (TreeLock::acquire). A lock file others can
    # open is replaced, never made private in place: a descriptor opened
    # before a chmod stays good, while after the rename their flock is on a
    # file no name leads to. It is replaced under its own flock, since an
    # earlier version's shell or update, which knows no replacing, may be at
    # work under it; and that flock is kept with the new one, so that an
    # earlier version waiting on the old file does not start while this
    # holder works. Only a holder of the old file that outlasts the time-out
    # (it may be another user) is replaced without. Since the file can
    # change under a waiter, whoever is granted the flock checks that the
    # name still leads to what it locked, and starts again otherwise.
    pause = 0.001
    while True:
        fd = os.open(path, _LOCK_FLAGS, 0o600)
        try:
            private = _is_private(os.fstat(fd))
            granted = _wait_flock(fd, path, deadline)
            if not granted and (private or not timeout):
                raise _busy()
            new = None
            if not granted or _names(path, fd):
                if private:
                    return (fd,)
                new = _replace_lock(path, deadline)
        except BaseException:
            os.close(fd)
            raise
        if new is not None:
            if granted:
                return new, fd
            os.close(fd)
            return (new,)
        os.close(fd)
        # Starting again follows another's change, but one that stays (a
        # spare not private that cannot be removed) would else be retried
        # for ever.
        if time.monotonic() >= deadline:
            raise _busy()
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def release(fds):
    for fd in fds:
        os.close(fd)  # closing the one descriptor of each releases its lock


_LOCK_FLAGS = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0) | \
    getattr(os, "O_NOCTTY", 0)


def _is_private(st):
    """A lock file only this user can open: flock needs no more than a
    descriptor opened for reading, so anyone else who can open the file can
    hold the lock as long as they like."""
    return stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & (stat.S_IRWXG | stat.S_IRWXO)


def _names(path, fd):
    """True while path is still the file fd has open."""
    try:
        named = os.lstat(path)
    except OSError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _replace_lock(path, deadline):
    """A fresh private lock file put in place of one others can open, locked;
    None when another process did so first (the caller starts again).
    Replacers take turns on `path`.new, private from its creation, so that
    none renames over the lock another has just put in place and handed to
    its holder: one that waited out the time-out holds no flock on the old
    file."""
    spare = path + ".new"
    fd = os.open(spare, _LOCK_FLAGS, 0o600)
    try:
        if not _wait_flock(fd, spare, deadline):
            raise _busy()
        if not _names(spare, fd):  # renamed into place by the replacer before this one, or removed
            os.close(fd)
            return None
        if not _is_private(os.fstat(fd)):
            with contextlib.suppress(OSError):
                os.unlink(spare)
            os.close(fd)
            return None
        try:
            if _is_private(os.lstat(path)):
                os.close(fd)
                return None
        except FileNotFoundError:
            pass
        os.rename(spare, path)
        return fd
    except BaseException:
        os.close(fd)
        raise


def _wait_flock(fd, path, deadline):
    import fcntl
    return _wait_lock(lambda: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB), (errno.EWOULDBLOCK,), path, deadline)


def _wait_lock(try_lock, busy, path, deadline):
    """True once the lock is taken, False when the deadline came first."""
    pause = 0.001
    while True:
        try:
            try_lock()
            return True
        except OSError as e:
            if e.errno not in busy:
                raise OSError(e.errno, e.strerror, path) from None
        if time.monotonic() >= deadline:
            return False
        # As the adoption waits: soon at first, then every 50 ms.
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def _busy():
    return LockError("another update or adoption is holding the lock; try again later")
