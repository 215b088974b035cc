"""The tree's own errors: one root, and one place that turns an error into
the line a user reads."""


class ConnectorError(Exception):
    """Something a hub, a file or a user got wrong; its text is one line for
    the user. `retry_after`: the seconds a hub that turned a request away
    asked to be left alone for (None: it named none)."""

    def __init__(self, *args, retry_after=None):
        super().__init__(*args)
        self.retry_after = retry_after


class NoHome(ConnectorError, RuntimeError):
    """The user's home, where the per-user tree lives, cannot be told."""


def user_line(error):
    """The one line that reports `error` (a ConnectorError, or what the
    standard library raises for a file or the lock)."""
    if isinstance(error, OSError) and not isinstance(error, ConnectorError):
        if error.filename:
            return f"{error.filename}: {error.strerror or error}"
        return str(error.strerror or error) or type(error).__name__
    text = str(error) or type(error).__name__
    # A message is one line whatever a hub put into it.
    return " ".join(text.split()) if ("\n" in text or "\r" in text) else text
