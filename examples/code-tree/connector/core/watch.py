"""Change notification on a few directories: inotify on Linux, through libc.

A process that runs all day asks the kernel to tell it when a name in a
directory changes, instead of reading files on a timer. `open_notifier()`
gives None where the system has no inotify (or refuses one); callers then
look now and then instead.
"""

import os
import struct
import sys

# <sys/inotify.h>
IN_CLOSE_WRITE = 0x008
IN_MOVED_FROM = 0x040
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x01000000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = getattr(os, "O_CLOEXEC", 0)

# What replaces, writes or removes an entry, and the directory's own end.
ENTRY_CHANGES = (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
                 | IN_DELETE_SELF | IN_MOVE_SELF)
_EVENT = struct.Struct("iIII")


class Notifier:
    """One inotify instance watching directories for a few names each."""

    def __init__(self, libc, fd):
        self._libc = libc
        self._fd = fd
        self._names = {}  # watch descriptor -> names of interest (None: any)

    def fileno(self):
        return self._fd

    def watch(self, directory, names=None, mask=ENTRY_CHANGES):
        """Watches directory for changes of `names` (any name when None);
        watching it again after it was replaced follows the new directory.
        Raises OSError."""
        import ctypes
        wd = self._libc.inotify_add_watch(self._fd, os.fsencode(directory), mask | IN_ONLYDIR)
        if wd < 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), directory)
        self._names[wd] = None if names is None else frozenset(names)

    def changed(self):
        """Reads what the kernel has queued: True when a watched name (or a
        watched directory itself) changed, or when the queue overflowed."""
        found = False
        while True:
            try:
                data = os.read(self._fd, 64 * 1024)
            except BlockingIOError:
                return found
            except InterruptedError:
                continue
            offset = 0
            while offset + _EVENT.size <= len(data):
                wd, mask, _, length = _EVENT.unpack_from(data, offset)
                name = data[offset + _EVENT.size:offset + _EVENT.size + length].rstrip(b"\0")
                offset += _EVENT.size + length
                if mask & IN_Q_OVERFLOW:
                    found = True
                    continue
                names = self._names.get(wd, ())
                if mask & IN_IGNORED:
                    self._names.pop(wd, None)
                if mask & (IN_DELETE_SELF | IN_MOVE_SELF) or names is None or os.fsdecode(name) in names:
                    found = True

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def _libc():
    import ctypes
    try:
        libc = ctypes.CDLL(None, use_errno=True)  # the process's own symbols: libc is among them
        libc.inotify_init1
    except (OSError, AttributeError):
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.inotify_init1.argtypes = [ctypes.c_int]
    libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
    return libc


def open_notifier():
    """A Notifier, or None where there is no inotify to be had."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = _libc()
        fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    except (ImportError, OSError, AttributeError):
        return None
    if fd < 0:
        return None
    return Notifier(libc, fd)


# A tree is written file by file (a package upgrade renames its files into
# place one after another): it is looked at once it has been quiet this long.
SETTLE_SECONDS = 0.5
# Where there is no change notification.
POLL_SECONDS = 5.0


class TreeWatch:
    """When the runtime should move onto other code: the per-user tree it
    runs from was replaced by another version, or a bootstrap tree newer
    than the running one was installed (which the shell adopts as the
    runtime starts again). And when it should end: its installation was
    removed (`gone`), the program or the installation's directory no
    longer there, so that nothing could start it again."""

    def __init__(self, user_tree, bootstrap_tree, running, notifier, clock, program=None):
        self._user_tree, self._bootstrap_tree = user_tree, bootstrap_tree
        self._running = running
        self._notifier = notifier
        self._clock = clock
        # An upgrade replaces files by renames: these names are never missing while it runs.
        self._installation = [p for p in (program, os.path.dirname(bootstrap_tree)) if p]
        self.gone = False
        # A bootstrap tree that was there at start and not adopted (its
        # adoption failed, say) is not one to move for again and again.
        from connector.core import versions
        self._bootstrap_at_start = versions.read_version(bootstrap_tree)
        self._look_at = None if notifier is not None else clock() + POLL_SECONDS
        if notifier is not None:
            self._watch()

    def _watch(self):
        places = [(os.path.dirname(p), {os.path.basename(p)}) for p in self._installation]
        for tree in (self._user_tree, self._bootstrap_tree):
            places += [(os.path.dirname(tree), {os.path.basename(tree)}), (tree, {"VERSION"})]
        for directory, names in places:
            try:
                self._notifier.watch(directory, names)
            except OSError:
                pass  # not there (yet): its parent's watch sees it come

    def fileno(self):
        return None if self._notifier is None else self._notifier.fileno()

    def wake_at(self):
        """The clock's time of the next look, or None when nothing is due."""
        return self._look_at

    def readable(self):
        if self._notifier.changed():
            self._look_at = self._clock() + SETTLE_SECONDS

    def due(self):
        """The version to move onto, once its look is due; else None."""
        if self._look_at is None or self._clock() < self._look_at:
            return None
        if self._notifier is None:
            self._look_at = self._clock() + POLL_SECONDS
        else:
            self._look_at = None
            self._watch()  # a replaced directory is a new one to watch
        if not all(os.path.lexists(p) for p in self._installation):
            self.gone = True
            return None
        from connector.core import versions
        installed = versions.read_version(self._user_tree)
        if installed and installed != self._running:
            return installed
        shipped = versions.read_version(self._bootstrap_tree)
        if shipped and shipped != self._bootstrap_at_start and versions.is_newer(shipped, self._running):
            return shipped
        return None

    def close(self):
        if self._notifier is not None:
            self._notifier.close()


def tree_watch(platform, running, clock):
    """A TreeWatch for a runtime running from the per-user tree, else None:
    a runtime started from another tree has nothing to move onto."""
    from connector.platform import TREE_NAME
    here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    tree = os.path.join(platform.loose_parent_text, TREE_NAME)
    if not os.path.isdir(tree) or os.path.realpath(tree) != here:
        return None
    return TreeWatch(tree, os.path.join(platform.install_dir_text, TREE_NAME), running, open_notifier(), clock,
                     sys.executable)
