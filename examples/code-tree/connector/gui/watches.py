"""When the window looks again: the file system's change notification on
the places whose contents it shows (inotify on Linux), the end of the
runtime it reached (a process descriptor), and SIGTERM and SIGINT, which
close it. Each wakes Tk through a descriptor it watches: nothing polls."""

import os
import signal

from connector.core import presence
from connector.platform import TREE_NAME


class Places:
    """The watched places, by group: one notifier a group, so that an event
    wakes the window once; changed(concerns) hears what a group's change asks
    for."""

    # What a change in each group of places asks for: the user's directory
    # holds the runtime's record and the per-user tree; the installation its
    # file and the bootstrap tree (put in place anew, or its VERSION written).
    _ACTIONS = {"user": {"record", "trees", "check"}, "installation": {"trees", "file"}}

    def __init__(self, tk, root, platform, changed):
        self.tk, self.root, self.platform, self.changed = tk, root, platform, changed
        self.watches = {}
        self._watch_places()

    def _places(self):
        """Directories, the names in them the window shows something of and
        the events that change those, by group."""
        from connector.core import last_check, watch
        install = self.platform.install_dir_text
        env_dir, env_name = os.path.split(self.platform.env_path())
        installation = {install: {TREE_NAME}, os.path.join(install, TREE_NAME): {"VERSION"}}
        installation.setdefault(env_dir, set()).add(env_name)
        # The record and the per-user tree come and go only by rename and
        # removal: the files written there all day (logs, the lock) wake nothing.
        renames = watch.IN_MOVED_FROM | watch.IN_MOVED_TO | watch.IN_DELETE | watch.IN_DELETE_SELF | watch.IN_MOVE_SELF
        return {"user": {self.platform.loose_parent_text: ({presence.RECORD_NAME, TREE_NAME, last_check.NAME}, renames)},
                "installation": {d: (names, watch.ENTRY_CHANGES) for d, names in installation.items()}}

    def _watch_places(self):
        from connector.core import watch
        try:
            os.makedirs(self.platform.loose_parent_text, exist_ok=True)  # where the runtime's record will appear
        except OSError:
            pass
        for group in self._places():
            notifier = watch.open_notifier()
            if notifier is None:
                return  # no change notification here: the window looks when it is shown
            self.watches[group] = notifier
            self._watch(group)
            self.root.tk.createfilehandler(notifier.fileno(), self.tk.READABLE,
                                           lambda fd, mask, group=group: self._notified(group))

    def _watch(self, group):
        # Watched again, a directory that was replaced is followed to the new one.
        for directory, (names, mask) in self._places()[group].items():
            try:
                self.watches[group].watch(directory, names, mask)
            except OSError:
                pass  # not there (yet): its parent's watch sees it come

    def _notified(self, group):
        if self.watches[group].changed():
            self._watch(group)
            self.changed(self._ACTIONS[group])

    def close(self):
        for notifier in self.watches.values():
            self.root.tk.deletefilehandler(notifier.fileno())
            notifier.close()


class RuntimeEnd:
    """Wakes the window when the runtime it reached ends, however it ends:
    ended() is called once its process has."""

    def __init__(self, tk, root, ended):
        self.tk, self.root, self.ended = tk, root, ended
        self.runtime_ends = None

    def follow(self, record):
        pid = (record or {}).get("pid")
        if self.runtime_ends is not None and self.runtime_ends[0] == pid:
            return
        self.forget()
        if not isinstance(pid, int) or not hasattr(os, "pidfd_open"):
            return
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return
        self.runtime_ends = (pid, fd)
        self.root.tk.createfilehandler(fd, self.tk.READABLE, lambda fd, mask: self._runtime_ended())

    def _runtime_ended(self):
        self.forget()
        self.ended()

    def forget(self):
        if self.runtime_ends is not None:
            self.root.tk.deletefilehandler(self.runtime_ends[1])
            os.close(self.runtime_ends[1])
            self.runtime_ends = None


class Stops:
    """SIGTERM and SIGINT, taken before Tk starts: a stop that comes while
    the window opens is kept and honoured (`seen`), and one that comes later
    closes the window through its inbox, whose pipe the signal's wake-up
    writes to, so that Tk wakes to run the handler."""

    def __init__(self):
        self.seen, self.windows = [], []
        self.previous = {s: signal.signal(s, self._stop) for s in (signal.SIGTERM, signal.SIGINT)}

    def _stop(self, signum, frame):
        self.seen.append(signum)
        for window in self.windows:
            window.inbox.post(window.close)

    def close_on_stop(self, window):
        self.windows.append(window)
        if window.inbox.write_fd is not None:
            signal.set_wakeup_fd(window.inbox.write_fd)

    def window_gone(self):
        signal.set_wakeup_fd(-1)
        self.windows.clear()  # a signal from now on has no window to close

    def restore(self):
        for s, handler in self.previous.items():
            signal.signal(s, handler)
