"""The installation's environment file: KEY=VALUE lines, read in file order."""

from connector.core import files
from connector.core.errors import ConnectorError

MAX_BYTES = 64 * 1024

_KEY_START = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")
_KEY_REST = _KEY_START | frozenset("0123456789")


def _is_key(text):
    """[A-Za-z_][A-Za-z0-9_]*, without the cost of importing re at every start."""
    return bool(text) and text[0] in _KEY_START and all(c in _KEY_REST for c in text)


class EnvFileError(ConnectorError, ValueError):
    """A file that cannot be used; the text names it and, where there is one, the line."""


def load_env(path):
    """The shell's environment step reads the file through this, once for
    the process (file_values keeps it for core.config): a file it cannot use
    ends the command with one line and status 1, no traceback."""
    try:
        return file_values(path)
    except EnvFileError as e:
        raise SystemExit(f"tollvane-connector: {e}") from None


_read = {}


def file_values(path):
    """The file's mapping, read at the first call for `path` in this process
    (the shell's environment step makes that call); raises EnvFileError."""
    if path not in _read:
        _read[path] = read_env(path)
    return _read[path]


def forget():
    """Lets the next call read the files again: for a process that stands
    for many, as a test does."""
    _read.clear()


def read_env(path):
    """Reads the file at `path`; a missing file gives an empty mapping.

    Blank lines and lines starting with "#" are skipped; a value may be put in
    matching single or double quotes, which are removed. There are no escapes
    and no comments after a value. Anything else (a line without "=", text
    that is not UTF-8, a file that is not a regular file or is larger than
    64 KiB) raises EnvFileError naming the file and, where there is one, the
    line.
    """
    return {key: value for _, key, value in _entries(path)}


def setting_line(path, key):
    """The number of the line of the file at `path` that sets `key` (the
    last one, which counts), or None: there is none, or the file cannot be
    read."""
    try:
        numbers = [number for number, name, _ in _entries(path) if name == key]
    except EnvFileError:
        return None
    return numbers[-1] if numbers else None


def _entries(path):
    """(line number, key, value) of each entry of the file at `path`, in order."""
    try:
        data = files.read_regular(path, MAX_BYTES)
    except FileNotFoundError:
        return
    except files.FileShapeError as e:
        raise EnvFileError(str(e)) from None
    except OSError as e:
        raise EnvFileError(f"{path}: {e.strerror or e}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise EnvFileError(f"{path}: not UTF-8 text (byte {e.start})") from None
    for number, line in enumerate(text.replace("\r\n", "\n").replace("\r", "\n").split("\n"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, sep, value = line.partition("=")
        key = key.strip()
        value = value.strip()
        if not sep or not _is_key(key):
            raise EnvFileError(f"{path}, line {number}: expected KEY=VALUE")
        if value[:1] in ("'", '"'):
            if len(value) < 2 or value[-1] != value[0]:
                raise EnvFileError(f"{path}, line {number}: unterminated quote")
            value = value[1:-1]
        if "\0" in value:
            raise EnvFileError(f"{path}, line {number}: NUL character in value")
        yield number, key, value


def is_true(text):
    return text.strip().lower() in ("1", "true", "yes", "on")
