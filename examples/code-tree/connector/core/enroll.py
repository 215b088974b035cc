"""`enroll HUB [TOKEN | -]`: records this installation's enrolment with a hub.

Runs with root (administrator) rights and from the bootstrap tree only. The
record goes into the installation, readable by its owner alone. The token
itself is never printed, logged or stored: the record keeps its SHA-256
fingerprint. Given as "-" or left out, the token is read from standard input,
which keeps it out of the process list.
"""

import datetime
import getpass
import hashlib
import json
import os
import sys
import tempfile
import urllib.parse

from connector.core import durable
from connector.platform import detect_platform

USAGE = "usage: tollvane-connector enroll HUB [TOKEN | -]"


def _say(message):
    print(f"tollvane-connector enroll: {message}", file=sys.stderr)


def is_admin():
    if os.name == "nt":
        import ctypes
        return bool(ctypes.windll.shell32.IsUserAnAdmin())
    return os.geteuid() == 0


def check_hub(text):
    """The hub address as given, or ValueError: https:, file: or an absolute path, without credentials."""
    parts = urllib.parse.urlsplit(text)
    if parts.scheme == "https":
        if not parts.hostname:
            raise ValueError("the hub address names no host")
        if parts.username is not None or parts.password is not None:
            raise ValueError("the hub address must not carry credentials; give them as the token")
        return text
    if parts.scheme == "file" or (not parts.scheme and os.path.isabs(text)):
        return text
    raise ValueError(f"the hub must be an https: URL, a file: URL or an absolute path, not {text!r}")


def check_token(token):
    if not token or len(token) > 4096 or not token.isprintable() or any(c.isspace() for c in token):
        raise ValueError("the token must be one word of printable characters")
    return token


def _read_token():
    if sys.stdin is None:
        raise ValueError("no token given and no standard input to read it from")
    if sys.stdin.isatty():
        return getpass.getpass("enrolment token: ")
    return sys.stdin.readline().strip()


def write_record(path, record):
    """Writes the record beside its final place, owner-only, and renames it there."""
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".enrollment-")  # mode 0600
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    durable.sync_dir(directory)


def main(words):
    if len(words) not in (1, 2) or words[0].startswith("-"):
        _say(USAGE)
        return 2
    try:
        hub = check_hub(words[0])
    except ValueError as e:
        _say(e)
        return 2
    if not is_admin():
        _say("enrolment needs root rights; run it as root (for example with sudo)")
        return 1
    try:
        token = check_token(words[1] if len(words) == 2 and words[1] != "-" else _read_token())
    except EOFError:
        _say("no token given")
        return 2
    except ValueError as e:
        _say(e)
        return 2
    path = detect_platform().enrollment_path()
    record = {
        "hub": hub,
        "token_sha256": hashlib.sha256(token.encode()).hexdigest(),
        "enrolled_at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }
    try:
        write_record(str(path), record)
    except OSError as e:
        _say(f"cannot store the enrolment record in {path}: {e.strerror or e}")
        return 1
    print(f"enrolled with {hub}; record stored in {path}")
    return 0
