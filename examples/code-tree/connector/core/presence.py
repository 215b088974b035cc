"""The user's record of their own running runtime.

Loopback is shared by every user of a machine, so an answer on an address
proves nothing by itself. The runtime writes where it listens and a secret
into a file only its user can read (`<loose parent>/runtime.json`, 0600), and
answers a challenge with an HMAC of it; a probe that reads the record and
checks the answer knows it reached its own user's runtime, not another
user's, nor any other server.
"""

import hashlib
import hmac
import json
import os
import secrets
import tempfile

from connector.core import files

RECORD_NAME = "runtime.json"
CHALLENGE_HEADER = "X-Connector-Challenge"
_MAX_BYTES = 64 * 1024


def new_secret():
    return secrets.token_hex(32)


def new_challenge():
    return secrets.token_hex(16)


def proof(secret, challenge):
    return hmac.new(secret.encode(), challenge.encode(), hashlib.sha256).hexdigest()


def is_proof(secret, challenge, answer):
    return isinstance(answer, str) and hmac.compare_digest(proof(secret, challenge), answer)


def record_path(platform):
    return platform.loose_parent / RECORD_NAME


def write(platform, record):
    """Replaces the record in one step; only its user can read it."""
    directory = platform.loose_parent
    directory.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".runtime-")  # mode 0600
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(tmp, record_path(platform))
    except BaseException:
        os.unlink(tmp)
        raise


def read(platform):
    """The record, or None when there is none this user can trust."""
    try:
        with files.open_regular(record_path(platform), _MAX_BYTES, follow_links=False) as f:
            if os.name != "nt" and os.fstat(f.fileno()).st_uid != os.geteuid():
                return None
            data = f.read(_MAX_BYTES + 1)
    except (OSError, files.FileShapeError):
        return None
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(record, dict) or not all(isinstance(record.get(k), str) for k in ("listen", "address", "secret")):
        return None
    return record


def remove(platform, secret):
    """Removes the record if it is still the one with `secret`."""
    record = read(platform)
    if record is not None and hmac.compare_digest(record["secret"], secret):
        try:
            os.unlink(record_path(platform))
        except OSError:
            pass
