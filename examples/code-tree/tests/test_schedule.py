import random
import unittest

from connector.core.schedule import Schedule


def scripted(*fractions):
    """A random source that gives these fractions, in order."""
    return iter(fractions).__next__


class ScheduleTest(unittest.TestCase):
    # A period of 1600 s from a start at 1000: the first back-off is 100 s.
    PERIOD, START = 1600, 1000

    def dues(self, fractions, checks):
        """The first due time, then the one after each (now, failed, retry_after) check."""
        schedule = Schedule(self.PERIOD, self.START, scripted(*fractions))
        return [schedule.first()] + [schedule.after(now, failed, retry_after) for now, failed, retry_after in checks]

    def test_each_check_at_a_random_point_of_its_period(self):
        cases = [
            ("the first a random delay after the start", [0.25], [], [1400]),
            ("each success: a random point of the next period", [0.25, 0.5, 0.0], [(1400, False, None),
                                                                                 (3400, False, None)],
             [1400, 3400, 4200]),
            # Random points: two checks may lie close, one at the end of a period and one at the start of the next.
            ("late in one period, early in the next", [0.99, 0.01], [(2584, False, None)], [2584, 2616]),
            # A check that came late, after failures, counts for the period it fell in.
            ("a late check counts for its own period", [0.0, 0.0, 0.5], [(1000, True, None), (4300, False, None)],
             [1000, 1100, 6600]),
        ]
        for name, fractions, checks, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.dues(fractions, checks), expected)

    def test_failures_wait_longer_each_time_and_as_long_as_the_hub_asks(self):
        failed = [(5000, True, None)] * 9
        cases = [
            # The wait doubles from a sixteenth of the period up to four periods, then a random part of a period.
            ("doubling to a cap", [0.0] * 10, failed,
             [1000] + [5000 + wait for wait in (100, 200, 400, 800, 1600, 3200, 6400, 6400, 6400)]),
            ("with a random part of a period", [0.0, 0.5, 0.25], failed[:2], [1000, 5900, 5600]),
            ("a Retry-After longer than the back-off", [0.0, 0.0, 0.0], [(5000, True, 3000), (5000, True, 30)],
             [1000, 8000, 5200]),
            ("a Retry-After of 0", [0.0, 0.0], [(5000, True, 0)], [1000, 5100]),
            # The first success starts again from the first back-off.
            ("a success ends the back-off", [0.0, 0.0, 0.0, 0.0, 0.0], [(1000, True, None), (1100, True, None),
                                                                          (1300, False, None), (3000, True, None)],
             [1000, 1100, 1300, 2600, 3100]),
        ]
        for name, fractions, checks, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.dues(fractions, checks), expected)

    def test_clients_started_together_spread_their_checks_and_their_returns(self):
        # 2,000 clients started in the same 4 s, each with its own seeded source; an outage in
        # the sixth period turns every check away with a Retry-After of a tenth of a period.
        period, clients, bins = 1000, 2000, 20
        outage = (5000, 5250)
        times, last_refused, early = [], {}, []
        for n in range(clients):
            rand = random.Random(n)
            start = 4 * rand.random()
            schedule = Schedule(period, start, rand.random)
            due = schedule.first()
            while due < 12 * period:
                times.append((due, n, int((due - start) // period)))
                if n in last_refused and due < last_refused[n]:
                    early.append(n)
                refused = outage[0] <= due < outage[1]
                if refused:
                    last_refused[n] = due + 100
                due = schedule.after(due, refused, 100 if refused else None)
        self.assertEqual(early, [], "asked again before the Retry-After")
        counts = [0] * (12 * bins)
        for due, _, _ in times:
            counts[int(due * bins // period)] += 1
        mean = clients / bins
        # From the first period on, and after the outage, no bin holds twice its share.
        self.assertLess(max(counts[:5 * bins] + counts[int(outage[1] * bins // period) + 1:]), 2 * mean)
        # Each client asks once in each of its periods before the outage and from two periods after it.
        asked = sorted((n, k) for _, n, k in times if k < 5 or 7 <= k < 11)
        self.assertEqual(asked, [(n, k) for n in range(clients) for k in (0, 1, 2, 3, 4, 7, 8, 9, 10)])


if __name__ == "__main__":
    unittest.main()
