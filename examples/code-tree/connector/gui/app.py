"""The desktop app: a small window with the version, the profile and whether
this user's runtime answers its probe, refreshed every few seconds, with an
update on request. One window per user session: a second start raises the
first and ends."""

import os
import queue
import signal
import socket
import stat
import sys
import threading

from connector.core import config, env_file, versions
from connector.gui import controller
from connector.platform import detect_platform

TITLE = "Tollvane Connector"
REFRESH_MS = 2000
GREEN, RED, GREY = "#1a7f37", "#b42318", "#57606a"


def start_hint(tag):
    if tag == "linux":
        return "start it with: systemctl --user start tollvane-connector"
    return "start it with: tollvane-connector run"


class _Window:
    def __init__(self, tk, root, platform, listen, profile):
        self.tk = tk
        self.root = root
        self.platform = platform
        self.listen = listen
        self.state = None
        self.identity = None
        self.updating = False
        self.lines = []
        self.messages = queue.Queue()
        root.title(TITLE)
        root.minsize(360, 0)
        icon = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
        try:
            self.icon = tk.PhotoImage(file=icon)
            root.iconphoto(True, self.icon)
        except tk.TclError:
            pass  # a window without an icon is still the window
        frame = tk.Frame(root, padx=16, pady=12)
        frame.pack(fill="both", expand=True)
        frame.columnconfigure(1, weight=1)
        self.version = tk.Label(frame, anchor="w")
        rows = [("Version", self.version),
                ("Profile", tk.Label(frame, text=profile or "default", anchor="w")),
                ("Runtime", tk.Label(frame, text=listen or "no listen address", anchor="w"))]
        for row, (label, value) in enumerate(rows):
            tk.Label(frame, text=label + ":", anchor="w").grid(row=row, column=0, sticky="w", padx=(0, 12))
            value.grid(row=row, column=1, sticky="w")
        self.status = tk.Label(frame, text="checking...", anchor="w", font=("TkDefaultFont", 12, "bold"))
        self.status.grid(row=3, column=0, columnspan=2, sticky="w", pady=(10, 0))
        self.hint = tk.Label(frame, text=start_hint(platform.name), anchor="w", fg=GREY)
        self.hint.grid(row=4, column=0, columnspan=2, sticky="w")
        self.hint.grid_remove()
        self.update_button = tk.Button(frame, text="Update now", command=self.start_update)
        self.update_button.grid(row=5, column=0, sticky="w", pady=(10, 0))
        self.progress = tk.Label(frame, text="", anchor="w", fg=GREY, wraplength=320, justify="left")
        self.progress.grid(row=6, column=0, columnspan=2, sticky="w")
        self.show_version()

    def show_version(self):
        """The installed tree's version, and the runtime's beside it when another one answers."""
        installed = versions.read_version(self.platform.pkg_dir) or versions.running_version() or "unknown"
        running = (self.identity or {}).get("version")
        text = installed if not running or running == installed else f"{installed} (the runtime runs {running})"
        self.version.configure(text=text)

    def refresh(self):
        # The probe may take a second; the window must not freeze meanwhile.
        answer = []
        worker = threading.Thread(target=lambda: answer.append(controller.probe_identity(self.listen, self.platform)),
                                  daemon=True)
        worker.start()
        self._wait(worker, answer)

    def _wait(self, worker, answer):
        if worker.is_alive():
            self.root.after(50, self._wait, worker, answer)
            return
        self.identity = answer[0] if answer else None
        state = "connected" if self.identity else "not connected"
        if state != self.state:
            self.state = state
            self.status.configure(text=state.capitalize(), fg=GREEN if self.identity else RED)
            self.root.title(f"{TITLE} ({state})")
            if self.identity:
                self.hint.grid_remove()
            else:
                self.hint.grid()
        self.show_version()
        self.root.after(REFRESH_MS, self.refresh)

    def start_update(self):
        if self.updating:
            return
        self.updating = True
        self.update_button.configure(state="disabled")
        self.lines = []
        self.progress.configure(text="checking...")

        def run():
            try:
                controller.Controller(self.platform).run_update(progress=self.messages.put)
            except Exception as e:  # the window outlives a broken update
                self.messages.put(f"update failed: {e}")
            finally:
                self.messages.put(None)
        threading.Thread(target=run, daemon=True).start()
        self.root.after(50, self._show_progress)

    def _show_progress(self):
        while True:
            try:
                message = self.messages.get_nowait()
            except queue.Empty:
                self.root.after(50, self._show_progress)
                return
            if message is None:
                self.updating = False
                self.update_button.configure(state="normal")
                self.show_version()
                return
            # The last few lines: what is happening, and what came just before.
            self.lines = (self.lines + [str(message)])[-4:]
            self.progress.configure(text="\n".join(self.lines))

    def bring_forward(self):
        self.root.deiconify()
        self.root.lift()
        self.root.focus_force()


def _socket_path(platform):
    """Where this user's window of this display listens for a second start."""
    display = os.environ.get("WAYLAND_DISPLAY") or os.environ.get("DISPLAY", "")
    name = "".join(c if c.isalnum() or c in ".-_" else "_" for c in display) or "none"
    path = os.path.join(platform.loose_parent_text, f"app-{name}.sock")
    return path if len(os.fsencode(path)) < 100 else None


def _raise_running(path):
    """True when a window of this user's session took the request to come forward."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(os.fspath(path))
            s.sendall(b"raise\n")
            return s.recv(16) == b"ok\n"
    except OSError:
        return False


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


def _serve_requests(root, listener, window):
    try:
        conn, _ = listener.accept()
    except (BlockingIOError, InterruptedError):
        conn = None
    except OSError:
        return
    if conn is not None:
        with conn:
            conn.settimeout(1)
            try:
                if conn.recv(16).startswith(b"raise"):
                    window.bring_forward()
                    conn.sendall(b"ok\n")
            except OSError:
                pass
    root.after(200, _serve_requests, root, listener, window)


def main():
    platform = detect_platform()
    try:
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        print(f"tollvane-connector: {e}", file=sys.stderr)
        return 1
    try:
        listener = _claim(platform)
    except FileExistsError:
        return 0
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
    # The installation's values, as `status` and `run` take them.
    window = _Window(tk, root, platform, settings.get("CONNECTOR_LISTEN"), settings.get("CONNECTOR_PROFILE"))
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda signum, frame: root.quit())
    root.after(0, window.refresh)
    try:
        if listener is not None:
            root.after(200, _serve_requests, root, listener, window)
        root.mainloop()
        root.destroy()
    finally:
        if listener is not None:
            path = listener.getsockname()
            listener.close()
            try:
                os.unlink(path)
            except OSError:
                pass
    return 0
