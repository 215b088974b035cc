"""An update's progress as values: each step is an Event with its phase,
the bytes done and the total where known, the version it concerns and its
line. Each face renders them: the command line prints the line (`lines`),
the window draws its bar from the numbers and shows the line beside it, so
rewording a line changes no bar. A plain text handed to a receiver is a
note, shown as it is.
"""

import time

from connector.core.record import Frozen

CHECKING = "checking"
DOWNLOADING = "downloading"
RESUMING = "resuming"
VERIFYING = "verifying"
INSTALLING = "installing"
UP_TO_DATE = "up to date"
INSTALLED = "installed"
FAILED = "failed"
HELD = "held back"
NOTE = "note"  # a warning or an explanation: no step of its own
RESULTS = (UP_TO_DATE, INSTALLED, FAILED, HELD)  # what the update came to: its last event but notes


class Event(Frozen):
    __slots__ = ("phase", "text", "done", "total", "version")
    _defaults = dict(done=None, total=None, version="")

    def __str__(self):
        return self.text


def event(step):
    """The Event of what a receiver was handed: a plain text is a note."""
    return step if isinstance(step, Event) else Event(NOTE, str(step))


def lines(write):
    """A receiver of events for the command line: write(text) for each step's line."""
    return lambda step: write(event(step).text)


def amount(done, total):
    if total >= 1000 * 1000:
        return f"{done / 1e6:.1f} of {total / 1e6:.1f} MB"
    return f"{done // 1000} of {total // 1000} kB"


class DownloadMeter:
    """Download events at a bounded rate: each tenth of a known length, and
    every few seconds while bytes arrive, so that a slow link shows it
    moves; once a second when the length is unknown."""

    EVERY_SECONDS = 2

    def __init__(self, progress, version="", clock=time.monotonic):
        self.progress, self.version, self.clock = progress, version, clock
        self.tenths = 0
        self.last, self.shown = clock(), 0

    def __call__(self, done, total):
        now = self.clock()
        if total:
            tenths = done * 10 // total
            if tenths > self.tenths or (done > self.shown and now - self.last >= self.EVERY_SECONDS):
                self.tenths, self.last, self.shown = max(tenths, self.tenths), now, done
                self.progress(Event(DOWNLOADING, f"downloading {done * 100 // total} % ({amount(done, total)})",
                                    done, total, self.version))
        elif now - self.last >= 1:
            self.last = now
            self.progress(Event(DOWNLOADING, f"downloading {done / 1e6:.1f} MB", done, None, self.version))
