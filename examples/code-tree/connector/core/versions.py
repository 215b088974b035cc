"""Version texts and their order, as the shell reads and orders them; what
`app`, `run` and the installer helpers need of versions, without the updater."""

import os
import stat
import unicodedata
from _locale import getencoding  # what locale.getencoding is, without locale's imports

from connector.core.errors import ConnectorError


# Versions are ordered as the shell orders them: numbers from the leading
# decimal digits (of any script) of each "."-separated piece, compared as digit
# strings so that no length of number can overflow.

def _numbers(text):
    numbers = []
    for piece in (text or "").strip().split("."):
        digits = []  # joined once: growing a text a digit at a time is quadratic where realloc moves it
        for c in piece:
            if not c.isdecimal():
                break
            digits.append(str(unicodedata.decimal(c)))
        numbers.append("".join(digits).lstrip("0"))
    return numbers


def is_newer(candidate, installed):
    a, b = _numbers(candidate), _numbers(installed)
    for x, y in zip(a, b):
        if x != y:
            return (len(x), x) > (len(y), y)
    return len(a) > len(b)


class VersionUnreadable(ConnectorError, UnicodeError):
    """A VERSION file whose bytes are no text in this system's encoding."""


def read_version(tree):
    """The tree's VERSION text, trimmed; empty text when it cannot be read,
    VersionUnreadable when its bytes are no text."""
    try:
        fd = os.open(os.path.join(tree, "VERSION"), os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as f:
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            data = f.read()
        except OSError:
            return ""
    try:
        text = data.decode(getencoding())
    except UnicodeDecodeError as e:
        raise VersionUnreadable(str(e)) from None
    return text.replace("\r\n", "\n").strip()


def installed_version(user_tree, bootstrap_tree):
    """What the next start of any command runs: the per-user tree's version,
    or the bootstrap tree's when that is newer (the shell adopts it)."""
    user, boot = read_version(user_tree), read_version(bootstrap_tree)
    return boot if is_newer(boot, user) else user


def running_version():
    """The version of the tree this code was loaded from."""
    return read_version(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
