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


class SystemRefusal(ConnectorError):
    """The system refused a file, a directory, the lock or a child process
    (no right, no room): its text is the refusal's line, the OSError its
    cause."""


class _Refusals:
    """`with refusals:`, or a function decorated with `@refusals`: an OSError
    that comes out becomes a SystemRefusal, at the layer that met it."""

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if isinstance(error, OSError) and not isinstance(error, ConnectorError):
            raise SystemRefusal(user_line(error)) from error
        return False

    def __call__(self, function):
        def call(*args, **kwargs):
            with self:
                return function(*args, **kwargs)
        # By hand rather than functools.wraps: every entry point imports this module.
        call.__name__, call.__qualname__, call.__doc__ = function.__name__, function.__qualname__, function.__doc__
        call.__module__, call.__wrapped__ = function.__module__, function
        return call


refusals = _Refusals()


def user_line(error):
    """The one line that reports `error` (a ConnectorError, or an OSError,
    which is how a SystemRefusal's text is made)."""
    if isinstance(error, OSError) and not isinstance(error, ConnectorError):
        if error.filename:
            return f"{error.filename}: {error.strerror or error}"
        return str(error.strerror or error) or type(error).__name__
    text = str(error) or type(error).__name__
    # A message is one line whatever a hub put into it.
    return " ".join(text.split()) if ("\n" in text or "\r" in text) else text
