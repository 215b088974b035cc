"""The hub's load from a fleet: 10,000 runtimes started within the same
minute, each running the tree's own check schedule (`core.schedule`) on a
simulated clock with its own seeded random source, over one day.

    /usr/bin/python3.11 bench/fleet.py [CLIENTS]

Counts the hub's requests in one-minute buckets (a second holds too few of
them to be more than noise) and prints, for each case, requests per second
on average after the first period, and the busiest minute against that mean:
in the first period, after it, after the outage, and during the outage.
Cases: no outage; a one-hour outage in the middle of the day in which every
check fails, with no Retry-After (a hub that does not answer, or answers
without one), with "Retry-After: 1800" on each 503, and with a Retry-After
date of the outage's end, the same date for every client. Every request
counts, the failed ones too: a hub that answers 503 still pays for each.
The baseline, run the same way: a check one period after the last, counted
from each start, failed or not. The event heap holds one entry per client,
so a day of 10,000 clients takes seconds. Goal: the busiest minute at most
2x the mean, after the first period and after the outage.
"""

import heapq
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "code-tree"))
from connector.core.schedule import DEFAULT_PERIOD, Schedule  # noqa: E402  (the tree's own code)

DAY = 86400
MINUTE = 60
OUTAGE = (12 * 3600, 13 * 3600)


class FixedPeriod:
    """The baseline: every check one period after the last."""

    def __init__(self, period, now, random):
        self.period, self.now = period, now

    def first(self):
        return self.now + self.period

    def after(self, now, failed=False, retry_after=None):
        return now + self.period


def run(clients, period, retry_after=None, outage=None, kind=Schedule):
    """Requests in each minute of the day; retry_after: a function of the
    failure's time giving the Retry-After in seconds, or None."""
    buckets = [0] * (DAY // MINUTE)
    due, schedules = [], []
    for n in range(clients):
        rand = random.Random(n)
        start = MINUTE * rand.random()  # all started within the same minute
        schedule = kind(period, start, rand.random)
        schedules.append(schedule)
        due.append((schedule.first(), n))
    heapq.heapify(due)
    while due[0][0] < DAY:
        now, n = due[0]
        buckets[int(now) // MINUTE] += 1
        failed = outage is not None and outage[0] <= now < outage[1]
        later = schedules[n].after(now, failed, retry_after(now) if failed and retry_after else None)
        heapq.heapreplace(due, (later, n))
    return buckets


def figures(buckets, period, outage):
    after_first = buckets[period // MINUTE:]
    mean = sum(after_first) / len(after_first)
    row = {"mean": mean, "peak": max(after_first) / mean, "first": max(buckets[:period // MINUTE]) / mean}
    if outage:
        row["during"] = max(buckets[outage[0] // MINUTE:outage[1] // MINUTE]) / mean
        row["after"] = max(buckets[outage[1] // MINUTE:]) / mean
    return row


def main():
    clients = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    period = DEFAULT_PERIOD
    cases = [("no outage", None, None, Schedule),
             ("1 h outage, no Retry-After", None, OUTAGE, Schedule),
             ("1 h outage, 503 Retry-After: 1800", lambda now: 1800, OUTAGE, Schedule),
             ("1 h outage, 503 Retry-After: its end (a date)", lambda now: OUTAGE[1] - now, OUTAGE, Schedule),
             ("baseline: a fixed period from the start, no outage", None, None, FixedPeriod)]
    print(f"{clients} clients started within one minute, period {period / 3600:g} h, one-minute buckets; "
          f"outage {OUTAGE[0] / 3600:g}:00-{OUTAGE[1] / 3600:g}:00")
    print("| case | requests/s, mean after the first period | busiest minute / that mean: in the first period, "
          "after it, after the outage, during the outage |")
    print("|---|---|---|")
    worst = 0
    for name, retry_after, outage, kind in cases:
        row = figures(run(clients, period, retry_after, outage, kind), period, outage)
        shown = [f"{row['first']:.2f}x", f"{row['peak']:.2f}x"]
        if kind is Schedule:
            worst = max(worst, row["peak"], row.get("after", 0))
        if outage:
            shown += [f"{row['after']:.2f}x", f"{row['during']:.2f}x"]
        else:
            shown += ["-", "-"]
        print(f"| {name} | {row['mean'] / MINUTE:.3f} | {', '.join(shown)} |")
    print(f"goal: at most 2x after the first period and after the outage: {'met' if worst <= 2 else 'NOT met'}")
    return 0 if worst <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
