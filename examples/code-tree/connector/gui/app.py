"""The desktop app: a small window with the version, the profile and whether
the runtime answers its probe, refreshed every few seconds."""

import signal
import sys
import threading

from connector.core import env_file, updater
from connector.gui import controller
from connector.platform import detect_platform

TITLE = "Tollvane Connector"
REFRESH_MS = 2000


class _Window:
    def __init__(self, tk, root, listen, profile):
        self.root = root
        self.listen = listen
        self.state = None
        self.answer = None
        root.title(TITLE)
        root.minsize(320, 0)
        frame = tk.Frame(root, padx=16, pady=12)
        frame.pack(fill="both", expand=True)
        rows = [("Version", updater.running_version() or "unknown"),
                ("Profile", profile or "default"),
                ("Runtime", listen or "no listen address")]
        for row, (label, value) in enumerate(rows):
            tk.Label(frame, text=label + ":", anchor="w").grid(row=row, column=0, sticky="w", padx=(0, 12))
            tk.Label(frame, text=value, anchor="w").grid(row=row, column=1, sticky="w")
        self.status = tk.Label(frame, text="checking...", anchor="w", font=("TkDefaultFont", 12, "bold"))
        self.status.grid(row=len(rows), column=0, columnspan=2, sticky="w", pady=(10, 0))

    def refresh(self):
        # The probe may take a second; the window must not freeze meanwhile.
        def probe():
            self.answer = bool(controller._probe_cdp(self.listen))
        worker = threading.Thread(target=probe, daemon=True)
        worker.start()
        self._wait(worker)

    def _wait(self, worker):
        if worker.is_alive():
            self.root.after(50, self._wait, worker)
            return
        state = "connected" if self.answer else "not connected"
        if state != self.state:
            self.state = state
            self.status.configure(text=state.capitalize(), fg="#1a7f37" if self.answer else "#b42318")
            self.root.title(f"{TITLE} ({state})")
        self.root.after(REFRESH_MS, self.refresh)


def main():
    try:
        import tkinter as tk
    except ImportError as e:
        print(f"tollvane-connector: the desktop app needs Tk ({e})", file=sys.stderr)
        return 1
    platform = detect_platform()
    try:
        settings = env_file.read_env(platform.env_path())
    except env_file.EnvFileError as e:
        print(f"tollvane-connector: {e}", file=sys.stderr)
        return 1
    try:
        root = tk.Tk(className="tollvane-connector")
    except tk.TclError as e:
        print(f"tollvane-connector: cannot open the window: {e}", file=sys.stderr)
        return 1
    window = _Window(tk, root, env_file.setting(settings, "CONNECTOR_LISTEN"),
                     env_file.setting(settings, "CONNECTOR_PROFILE"))
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda signum, frame: root.quit())
    root.after(0, window.refresh)
    root.mainloop()
    root.destroy()
    return 0
