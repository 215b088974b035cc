"""The desktop app: a small window with the version, the profile and whether
this user's runtime answers its probe, with an update on request. One window
per user session: a second start raises the first and ends.

The window sleeps until something happens: it probes when it is shown, when
it is brought forward, when the runtime's record changes and when the
runtime it reached ends; it re-reads a version or the installation's file
when the file system says that one changed (inotify on Linux). Work that may
block (a probe, the update) runs on other threads and hands its result back
through a pipe that Tk watches, as the signals do.
"""

import collections
import json
import os
import signal
import socket
import stat
import sys
import threading
import time

from connector.core import env_file, presence, versions
from connector.core import progress as steps
from connector.gui import controller
from connector.platform import TREE_NAME, detect_platform

TITLE = "Tollvane Connector"
GREEN, RED, GREY, AMBER = "#1a7f37", "#b42318", "#57606a", "#9a6700"
EXAMPLE_LISTEN = "127.0.0.1:47123"
VALUE_CHARS = 46  # the value column's width: long values are cut, the window keeps its size
MESSAGE_LINES = 7
STEP_LINES = 3
UNKNOWN = "not known until the settings are fixed"


start_hint = controller.start_hint


def restart_hint(tag):
    if tag == "linux":
        return "then restart it with: systemctl --user restart tollvane-connector"
    return "then start it again with: tollvane-connector run"


BLOCKED_HINT = "the runtime does not start until the settings below are fixed"


def who_fixes(path):
    """Who can change the installation's file, said as what to do."""
    if os.access(path, os.W_OK):
        return f"Fix it in {path}, then the window reads it again."
    return f"Only an administrator can change {path}: ask one to fix it; the window reads it again when it changes."


def check_line(found, now=None):
    """The Last check row's text of a last_check record (None: no check
    yet): when, and what came of it; a failure's reason is shown whole
    elsewhere."""
    if found is None:
        return "not yet"
    at, ok, result = found
    moment, current = time.localtime(at), time.localtime(now)
    today = (current.tm_year, current.tm_yday) == (moment.tm_year, moment.tm_yday)
    when = time.strftime("%H:%M:%S" if today else "%Y-%m-%d %H:%M", moment)
    return f"{when}, {result}" if ok else f"{when}, failed (the reason is below)"


def configuration_problem(path, values):
    """What is wrong with the listen address the file gives, in plain words
    with a valid value beside it; empty text when nothing is."""
    from connector.core import address
    listen = values.get("CONNECTOR_LISTEN", "")
    if not listen:
        return f"CONNECTOR_LISTEN is not set in {path}: set it to a loopback address, for example " \
               f"CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    try:
        address.parse_address(listen)
    except ValueError as e:
        return f"CONNECTOR_LISTEN={listen} in {path} is not a listen address ({e}): write host:port, " \
               f"for example CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    return ""


def read_settings(platform):
    """(values, problem): the file's text of every setting, and what is
    wrong with the file or a value in it."""
    from connector.core import config
    config.forget()  # the window lives all day: a file edited since is read afresh
    try:
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        return {}, f"{e}; the file holds KEY=VALUE lines and # comments, for example " \
                   f"CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    values = {key.name: settings.text(key.name, from_file=True) for key in config.KEYS}
    try:
        for key in config.KEYS:
            settings.get(key.name, from_file=True)
    except config.SettingError as e:
        return values, str(e)
    return values, configuration_problem(settings.path, values)


def describe_step(step):
    """(text, percent, final) of an update's step (a `core.progress.Event`,
    or a plain text: a note): percent, the bar's share of a bundle of known
    length, is None while the amount is unknown; final when the step is the
    update's result."""
    step = steps.event(step)
    if step.phase == steps.DOWNLOADING and step.done is not None and step.total:
        return step.text, min(step.done * 100 // step.total, 100), False
    return step.text, None, step.phase in steps.RESULTS


class _Inbox:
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


class _Worker:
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


class _Window:
    def __init__(self, tk, root, platform):
        from tkinter import font, ttk
        self.tk = tk
        self.root = root
        self.platform = platform
        self.settings, self.problem = read_settings(platform)
        self.own = versions.running_version()  # of the code this window runs, read before an update replaces it
        self.listen = self.settings.get("CONNECTOR_LISTEN", "")
        self.identity = None
        self.record = None
        self.probing = self.probe_again = False
        self.updating = False
        self.update_thread = None
        self.runtime_ends = None
        self.texts = {}
        self.closed = False
        self.inbox = _Inbox(tk, root)
        self.worker = _Worker(self.inbox)
        self.watches = None

        root.title(TITLE)
        root.protocol("WM_DELETE_WINDOW", self.close)
        for key in ("<Escape>", "<Control-q>", "<Control-Q>"):
            root.bind(key, lambda event: self.close())
        root.bind("<Map>", self._shown)
        root.bind("<FocusIn>", self._shown)
        icon = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
        try:
            self.icon = tk.PhotoImage(file=icon)
            root.iconphoto(True, self.icon)
        except tk.TclError:
            pass  # a window without an icon is still the window

        style = ttk.Style(root)
        bold = font.nametofont("TkDefaultFont").copy()
        bold.configure(size=12, weight="bold")
        self.bold = bold
        style.configure("Connected.TLabel", foreground=GREEN, font=bold)
        style.configure("Disconnected.TLabel", foreground=RED, font=bold)
        style.configure("Hint.TLabel", foreground=GREY)
        style.configure("Problem.TLabel", foreground=AMBER)
        line = font.nametofont("TkDefaultFont").metrics("linespace")
        width = font.nametofont("TkDefaultFont").measure("0") * (VALUE_CHARS + 12)

        frame = ttk.Frame(root, padding=(16, 12))
        frame.pack(fill="both", expand=True)
        frame.columnconfigure(1, weight=1)
        self.status = ttk.Label(frame, text="checking...", style="Disconnected.TLabel")
        self.status.grid(row=0, column=0, columnspan=2, sticky="w")
        self.hint = ttk.Label(frame, text="", style="Hint.TLabel")
        self.hint.grid(row=1, column=0, columnspan=2, sticky="w", pady=(2, 8))
        self.rows = {}
        for row, name in enumerate(("Version", "Profile", "Runtime", "Hub", "Last check"), start=2):
            ttk.Label(frame, text=name + ":").grid(row=row, column=0, sticky="w", padx=(0, 12))
            self.rows[name] = ttk.Label(frame, text="", width=VALUE_CHARS)
            self.rows[name].grid(row=row, column=1, sticky="w")
        self.version = self.rows["Version"]
        bar = ttk.Frame(frame)
        bar.grid(row=7, column=0, columnspan=2, sticky="we", pady=(12, 0))
        bar.columnconfigure(1, weight=1)
        self.update_button = ttk.Button(bar, text="Update now", command=self.start_update)
        self.update_button.grid(row=0, column=0, sticky="w", padx=(0, 12))
        self.progress = ttk.Progressbar(bar, mode="determinate", maximum=100)
        self.progress.grid(row=0, column=1, sticky="we")
        # Shown once a newer tree is installed than the one this window runs.
        self.reopen_button = ttk.Button(bar, text="Reopen", command=self.reopen)
        self.step = self._box(frame, 8, width, line * STEP_LINES, "Hint.TLabel")
        self.message = self._box(frame, 9, width, line * MESSAGE_LINES, "Problem.TLabel")

        self.hub = ("", "")
        self.reopening = False
        self.last_check = None
        self._read_versions()
        self._read_last_check(first=True)
        self._show()

    @staticmethod
    def _box(frame, row, width, height, style):
        """A label whose text comes and goes in a box of fixed size, so the window keeps its own."""
        from tkinter import ttk
        box = ttk.Frame(frame, width=width, height=height)
        box.grid(row=row, column=0, columnspan=2, sticky="we", pady=(4, 0))
        box.grid_propagate(False)
        label = ttk.Label(box, text="", wraplength=width, justify="left", style=style)
        label.grid(row=0, column=0, sticky="nw")
        return label

    # What the window shows changes only when its value does.

    def _set(self, widget, text, **options):
        if self.texts.get(widget) != (text, options):
            self.texts[widget] = (text, options)
            widget.configure(text=text, **options)

    def _read_last_check(self, first=False):
        """The last check of any process of this user; one that came to
        something new shows its result, a failure's reason whole, in the
        step's box (at the start only a failure: it is news)."""
        from connector.core import last_check
        found = last_check.read(self.platform)
        if found == self.last_check:
            return
        self.last_check = found
        if found is not None and not self.updating and not (first and found[1]) and not self._blocked():
            self._set(self.step, found[2], style="Hint.TLabel" if found[1] else "Problem.TLabel")

    def _blocked(self):
        """True when the installation's file cannot be read at all: nothing
        it would set can be shown, and no update can run."""
        return bool(self.problem) and not self.settings

    def _read_versions(self):
        user = versions.read_version(os.path.join(self.platform.loose_parent_text, TREE_NAME))
        boot = versions.read_version(os.path.join(self.platform.install_dir_text, TREE_NAME))
        # What the next start of any command runs: the shell adopts a newer bootstrap tree.
        self.installed = boot if versions.is_newer(boot, user) else user

    def _show(self):
        own = self.own
        installed = self.installed or own or "unknown"
        running = (self.identity or {}).get("version")
        version = installed if not running or running == installed else f"{installed} (the runtime runs {running})"
        self._set(self.version, version)
        connected = self.identity is not None
        blocked = self._blocked()
        state = "connected" if connected else "not connected"
        self._set(self.status, state.capitalize(), style="Connected.TLabel" if connected else "Disconnected.TLabel")
        if self.texts.get("title") != state:
            self.texts["title"] = state
            self.root.title(f"{TITLE} ({state})")
        if connected:
            where = self.record["address"]
            runtime = where if where == self.listen else f"{where} ({self.listen} is taken)"
        else:
            runtime = UNKNOWN if blocked else self.listen or "no listen address"
        self._set(self.rows["Runtime"], runtime)
        self._set(self.rows["Profile"], UNKNOWN if blocked else self.settings.get("CONNECTOR_PROFILE") or "default")
        hub, why = self.hub
        self._set(self.rows["Hub"], UNKNOWN if blocked else hub or why or "...")
        self._set(self.rows["Last check"], check_line(self.last_check))
        if not connected:
            self._set(self.hint, BLOCKED_HINT if self.problem else start_hint(self.platform.name))
        else:
            self._set(self.hint, restart_hint(self.platform.name) if self.problem else "")
        disabled = self.updating or blocked
        if self.texts.get("update disabled") != disabled:
            self.texts["update disabled"] = disabled
            self.update_button.state(["disabled"] if disabled else ["!disabled"])
        # The settings' error once, whole, with who can fix it; then a newer tree this window does not run.
        lines = [f"{self.problem}. {who_fixes(self.platform.env_path())}"] if self.problem else []
        newer = bool(self.installed and own and versions.is_newer(self.installed, own))
        if newer:
            lines.append(f"{self.installed} was installed; this window still runs {own}: reopen it to use "
                         f"{self.installed}")
        if self.texts.get("reopen", False) != newer:
            self.texts["reopen"] = newer
            if newer:
                self.reopen_button.grid(row=0, column=2, sticky="e", padx=(12, 0))
            else:
                self.reopen_button.grid_remove()
        self._set(self.message, "\n".join(lines))

    def _show_hub(self, found):
        self.hub = found if isinstance(found, tuple) else ("", str(found))
        self._show()

    # When to look again.

    # What a change in each group of places asks for: the user's directory
    # holds the runtime's record and the per-user tree; the installation its
    # file and the bootstrap tree (put in place anew, or its VERSION written).
    _ACTIONS = {"user": {"record", "trees", "check"}, "installation": {"trees", "file"}}

    def _places(self):
        """Directories, the names in them the window shows something of and
        the events that change those, by group: one notifier a group, so that
        an event wakes it once."""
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
        self.watches = {}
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
            self._changed(self._ACTIONS[group])

    def _changed(self, concerns):
        probe = "record" in concerns
        if "file" in concerns:
            values = read_settings(self.platform)
            if values != (self.settings, self.problem):
                self.settings, self.problem = values
                self.listen = self.settings.get("CONNECTOR_LISTEN", "")
                self.worker.submit(lambda: controller.hub_location(self.platform), self._show_hub)
                probe = True
        if "trees" in concerns:
            self._read_versions()
        if "check" in concerns:
            self._read_last_check()
        if probe:
            self.refresh()
        else:
            self._show()

    def _shown(self, event):
        if event.widget is not self.root:
            return
        if self.watches is None:
            # Once shown: the first frame pays for no watches. What changed
            # before they were set is read once more.
            self._watch_places()
            self._changed({"record", "trees", "file", "check"})
            # The updater, which says which hub, is for after the first frame too.
            self.worker.submit(lambda: controller.hub_location(self.platform), self._show_hub)
            return
        self.refresh()

    def refresh(self):
        """Probes this user's runtime on the worker; asked again meanwhile, it probes once more after."""
        if self.closed:
            return
        if self.probing:
            self.probe_again = True
            return
        self.probing = True
        listen, platform = self.listen, self.platform
        self.worker.submit(lambda: controller.probe_runtime(listen, platform), self._answered)

    def _answered(self, found):
        self.probing = False
        if self.closed:
            return
        if self.probe_again:
            self.probe_again = False
            self.refresh()
        self.record, self.identity = found if isinstance(found, tuple) else (None, None)
        self._follow_runtime()
        self._show()

    def _follow_runtime(self):
        """Wakes the window when the runtime it reached ends, however it ends."""
        pid = (self.record or {}).get("pid")
        if self.runtime_ends is not None and self.runtime_ends[0] == pid:
            return
        self._forget_runtime()
        if not isinstance(pid, int) or not hasattr(os, "pidfd_open"):
            return
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return
        self.runtime_ends = (pid, fd)
        self.root.tk.createfilehandler(fd, self.tk.READABLE, lambda fd, mask: self._runtime_ended())

    def _runtime_ended(self):
        self._forget_runtime()
        self.refresh()

    def _forget_runtime(self):
        if self.runtime_ends is not None:
            self.root.tk.deletefilehandler(self.runtime_ends[1])
            os.close(self.runtime_ends[1])
            self.runtime_ends = None

    # The update.

    def start_update(self):
        if self.updating:
            return
        self.updating = True
        self.texts["update disabled"] = True
        self.update_button.state(["disabled"])
        self.progress.configure(mode="indeterminate", value=0)
        self.progress.start(50)
        self._set(self.step, "checking...", style="Hint.TLabel")
        post, platform = self.inbox.post, self.platform

        def run():
            try:
                result = controller.Controller(platform).run_update(events=lambda step: post(self._step, step))
                ok = result is None or bool(result.ok)
            except Exception as e:  # the window outlives a broken update
                post(self._step, steps.Event(steps.FAILED, f"update failed: {e}"))
                ok = False
            post(self._finished, ok)
        self.update_thread = threading.Thread(target=run, daemon=True)
        self.update_thread.start()

    def _step(self, step):
        text, percent, final = describe_step(step)
        if percent is not None:
            if str(self.progress.cget("mode")) != "determinate":
                self.progress.stop()
                self.progress.configure(mode="determinate")
            self.progress.configure(value=percent)
        failed = steps.event(step).phase == steps.FAILED
        self._set(self.step, text, style="Problem.TLabel" if failed else "Hint.TLabel")

    def _finished(self, ok):
        self.updating = False
        self.progress.stop()
        self.progress.configure(mode="determinate", value=100 if ok else 0)
        self._read_versions()
        self._read_last_check()  # the update's own, written as it ended
        self._show()

    # The window's other ways in and out.

    def bring_forward(self):
        self.root.deiconify()
        self.root.lift()
        self.root.focus_force()
        self.refresh()

    def painted(self):
        """What the window shows, once it is on the screen: the texts, and
        the progress bar's mode and value."""
        # A round trip brings in the exposures the server has sent; Tk redraws
        # on them and on its idle queue; a second round trip sees the drawing
        # done by the server before the answer leaves.
        self.root.winfo_pointerxy()
        self.root.update()
        self.root.winfo_pointerxy()
        shown = {name.lower(): str(widget.cget("text")) for name, widget in self.rows.items()}
        shown.update(status=str(self.status.cget("text")), hint=str(self.hint.cget("text")),
                     message=str(self.message.cget("text")),
                     step=str(self.step.cget("text")), progress=str(self.progress.cget("mode")),
                     value=float(self.progress.cget("value")), updating=self.updating,
                     update_enabled=not self.update_button.instate(["disabled"]),
                     reopen=bool(self.reopen_button.winfo_ismapped()), own=self.own,
                     reopen_at=self._centre(self.reopen_button),
                     size=[self.root.winfo_width(), self.root.winfo_height()],
                     focused=self.root.focus_get() is not None, viewable=bool(self.root.winfo_viewable()),
                     button=self._centre(self.update_button))
        return shown

    def _centre(self, widget):
        """Where a click on `widget` lands, from the window's corner."""
        return [widget.winfo_rootx() - self.root.winfo_rootx() + widget.winfo_width() // 2,
                widget.winfo_rooty() - self.root.winfo_rooty() + widget.winfo_height() // 2]

    def close(self):
        self.closed = True
        self.root.quit()

    def reopen(self):
        """Closes the window to start it again on the newer tree."""
        self.reopening = True
        self.close()

    def shut_down(self):
        self.closed = True
        self._forget_runtime()
        # A thread still running as the process ends keeps what it holds;
        # a probe ends within its second.
        self.worker.close(controller.PROBE_SECONDS * 2)
        if not self.updating and self.update_thread is not None:  # one under way may take long: it is left
            self.update_thread.join(controller.PROBE_SECONDS)
        for notifier in (self.watches or {}).values():
            self.root.tk.deletefilehandler(notifier.fileno())
            notifier.close()
        self.inbox.close()


def _socket_path(platform):
    """Where this user's window of this display listens for a second start."""
    display = os.environ.get("WAYLAND_DISPLAY") or os.environ.get("DISPLAY", "")
    name = "".join(c if c.isalnum() or c in ".-_" else "_" for c in display) or "none"
    path = os.path.join(platform.loose_parent_text, f"app-{name}.sock")
    return path if len(os.fsencode(path)) < 100 else None


def ask_window(path, request, seconds=2):
    """The answer of the window listening at path to request (b"raise",
    b"state"), or None when none answers."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(seconds)
            s.connect(os.fspath(path))
            s.sendall(request + b"\n")
            answer = b""
            while len(answer) < 1 << 20 and (chunk := s.recv(64 * 1024)):
                answer += chunk
            return answer
    except OSError:
        return None


def _raise_running(path):
    """True when a window of this user's session took the request to come forward."""
    return ask_window(path, b"raise") == b"ok\n"


def _claim(platform):
    """The listening socket of this session's one window, or None where there
    can be none (no Unix sockets, a path too long). Raises FileExistsError
    when another window took the request to come forward."""
    path = _socket_path(platform) if hasattr(socket, "AF_UNIX") else None
    if path is None:
        return None
    for _ in range(2):
        if _raise_running(path):
            raise FileExistsError(path)
        try:
            os.makedirs(platform.loose_parent_text, exist_ok=True)
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)  # left by a window that ended without cleaning up
        except FileNotFoundError:
            pass
        except OSError:
            return None
        listener = socket.socket(socket.AF_UNIX)
        try:
            listener.bind(os.fspath(path))
            os.chmod(path, 0o600)
            listener.listen(4)
            listener.setblocking(False)
            return listener
        except OSError:
            listener.close()  # another window started at the same moment: ask it again
    return None


def _release(listener):
    path = listener.getsockname()
    listener.close()
    try:
        os.unlink(path)
    except OSError:
        pass


def _serve_request(listener, window):
    """A second start asks to raise the window; a test asks what it shows."""
    try:
        conn, _ = listener.accept()
    except OSError:
        return
    with conn:
        conn.settimeout(1)  # only this user can connect: a peer that stalls is a broken start
        try:
            request = conn.recv(16)
            if request.startswith(b"raise"):
                window.bring_forward()
                conn.sendall(b"ok\n")
            elif request.startswith(b"state"):
                conn.sendall(json.dumps(window.painted()).encode() + b"\n")
        except OSError:
            pass


def main():
    platform = detect_platform()
    try:
        listener = _claim(platform)
    except FileExistsError:
        return 0
    # Set before Tk starts: a stop that comes while the window opens is kept
    # and honoured, and every way out passes the socket's removal below.
    stopping, windows, reopening = [], [], []

    def stop(signum, frame):
        stopping.append(signum)
        for window in windows:
            window.inbox.post(window.close)
    previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        status = _open_window(platform, listener, stopping, windows, reopening)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        if listener is not None:
            _release(listener)
    if reopening and not stopping:
        # The same command again in this process, so that the shell loads the newer tree afresh.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        os.execv(sys.executable, sys.orig_argv or sys.argv)
    return status


def _open_window(platform, listener, stopping, windows, reopening):
    try:
        import tkinter as tk
    except ImportError as e:
        print(f"tollvane-connector: the desktop app needs Tk ({e})", file=sys.stderr)
        return 1
    # The window takes no text input: without a Compose file to parse, Tk's
    # input method opens at once.
    os.environ.setdefault("XCOMPOSEFILE", os.devnull)
    try:
        root = tk.Tk(className="tollvane-connector")
    except tk.TclError as e:
        print(f"tollvane-connector: cannot open the window: {e}", file=sys.stderr)
        return 1
    window = _Window(tk, root, platform)
    windows.append(window)
    # A signal writes to the inbox's pipe, which wakes Tk to run its handler.
    if window.inbox.write_fd is not None:
        signal.set_wakeup_fd(window.inbox.write_fd)
    try:
        if listener is not None:
            root.tk.createfilehandler(listener.fileno(), tk.READABLE,
                                      lambda fd, mask: _serve_request(listener, window))
        if not stopping:
            root.mainloop()
    finally:
        signal.set_wakeup_fd(-1)
        windows.clear()  # a signal from now on has no window to close
        if listener is not None:
            root.tk.deletefilehandler(listener.fileno())
        window.shut_down()
        root.destroy()
    if window.reopening:
        reopening.append(True)
    return 0
