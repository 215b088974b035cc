"""When the runtime next asks its hub: one check at a random point of each
period, and a growing wait after each failure.

Periods are counted from the runtime's start. A check at a random point of
each period, rather than one period after the last, keeps machines that
started together (a lab, a fleet after a reboot or an outage) from asking
together: from the first period on, their checks are spread evenly over it.
After a failure a client waits the back-off, which doubles from a sixteenth
of the period up to four periods and is never shorter than the hub's
Retry-After, and then a random part of one period: clients turned away
together, or told the same date, come back spread over a period, so that a
hub's recovery is no spike. The first check that succeeds puts the client
back at a random point of the next period.

Pure: the caller gives the times (any clock in seconds) and the random
source, a function that returns floats in [0, 1), so that the fleet
benchmark runs this very code on a simulated clock.
"""

DEFAULT_PERIOD = 4 * 3600
FIRST_BACKOFF = 1 / 16  # of the period
MAX_BACKOFF = 4  # periods


def backoff(period, failures):
    """The wait after `failures` (from 1) failed checks in a row, before
    the random part of a period."""
    return period * min(MAX_BACKOFF, FIRST_BACKOFF * 2 ** min(failures - 1, 64))


class Schedule:
    """The hub checks of one runtime: `first()`, then `after(now, ...)` at
    each check's end; each returns the time the next check is due."""

    __slots__ = ("period", "random", "start", "failures")

    def __init__(self, period, now, random):
        self.period, self.random = period, random
        self.start = now  # the beginning of the period the next success is counted in
        self.failures = 0

    def first(self):
        return self.start + self.period * self.random()

    def after(self, now, failed=False, retry_after=None):
        """The next check's time after one that ended at `now`: failed or
        not, and the hub's Retry-After in seconds (None: it named none)."""
        if failed:
            self.failures += 1
            wait = max(backoff(self.period, self.failures), retry_after or 0)
            return now + wait + self.period * self.random()
        self.failures = 0
        # The period after the one this check fell in; a check that came
        # late, after failures, is that period's check.
        self.start += self.period * (max(0, (now - self.start) // self.period) + 1)
        return self.start + self.period * self.random()
