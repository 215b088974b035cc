"""The desktop app: a small window with the version, the profile and whether
this user's runtime answers its probe, with an update on request. One window
per user session: a second start raises the first and ends.

The window sleeps until something happens: it probes when it is shown, when
it is brought forward, when the runtime's record changes and when the
runtime it reached ends; it re-reads a version or the installation's file
when the file system says that one changed (inotify on Linux). Work that may
block (a probe, the update) runs on other threads and hands its result back
through a pipe that Tk watches, as the signals do.

Its rooms: `model` (what it shows), `view` (the widgets), `inbox` (work
handed back), `watches` (when to look again, signals) and `instance` (the
single-instance socket); `_Window` puts them together.
"""

import os
import sys
import threading

from connector.core import presence, progress as steps
from connector.gui import controller, inbox, instance, model, view, watches
from connector.platform import detect_platform


class _Window:
    """What the window does when: each thing that happens to it (a probe's
    answer, a file changed, a step of an update, a key) is one short method
    here, beside the others, so that the order they may come in reads in one
    place; what it shows is the model's and the view's."""

    def __init__(self, tk, root, platform):
        self.tk = tk
        self.root = root
        self.platform = platform
        self.model = model.Model(platform)
        self.probing = self.probe_again = False
        self.updating = False
        self.update_thread = None
        self.closed = False
        self.inbox = inbox.Inbox(tk, root)
        self.worker = inbox.Worker(self.inbox)
        self.watches = None
        self.runtime = watches.RuntimeEnd(tk, root, self.refresh)
        self.view = view.View(tk, root, close=self.close, shown=self._shown, update=self.start_update,
                              reopen=self.reopen)
        self.reopening = False
        self._read_last_check(first=True)
        self._show()

    def _show(self):
        self.view.show(self.model, self.updating)

    def _read_last_check(self, first=False):
        """The last check of any process of this user; one that came to
        something new shows its result, a failure's reason or the control
        that held a release back whole, in the step's box (at the start
        only those: they are news)."""
        if not self.model.read_last_check():
            return
        found = self.model.last_check
        if found is None or self.updating or self.model.blocked():
            return
        _, ok, result, held = found
        if not (first and ok and not held):
            self.view.show_step(result, failed=not ok)

    def _show_hub(self, found):
        self.model.found_hub(found)
        self._show()

    # When to look again.

    def _changed(self, concerns):
        probe = "record" in concerns
        if "file" in concerns and self.model.read_file():
            self.worker.submit(lambda: controller.hub_location(self.platform), self._show_hub)
            probe = True
        if "trees" in concerns:
            self.model.read_versions()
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
            self.watches = watches.Places(self.tk, self.root, self.platform, self._changed)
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
        listen, platform = self.model.listen, self.platform
        self.worker.submit(lambda: presence.probe_runtime(listen, platform), self._answered)

    def _answered(self, found):
        self.probing = False
        if self.closed:
            return
        if self.probe_again:
            self.probe_again = False
            self.refresh()
        self.model.answered(found)
        self.runtime.follow(self.model.record)
        self._show()

    # The update.

    def start_update(self):
        if self.updating:
            return
        self.updating = True
        self.view.update_started()
        post, platform = self.inbox.post, self.platform

        def shown(step):
            post(self.view.update_step, step)

        def run():
            try:
                result = controller.Controller(platform).run_update(events=shown)
                ok = result is None or bool(result.ok)
            except Exception as e:  # the window outlives a broken update
                post(self.view.update_step, steps.Event(steps.FAILED, f"update failed: {e}"))
                ok = False
            post(self._finished, ok)
        self.update_thread = threading.Thread(target=run, daemon=True)
        self.update_thread.start()

    def _finished(self, ok):
        self.updating = False
        self.view.update_finished(ok)
        self.model.read_versions()
        self._read_last_check()  # the update's own, written as it ended
        self._show()

    # The window's other ways in and out.

    def bring_forward(self):
        self.view.bring_forward()
        self.refresh()

    def painted(self):
        """What the window shows, once it is on the screen, and what it is at."""
        shown = self.view.painted()
        shown.update(updating=self.updating, own=self.model.own)
        return shown

    def close(self):
        self.closed = True
        self.root.quit()

    def reopen(self):
        """Closes the window to start it again on the newer tree."""
        self.reopening = True
        self.close()

    def shut_down(self):
        self.closed = True
        self.runtime.forget()
        # A thread still running as the process ends keeps what it holds;
        # a probe ends within its second.
        self.worker.close(presence.PROBE_SECONDS * 2)
        if not self.updating and self.update_thread is not None:  # one under way may take long: it is left
            self.update_thread.join(presence.PROBE_SECONDS)
        if self.watches is not None:
            self.watches.close()
        self.inbox.close()


def main():
    platform = detect_platform()
    try:
        listener = instance.claim(platform)
    except FileExistsError:
        return 0
    # Set before Tk starts: a stop that comes while the window opens is kept
    # and honoured, and every way out passes the socket's removal below.
    stops, reopening = watches.Stops(), []
    try:
        status = _open_window(platform, listener, stops, reopening)
    finally:
        stops.restore()
        if listener is not None:
            instance.release(listener)
    if reopening and not stops.seen:
        # The same command again in this process, so that the shell loads the newer tree afresh.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        os.execv(sys.executable, sys.orig_argv or sys.argv)
    return status


def _open_window(platform, listener, stops, reopening):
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
    # A signal writes to the inbox's pipe, which wakes Tk to run its handler.
    stops.close_on_stop(window)
    try:
        if listener is not None:
            root.tk.createfilehandler(listener.fileno(), tk.READABLE,
                                      lambda fd, mask: instance.serve_request(listener, window))
        if not stops.seen:
            root.mainloop()
    finally:
        stops.window_gone()
        if listener is not None:
            root.tk.deletefilehandler(listener.fileno())
        window.shut_down()
        root.destroy()
    if window.reopening:
        reopening.append(True)
    return 0
