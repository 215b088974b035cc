"""The administrator's controls on updates, from the installation's file: a
hold on the runtime's own updates (until a day, or for good), a pin to the
releases that begin with a version, and a window of local time outside
which the runtime's own checks do not install.

A decision from values alone: the parsers of the three settings, and which
control holds an offered release back, at a moment the caller gives.
"""

from connector.core import files
from connector.core.record import Frozen

HOLD = "CONNECTOR_UPDATE_HOLD"
PIN = "CONNECTOR_UPDATE_PIN"
WINDOW = "CONNECTOR_UPDATE_WINDOW"
FOREVER = "forever"


# The table of settings is read at every start: no `re` or `datetime` for
# three short forms.
def _digits(text, fewest, most):
    return text.isascii() and text.isdigit() and fewest <= len(text) <= most


def parse_hold(text):
    """A datetime.date, or FOREVER."""
    text = text.strip()
    if text.lower() == FOREVER:
        return FOREVER
    year, month, day = (text.split("-") + ["", ""])[:3]
    if text.count("-") == 2 and _digits(year, 4, 4) and _digits(month, 2, 2) and _digits(day, 2, 2):
        import datetime
        try:
            return datetime.date(int(year), int(month), int(day))
        except ValueError:
            pass
    raise ValueError("must be a day, YYYY-MM-DD, or forever")


def parse_pin(text):
    """The version prefix, as written: whole numbers between dots."""
    text = text.strip()
    pieces = text.split(".")
    if len(pieces) > 10 or not all(_digits(piece, 1, 20) for piece in pieces):
        raise ValueError("must be a version of whole numbers between dots, such as 1.4 (which takes 1.4.x only)")
    return text


class Window(Frozen):
    """A span of local time in minutes since midnight; one whose end comes
    before its start goes past midnight."""
    __slots__ = ("start", "end")

    def holds(self, minute):
        if self.start < self.end:
            return self.start <= minute < self.end
        return minute >= self.start or minute < self.end


def _clock(minute):
    return f"{minute // 60:02d}:{minute % 60:02d}"


def _minute(text):
    """Minutes since midnight of H:MM or HH:MM; None for anything else."""
    hours, colon, minutes = text.partition(":")
    if colon and _digits(hours, 1, 2) and _digits(minutes, 2, 2) and int(hours) < 24 and int(minutes) < 60:
        return int(hours) * 60 + int(minutes)
    return None


def parse_window(text):
    start, dash, end = text.strip().partition("-")
    start, end = _minute(start), _minute(end)
    if dash and start is not None and end is not None and start != end:
        return Window(start, end)
    raise ValueError("must be two different times of day, HH:MM-HH:MM, such as 02:00-05:00")


class Controls(Frozen):
    """The three settings' values (None, empty text, None: unset) and the
    file that sets them, which every line names."""
    __slots__ = ("hold", "pin", "window", "where")
    _defaults = dict(hold=None, pin="", window=None, where="")


def pinned(version, pin):
    """True when `version` is `pin` or one of its releases: 1.4 takes 1.4
    and 1.4.7, never 1.40 or 1.5."""
    return not pin or version == pin or version.startswith(pin + ".")


def _on_hold(hold, now):
    return hold == FOREVER or (hold is not None and now.date() < hold)


def _hold_text(hold):
    return "for good" if hold == FOREVER else f"until {hold.isoformat()}"


def held_back(version, controls, automatic, now):
    """The line of the control that holds the offered `version` back, or
    None. `automatic`: the runtime's own check, which the hold and the
    window bind too; `now`: local time, a naive datetime.datetime."""
    shown = files.cut(version)
    if not pinned(version, controls.pin):
        return f"{shown} is held back: updates are pinned to {controls.pin}.x ({PIN} in {controls.where})"
    if not automatic:
        return None
    if _on_hold(controls.hold, now):
        return f"{shown} is held back: updates are on hold {_hold_text(controls.hold)} ({HOLD} in {controls.where})"
    if controls.window is not None and not controls.window.holds(now.hour * 60 + now.minute):
        window = controls.window
        return (f"{shown} is held back: the runtime installs updates only from {_clock(window.start)} to "
                f"{_clock(window.end)} local time ({WINDOW} in {controls.where})")
    return None


def passed_hold(controls, now):
    """What an update by hand says of a hold it goes past; None without one."""
    if not _on_hold(controls.hold, now):
        return None
    return (f"updates are on hold {_hold_text(controls.hold)} ({HOLD} in {controls.where}); "
            f"this update, asked for by hand, installs all the same")
