"""The window's widgets (themed Tk) and how they show the model and an
update's steps. A text changes only when its value does, and messages come
and go in boxes of a fixed size, so that the window keeps its own."""

import os
import time

from connector.core import progress as steps
from connector.gui import controller

TITLE = "Tollvane Connector"
GREEN, RED, GREY, AMBER = "#1a7f37", "#b42318", "#57606a", "#9a6700"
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
# The rows, in order: each a name here and its text in texts_of.
ROWS = ("Version", "Profile", "Runtime", "Hub", "Last check")


def who_fixes(path):
    """Who can change the installation's file, said as what to do."""
    if os.access(path, os.W_OK):
        return f"Fix it in {path}, then the window reads it again."
    return f"Only an administrator can change {path}: ask one to fix it; the window reads it again when it changes."


def check_line(found, now=None):
    """The Last check row's text of a last_check record (None: no check
    yet): when, and what came of it; a failure's reason, and the control
    that held a release back, are shown whole elsewhere."""
    if found is None:
        return "not yet"
    at, ok, result, held = found
    moment, current = time.localtime(at), time.localtime(now)
    today = (current.tm_year, current.tm_yday) == (moment.tm_year, moment.tm_yday)
    when = time.strftime("%H:%M:%S" if today else "%Y-%m-%d %H:%M", moment)
    if held:
        return f"{when}, held back (the reason is below)"
    return f"{when}, {result}" if ok else f"{when}, failed (the reason is below)"


def describe_step(step):
    """(text, percent, final) of an update's step (a `core.progress.Event`,
    or a plain text: a note): percent, the bar's share of a bundle of known
    length, is None while the amount is unknown; final when the step is the
    update's result."""
    step = steps.event(step)
    if step.phase == steps.DOWNLOADING and step.done is not None and step.total:
        return step.text, min(step.done * 100 // step.total, 100), False
    return step.text, None, step.phase in steps.RESULTS


def texts_of(model):
    """The text of each row, the hint and the message for what the model holds."""
    own = model.own
    installed = model.installed or own or "unknown"
    running = (model.identity or {}).get("version")
    shown = {"Version": installed if not running or running == installed else
             f"{installed} (the runtime runs {running})"}
    connected = model.identity is not None
    blocked = model.blocked()
    if connected:
        where = model.record["address"]
        shown["Runtime"] = where if where == model.listen else f"{where} ({model.listen} is taken)"
    else:
        shown["Runtime"] = UNKNOWN if blocked else model.listen or "no listen address"
    shown["Profile"] = UNKNOWN if blocked else model.settings.get("CONNECTOR_PROFILE") or "default"
    hub, why = model.hub
    shown["Hub"] = UNKNOWN if blocked else hub or why or "..."
    shown["Last check"] = check_line(model.last_check)
    platform = model.platform
    if not connected:
        shown["hint"] = BLOCKED_HINT if model.problem else start_hint(platform.name)
    else:
        shown["hint"] = restart_hint(platform.name) if model.problem else ""
    # The settings' error once, whole, with who can fix it; then a newer tree this window does not run.
    lines = [f"{model.problem}. {who_fixes(platform.env_path())}"] if model.problem else []
    if model.newer_installed():
        lines.append(f"{model.installed} was installed; this window still runs {own}: reopen it to use "
                     f"{model.installed}")
    shown["message"] = "\n".join(lines)
    return shown


class View:
    """The window's widgets, and how a model's texts and an update's steps
    are drawn in them: one class, since each widget is made and drawn in
    one place, which makes it a little longer than the others."""

    def __init__(self, tk, root, close, shown, update, reopen):
        from tkinter import font, ttk
        self.root = root
        self.texts = {}
        root.title(TITLE)
        root.protocol("WM_DELETE_WINDOW", close)
        for key in ("<Escape>", "<Control-q>", "<Control-Q>"):
            root.bind(key, lambda event: close())
        root.bind("<Map>", shown)
        root.bind("<FocusIn>", shown)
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
        for row, name in enumerate(ROWS, start=2):
            ttk.Label(frame, text=name + ":").grid(row=row, column=0, sticky="w", padx=(0, 12))
            self.rows[name] = ttk.Label(frame, text="", width=VALUE_CHARS)
            self.rows[name].grid(row=row, column=1, sticky="w")
        bar = ttk.Frame(frame)
        below = 2 + len(ROWS)
        bar.grid(row=below, column=0, columnspan=2, sticky="we", pady=(12, 0))
        bar.columnconfigure(1, weight=1)
        self.update_button = ttk.Button(bar, text="Update now", command=update)
        self.update_button.grid(row=0, column=0, sticky="w", padx=(0, 12))
        self.progress = ttk.Progressbar(bar, mode="determinate", maximum=100)
        self.progress.grid(row=0, column=1, sticky="we")
        # Shown once a newer tree is installed than the one this window runs.
        self.reopen_button = ttk.Button(bar, text="Reopen", command=reopen)
        self.step = self._box(frame, below + 1, width, line * STEP_LINES, "Hint.TLabel")
        self.message = self._box(frame, below + 2, width, line * MESSAGE_LINES, "Problem.TLabel")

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

    def show_step(self, text, failed=False):
        self._set(self.step, text, style="Problem.TLabel" if failed else "Hint.TLabel")

    def show(self, model, updating):
        shown = texts_of(model)
        connected = model.identity is not None
        state = "connected" if connected else "not connected"
        self._set(self.status, state.capitalize(), style="Connected.TLabel" if connected else "Disconnected.TLabel")
        if self.texts.get("title") != state:
            self.texts["title"] = state
            self.root.title(f"{TITLE} ({state})")
        for name, widget in self.rows.items():
            self._set(widget, shown[name])
        self._set(self.hint, shown["hint"])
        disabled = updating or model.blocked()
        if self.texts.get("update disabled") != disabled:
            self.texts["update disabled"] = disabled
            self.update_button.state(["disabled"] if disabled else ["!disabled"])
        newer = model.newer_installed()
        if self.texts.get("reopen", False) != newer:
            self.texts["reopen"] = newer
            if newer:
                self.reopen_button.grid(row=0, column=2, sticky="e", padx=(12, 0))
            else:
                self.reopen_button.grid_remove()
        self._set(self.message, shown["message"])

    # An update: the bar moves to and fro until a share of the bundle is known.

    def update_started(self):
        self.texts["update disabled"] = True
        self.update_button.state(["disabled"])
        self.progress.configure(mode="indeterminate", value=0)
        self.progress.start(50)
        self.show_step("checking...")

    def update_step(self, step):
        text, percent, final = describe_step(step)
        if percent is not None:
            if str(self.progress.cget("mode")) != "determinate":
                self.progress.stop()
                self.progress.configure(mode="determinate")
            self.progress.configure(value=percent)
        self.show_step(text, failed=steps.event(step).phase == steps.FAILED)

    def update_finished(self, ok):
        self.progress.stop()
        self.progress.configure(mode="determinate", value=100 if ok else 0)

    def bring_forward(self):
        self.root.deiconify()
        self.root.lift()
        self.root.focus_force()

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
                     value=float(self.progress.cget("value")),
                     update_enabled=not self.update_button.instate(["disabled"]),
                     reopen=bool(self.reopen_button.winfo_ismapped()),
                     reopen_at=self._centre(self.reopen_button),
                     size=[self.root.winfo_width(), self.root.winfo_height()],
                     focused=self.root.focus_get() is not None, viewable=bool(self.root.winfo_viewable()),
                     button=self._centre(self.update_button))
        return shown

    def _centre(self, widget):
        """Where a click on `widget` lands, from the window's corner."""
        return [widget.winfo_rootx() - self.root.winfo_rootx() + widget.winfo_width() // 2,
                widget.winfo_rooty() - self.root.winfo_rooty() + widget.winfo_height() // 2]
