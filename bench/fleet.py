"""The hub's load from a fleet: 10,000 runtimes started within the same
minute, each running the tree's own check schedule (`core.schedule`) on a
simulated clock with its own seeded random source, over one day.

    /usr/bin/python3.11 bench/fleet.py [CLIENTS]
    /usr/bin/python3.11 bench/fleet.py [CLIENTS] releases

releases: the bytes the hub serves per release, the tree's objects against
whole bundles: releases of the 2,450-file tree of `bench/delta.py` (one
file, ten files, a directory renamed, everything changed, one after the
other) published into a hub by the publisher, and each client's updates
costed from that hub's own objects as the client plans them (the directory
objects it lacks, the files it lacks, or the bundle when those are more
than `objects_share` of the tree), with nginx's headers per answer; a
release a day, then the three small ones an hour apart, so that most
clients take two or three at once. Each check's own requests (the next root, the manifest) are counted
apart: they are the same either way.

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

Then staged rollouts of one release, decided for each machine by the tree's
own code (`core.rollout`, the bucket from an application-specific ID of a
machine ID of its own): published at 10 %, widened to 50 % and 100 % one
period apart; published at 5 % and halted half a period later; published at
10 % in the middle of the fleet's periods. Each check sees the manifest as a
cache in front of the hub held it, up to a minute old; each update adds the
bundle's request. Goals: 10 % of the fleet +- 1 % updated within one period
of the 10 % step; at least 99 % of the machines in the 5 % not yet updated
when the halt is published stay where they were for a period; the busiest
minute at most 2x the mean of each step.
"""

import heapq
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "code-tree"))
from connector.core import rollout  # noqa: E402
from connector.core.schedule import DEFAULT_PERIOD, Schedule  # noqa: E402  (the tree's own code)
from connector.core.trust import Manifest  # noqa: E402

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


ANSWER_HEADERS = 250  # what nginx sends before an object's body (240 to 250 bytes in bench/delta.py's log)
CHECK_BYTES = (308 + 190, 308 + 930)  # a check's 404 for the next root and its manifest: not modified, or new


def _tree_objects(hub, root):
    """({directory hash: packed bytes}, {file hash: (bytes, packed bytes)},
    the tree's file bytes) of the tree under `root`, read from the hub."""
    import gzip
    from connector.core import objects
    directories, found, total = {}, {}, 0
    stack = [root.hash]
    while stack:
        name = stack.pop()
        path = os.path.join(hub, objects.path_of(name))
        directories[name] = os.path.getsize(path)
        with open(path, "rb") as f:
            listing = objects.decode_directory(gzip.decompress(f.read()), 4096)
        for entry in listing:
            if entry.kind == objects.DIRECTORY:
                stack.append(entry.hash)
            elif entry.kind == objects.FILE:
                found[entry.hash] = (entry.size, os.path.getsize(os.path.join(hub, objects.path_of(entry.hash))))
                total += entry.size
    return directories, found, total


def _update_cost(old, new, bundle_bytes, share):
    """(bytes, requests) of one client's update from tree `old` to `new`
    (each _tree_objects'), as the client plans it."""
    old_dirs, old_files, _ = old
    new_dirs, new_files, total = new
    dirs = [packed for name, packed in new_dirs.items() if name not in old_dirs]
    lacking = [new_files[name] for name in new_files if name not in old_files]
    served = sum(dirs) + ANSWER_HEADERS * len(dirs)
    if sum(size for size, _ in lacking) > share * max(total, 1):
        return served + bundle_bytes + ANSWER_HEADERS, len(dirs) + 1
    return served + sum(packed for _, packed in lacking) + ANSWER_HEADERS * len(lacking), len(dirs) + len(lacking)


def published_releases(files=2450):
    """[(what, bundle bytes, _tree_objects)] of the first tree and each change of bench/delta.py's, published
    one after the other into a temporary hub by the publisher."""
    import shutil
    import tempfile
    here = os.path.dirname(os.path.abspath(__file__))
    code_tree = os.path.join(os.path.dirname(here), "examples", "code-tree")
    sys.path[:0] = [here, os.path.join(code_tree, "tests")]
    import hub_keys
    import make_bundle
    from connector.core import objects
    import trees
    top = tempfile.mkdtemp(prefix="connector-fleet-")
    try:
        hub, where = os.path.join(top, "hub"), os.path.join(top, "connector")
        tree, out = trees.base(files, os.path.join(code_tree, "connector")), []
        for i, what in enumerate(("first", *trees.CHANGES)):
            if i:
                tree = trees.change(tree, what, i)
            shutil.rmtree(where, ignore_errors=True)
            trees.write(tree, where, f"2.{i}.0")
            fields = make_bundle.publish(where, hub, [hub_keys.key("manifest")])  # the signed fields
            out.append((what, fields["size"], _tree_objects(hub, objects.root_of(fields))))
        return out
    finally:
        shutil.rmtree(top, ignore_errors=True)


def release_bytes(clients, period, releases, at):
    """Serves `releases` (published_releases()) published at the times `at` to
    a fleet that has the first; {release: (clients, bytes with bundles, bytes
    with objects, requests with objects)} by the release each update took,
    and the checks' own bytes."""
    from connector.core.updater_config import UpdaterConfig
    share = UpdaterConfig().objects_share
    costs = {}
    served = {i: [0, 0, 0, 0] for i in range(1, len(releases))}
    checks = 0
    due, schedules, have = [], [], [0] * clients
    for n in range(clients):
        rand = random.Random(n)
        schedule = Schedule(period, MINUTE * rand.random(), rand.random)
        schedules.append(schedule)
        due.append((schedule.first(), n))
    heapq.heapify(due)
    end = at[-1] + 2 * period
    while due[0][0] < end:
        now, n = due[0]
        current = max((i for i, t in enumerate(at, 1) if t <= now), default=0)
        checks += CHECK_BYTES[current > have[n]]
        if current > have[n]:
            if (have[n], current) not in costs:
                costs[have[n], current] = _update_cost(releases[have[n]][2], releases[current][2],
                                                       releases[current][1], share)
            row = served[current]
            row[0] += 1
            row[1] += releases[current][1] + ANSWER_HEADERS
            row[2] += costs[have[n], current][0]
            row[3] += costs[have[n], current][1]
            have[n] = current
        heapq.heapreplace(due, (schedules[n].after(now), n))
    return served, checks


def releases_main(clients):
    period = DEFAULT_PERIOD
    releases = published_releases()
    print(f"{clients} clients, the 2,450-file tree, period {period / 3600:g} h: bytes served per release")
    print("| releases | release | clients that took it | bundles | objects | objects / bundles"
          " | object requests per client |")
    print("|---|---|---|---|---|---|---|")
    # An hour apart, the three small changes: most clients take two or three at once.
    for case, chosen, at in (("a day apart", releases, [DAY * i for i in range(1, len(releases))]),
                             ("an hour apart", releases[:4], [DAY + 3600 * i for i in range(3)])):
        served, checks = release_bytes(clients, period, chosen, at)
        totals = [0, 0, 0, 0]
        for i, (took, bundles, objects_bytes, requests) in served.items():
            totals = [a + b for a, b in zip(totals, (took, bundles, objects_bytes, requests))]
            print(f"| {case} | {releases[i][0]} | {took:,} | {bundles / 1e9:.2f} GB | {objects_bytes / 1e9:.3f} GB"
                  f" | {objects_bytes / max(bundles, 1):.4f} | {requests / max(took, 1):.1f} |")
        n = len(served)
        print(f"| {case} | per release | {totals[0] / n:,.0f} | {totals[1] / n / 1e9:.2f} GB"
              f" | {totals[2] / n / 1e9:.3f} GB | {totals[2] / max(totals[1], 1):.4f} | - |")
        print(f"  (the checks themselves, the same either way: {checks / 1e9:.3f} GB over the {len(at)} releases"
              f" and two periods after the last)")
    return 0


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


RELEASE = ("1.5.0", "5e" * 32)
CACHE = MINUTE  # a CDN's cache time for manifest.json, as the README suggests


def staged(clients, period, publications, end):
    """A rollout: publications [(time, share in buckets, halted)] of the
    one release's manifest; returns (the time each machine updated, None
    for never; requests in each minute to `end`)."""
    buckets = [0] * (int(end) // MINUTE + 1)
    updated = [None] * clients
    due, schedules, keys, draws = [], [], [], []
    for n in range(clients):
        rand = random.Random(n)
        start = MINUTE * rand.random()
        schedule = Schedule(period, start, rand.random)
        schedules.append(schedule)
        draws.append(rand.random)
        keys.append(rollout.machine_key(f"{n + 1:032x}"))  # a machine ID of its own
        due.append((schedule.first(), n))
    heapq.heapify(due)
    manifests = [(at, Manifest(*RELEASE, "b", share=share, halted=halted)) for at, share, halted in publications]
    while due[0][0] < end:
        now, n = due[0]
        buckets[int(now) // MINUTE] += 1
        seen = now - CACHE * draws[n]()
        offered = [m for at, m in manifests if at <= seen]
        if offered and updated[n] is None and not rollout.held_line(offered[-1], "1.4.0", keys[n]):
            updated[n] = now
            buckets[int(now) // MINUTE] += 1  # the bundle
        heapq.heapreplace(due, (schedules[n].after(now), n))
    return updated, buckets


def updated_by(updated, moment):
    return sum(1 for at in updated if at is not None and at <= moment)


def busiest(buckets, begin, end):
    """The busiest minute of [begin, end) against that span's mean."""
    span = buckets[int(begin) // MINUTE:int(end) // MINUTE]
    return max(span) / (sum(span) / len(span))


def rollouts(clients, period):
    """Prints the rollout cases; returns whether every goal held."""
    print()
    print(f"{clients} clients, one release staged; each check sees the manifest up to {CACHE} s old")
    print("| case | step | published | updated within one period | busiest minute / mean of the step |")
    print("|---|---|---|---|---|")
    met = True
    begin = period  # the fleet's own period boundary: checks are spread evenly from there
    steps = [(begin, 100, False), (begin + period, 500, False), (begin + 2 * period, 1000, False)]
    updated, buckets = staged(clients, period, steps, begin + 3 * period)
    for at, share, _ in steps:
        within = updated_by(updated, at + period) / clients
        peak = busiest(buckets, at, at + period)
        if share == 100:
            met &= abs(within - 0.1) <= 0.01
        met &= peak <= 2
        print(f"| widened one period apart | {share / 10:g} % | {(at - begin) / 3600:g} h | {within * 100:.2f} % | "
              f"{peak:.2f}x |")
    halt = begin + period / 2
    updated, buckets = staged(clients, period, [(begin, 50, False), (halt, 50, True)], halt + period)
    release_keys = [rollout.bucket(rollout.machine_key(f"{n + 1:032x}"), *RELEASE) for n in range(clients)]
    waiting = [n for n in range(clients) if release_keys[n] < 50 and (updated[n] is None or updated[n] > halt)]
    stayed = sum(1 for n in waiting if updated[n] is None or updated[n] > halt + period) / len(waiting)
    met &= stayed >= 0.99
    for name, at, end in (("5 %", begin, halt), ("halt", halt, halt + period)):
        peak = busiest(buckets, at, end)
        met &= peak <= 2
        print(f"| published at 5 %, halted half a period later | {name} | {(at - begin) / 3600:g} h | "
              f"{updated_by(updated, end) / clients * 100:.2f} % | {peak:.2f}x |")
    print(f"of the {len(waiting)} machines in the 5 % not yet updated when the halt was published, "
          f"{stayed * 100:.1f} % stayed where they were for a period")
    middle = begin + period / 2
    updated, buckets = staged(clients, period, [(middle, 100, False)], middle + 2 * period)
    print(f"| published at 10 % in the middle of the fleet's periods | 10 % | {(middle - begin) / 3600:g} h | "
          f"{updated_by(updated, middle + period) / clients * 100:.2f} % (two periods: "
          f"{updated_by(updated, middle + 2 * period) / clients * 100:.2f} %) | "
          f"{busiest(buckets, middle, middle + period):.2f}x |")
    print(f"goals: 10 % +- 1 % within one period, >= 99 % held by the halt, busiest minute at most 2x: "
          f"{'met' if met else 'NOT met'}")
    return met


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
    met = rollouts(clients, period)
    return 0 if worst <= 2 and met else 1


if __name__ == "__main__":
    sys.exit(releases_main(int(sys.argv[1]) if sys.argv[1:2] != ["releases"] else 10000)
             if "releases" in sys.argv[1:] else main())
