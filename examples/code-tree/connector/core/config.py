"""The installation's settings: every key of its environment file, in one
table, and the file read once per process.

Who may set a key: FILE, the installation's file alone (where the runtime
listens, who may reach it and what it is called are the administrator's;
a variable of that name in the process environment changes nothing), or
ENVIRONMENT, a variable in the process environment first, then the file
(the user's own updates, as in the shell's own environment step). A process
running as root takes every key from the file alone: under `sudo -E` its
environment is the caller's, who would choose the hub root asks.
"""

import os

from connector.core import address, controls, env_file, files, schedule
from connector.core.errors import ConnectorError
from connector.core.updater_config import DEFAULT as UPDATER

FILE = "file"
ENVIRONMENT = "environment"
WEEK_SECONDS = 7 * 86400
DAY_SECONDS = 86400
MAX_RATE = 10 ** 9


class SettingError(ConnectorError, ValueError):
    """A value the table's parser refuses; the text names the key and the fix."""


def _text(text):
    return text


class ListenAddress(str):
    """A listen address as it was written (the runtime's record and the probe
    compare that text), with the host and the port it names."""


def parse_listen(text):
    """The ListenAddress of host:port or [v6]:port, for the file's value and
    the runtime's --listen alike; AddressError says what is wrong."""
    host, port = address.parse_address(text)
    listen = ListenAddress(text)
    listen.host, listen.port = host, port
    return listen


def _flag(text):
    return env_file.is_true(text)


def _period(text):
    """Seconds up to a week; 0 or off: no checks by itself (0.0)."""
    if text.strip().lower() == "off":
        return 0.0
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 <= value <= WEEK_SECONDS:  # also NaN
        raise ValueError("must be a number of seconds up to a week, or 0 or off")
    return value


def _seconds(text):
    """Seconds above 0, up to a day: a bound that is always there."""
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 < value <= DAY_SECONDS:  # also NaN
        raise ValueError(f"must be a number of seconds above 0, up to {DAY_SECONDS}")
    return value


def _rate(text):
    """Whole bytes a second, from 1."""
    text = text.strip()
    # Digits only: int() would also take signs, "_" and other scripts' digits.
    if not (text.isascii() and text.isdigit() and len(text) <= 10 and 1 <= int(text) <= MAX_RATE):
        raise ValueError(f"must be a whole number of bytes a second from 1 to {MAX_RATE}")
    return int(text)


def _proxy(text):
    # Imported when a proxy is set: the runtime's and the window's starts never need it.
    from connector.core import proxy
    return proxy.parse_setting(text)


def _shown(name, text):
    if name == "CONNECTOR_HUB_PROXY":  # a proxy's address may carry a password: never shown
        from connector.core import proxy
        return proxy.shown(text)
    return files.shown(text)


class Key:
    """One key: its name, who may set it, the parser of a value that is not
    empty, what an unset or empty key stands for, and one line of meaning."""

    __slots__ = ("name", "source", "parse", "default", "meaning")

    def __init__(self, name, source, parse, default, meaning):
        self.name, self.source, self.parse, self.default, self.meaning = name, source, parse, default, meaning


KEYS = (
    Key("CONNECTOR_LISTEN", FILE, parse_listen, "",
        "the address every user's runtime listens on (host:port or [v6]:port), which status and the app probe"),
    Key("CONNECTOR_PROFILE", FILE, _text, "",
        "the name the runtime reports for itself; empty: default"),
    Key("CONNECTOR_CHROME_LOG", FILE, _text, "",
        "a file for the runtime's request lines; a relative path lies in the user's own directory"),
    Key("CONNECTOR_ALLOW_REMOTE", FILE, _flag, False,
        "1, true, yes or on lets CONNECTOR_LISTEN name an address other hosts can reach"),
    Key("CONNECTOR_HUB", ENVIRONMENT, _text, "",
        "the hub updates come from (https: URL, file: URL or absolute directory); unset: the enrolled hub"),
    Key("CONNECTOR_HUB_CA", ENVIRONMENT, _text, "",
        "a file of CA certificates an HTTPS hub must chain to; unset: the system's trust store"),
    Key("CONNECTOR_HUB_PROXY", FILE, _proxy, None,
        "the http:// proxy an HTTPS hub is reached through (http://[user:password@]host[:port]) unless a user "
        "command's https_proxy names one; none: directly, whatever the environment says; unset: a user command's https_proxy, else directly"),
    Key("CONNECTOR_HUB_ROOT", FILE, _text, "",
        "the hub's root of trust: a file only root can write, whose keys must sign what the hub serves; "
        "unset: the root enrolment recorded"),
    Key("CONNECTOR_HUB_UNSIGNED", FILE, _flag, False,
        "1, true, yes or on takes the hub's manifest without signatures when no root is pinned, said at every update"),
    Key("CONNECTOR_HUB_FETCH_SECONDS", ENVIRONMENT, _seconds, float(UPDATER.fetch_timeout),
        "the seconds a hub has for the whole answer to a request: all of a manifest or a root, and the start of a "
        f"bundle; unset: {UPDATER.fetch_timeout}"),
    Key("CONNECTOR_HUB_MIN_RATE", ENVIRONMENT, _rate, UPDATER.min_rate,
        "the bytes a second a bundle must come at on average after that start, else the update ends and goes on "
        f"from there the next time; unset: {UPDATER.min_rate}"),
    Key("CONNECTOR_SYNC_SECONDS", ENVIRONMENT, _period, float(schedule.DEFAULT_PERIOD),
        "the period in which the runtime asks the hub once, at a random time, for a newer tree and installs it; "
        "0 or off: never by itself; unset: 14400 (four hours)"),
    Key(controls.HOLD, FILE, controls.parse_hold, None,
        "a day (YYYY-MM-DD) until which the runtime installs no update by itself, or forever; `update` by hand "
        "still installs; unset: no hold"),
    Key(controls.PIN, FILE, controls.parse_pin, "",
        "a version that updates must begin with: 1.4 takes 1.4 and 1.4.x releases only (never 1.40 or 1.5), "
        "by the runtime or by hand; unset: any newer version"),
    Key(controls.WINDOW, FILE, controls.parse_window, None,
        "the local time (HH:MM-HH:MM, past midnight too) outside which the runtime's own checks install nothing; "
        "unset: any time"),
)
BY_NAME = {key.name: key for key in KEYS}

# The one reading of the file per process is the file's reader's, which the
# shell's environment step calls before anything imports this table.
file_values = env_file.file_values
forget = env_file.forget


class Settings:
    """The installation's settings as one process sees them."""

    def __init__(self, path, values, environ):
        self.path, self._values, self._environ = path, values, environ

    def text(self, name, from_file=False):
        """The key's text as its source gives it; empty when unset."""
        key = BY_NAME[name]
        if key.source == ENVIRONMENT and not from_file and name in self._environ:
            return self._environ[name]
        return self._values.get(name, "")

    def get(self, name, from_file=False):
        """The key's parsed value, or its default when unset or empty;
        `from_file` takes the file's alone, as a root command does."""
        key = BY_NAME[name]
        text = self.text(name, from_file)
        if not text:
            return key.default
        try:
            return key.parse(text)
        except ValueError as e:
            raise SettingError(f"{name} {e}, not {_shown(name, text)} (set in {self._where(name, from_file)})") from None

    @property
    def environ(self):
        """The process environment as this process takes it: empty as root."""
        return self._environ

    def _where(self, name, from_file):
        if BY_NAME[name].source == ENVIRONMENT and not from_file and name in self._environ:
            return "the environment"
        return self.path


def read(platform):
    """The settings of `platform`'s installation as this process takes them;
    raises EnvFileError for a file that cannot be used."""
    path = platform.env_path()
    return Settings(path, file_values(path), {} if _is_root() else os.environ)


def _is_root():
    return os.name != "nt" and os.geteuid() == 0
