"""Calls handed to the window's thread: by other threads (a probe, the
update) and by signals, through a pipe that Tk watches, so nothing polls;
and the one thread that does the work that may block the window."""

import collections
import os
import threading


class Inbox:
    """Calls handed to the window's thread by other threads and by signals:
    a pipe that Tk watches wakes it, so nothing polls. Where Tk watches no
    descriptors (Windows) the window looks ten times a second instead."""

    def __init__(self, tk, root):
        app = root.tk
        self._app = app
        self._calls = collections.deque()
        # No write after close: the descriptor may be another file's by then. Reentrant,
        # for a signal handler that posts while this thread holds it.
        self._lock = threading.RLock()
        self._closed = False
        self._read = self.write_fd = None
        if not hasattr(app, "createfilehandler"):
            self._look(root)
            return
        self._read, self.write_fd = os.pipe()
        for fd in (self._read, self.write_fd):
            os.set_blocking(fd, False)
        app.createfilehandler(self._read, tk.READABLE, self._run)

    def _look(self, root):
        if not self._closed:
            self._run(None, None)
            root.after(100, self._look, root)

    def post(self, function, *args):
        with self._lock:
            if self._closed:
                return
            self._calls.append((function, args))
            if self.write_fd is None:
                return
            try:
                os.write(self.write_fd, b"\0")
            except BlockingIOError:
                pass  # the pipe is full of wake-ups already

    def _run(self, fd, mask):
        try:
            while fd is not None and os.read(fd, 4096):
                pass
        except BlockingIOError:
            pass
        while self._calls:
            function, args = self._calls.popleft()
            function(*args)

    def close(self):
        with self._lock:
            self._closed = True
            if self._read is not None:
                self._app.deletefilehandler(self._read)
                os.close(self._read)
                os.close(self.write_fd)


class Worker:
    """One thread for the work that may block the window (a probe waits up
    to a second); each result goes back through the inbox."""

    def __init__(self, inbox):
        self._inbox = inbox
        self._jobs = self._thread = None

    def submit(self, work, done):
        if self._jobs is None:
            import queue
            self._jobs = queue.SimpleQueue()
            self._thread = threading.Thread(target=self._serve, args=(self._jobs,), daemon=True)
            self._thread.start()
        self._jobs.put((work, done))

    def _serve(self, jobs):
        while (job := jobs.get()) is not None:
            work, done = job
            try:
                result = work()
            except Exception as e:  # the window outlives a broken job
                result = e
            self._inbox.post(done, result)

    def close(self, seconds):
        """Ends the thread, waiting for a job under way up to `seconds`."""
        if self._jobs is not None:
            self._jobs.put(None)
            self._thread.join(seconds)
