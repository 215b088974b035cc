import unittest

from connector.core.trust import Manifest, State
from connector.core.updater_config import UpdaterConfig


class RecordTest(unittest.TestCase):
    def test_arguments(self):
        # arguments, keywords, the fields made or None for a TypeError
        cases = [
            (("1", "a", "b"), {}, ("1", "a", "b", None, 0, "")),
            (("1",), {"sha256": "a", "bundle": "b", "serial": 3}, ("1", "a", "b", None, 3, "")),
            (("1", "a", "b", 9, 2, "x"), {}, ("1", "a", "b", 9, 2, "x")),
            (("1", "a"), {}, None),  # a field without a default left out
            (("1", "a", "b", 9, 2, "x", "d", None, "more"), {}, None),
            (("1", "a", "b"), {"version": "2"}, None),  # given twice
            (("1", "a", "b"), {"sizes": 1}, None),  # no such field
        ]
        for args, kwargs, fields in cases:
            with self.subTest(args=args, kwargs=kwargs):
                if fields is None:
                    with self.assertRaises(TypeError):
                        Manifest(*args, **kwargs)
                else:
                    m = Manifest(*args, **kwargs)
                    self.assertEqual((m.version, m.sha256, m.bundle, m.size, m.serial, m.expires), fields)

    def test_equality_hash_and_freezing(self):
        self.assertEqual(UpdaterConfig(check_timeout=1), UpdaterConfig(check_timeout=1))
        self.assertNotEqual(UpdaterConfig(check_timeout=1), UpdaterConfig())
        self.assertEqual(hash(Manifest("1", "a", "b")), hash(Manifest("1", "a", "b")))
        self.assertNotEqual(Manifest("1", "a", "b"), ("1", "a", "b", None, 0, ""))
        for frozen in (UpdaterConfig(), Manifest("1", "a", "b")):
            with self.subTest(frozen=frozen), self.assertRaises(AttributeError):
                frozen.__setattr__(type(frozen).__slots__[0], 0)
        state = State("p", None)
        state.serial = 4  # a State changes as an update goes on
        self.assertEqual(state, State("p", None, 4))
        with self.assertRaises(TypeError):
            hash(state)
        self.assertEqual(repr(state), "State(path='p', root=None, serial=4, refused=None, kept=None, copy=None, "
                                      "changed=False, believed=None)")


if __name__ == "__main__":
    unittest.main()
