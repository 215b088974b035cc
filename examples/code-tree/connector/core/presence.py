"""The user's record of their own running runtime.

Loopback is shared by every user of a machine, so an answer on an address
proves nothing by itself. The runtime writes where it listens and a secret
into a file only its user can read (`<loose parent>/runtime.json`, 0600), and
answers a challenge with an HMAC of it; a probe that reads the record and
checks the answer knows it reached its own user's runtime, not another
user's, nor any other server.

`status` reads this with no runtime running more often than with one: what
only a record or an answer needs is imported when there is one.
"""

import os

from connector.core import files

RECORD_NAME = "runtime.json"
PROBE_PATH = "/json/version"
CHALLENGE_HEADER = "X-Connector-Challenge"
_MAX_BYTES = 64 * 1024


def new_secret():
    return os.urandom(32).hex()


def new_challenge():
    return os.urandom(16).hex()


def proof(secret, challenge):
    import hashlib
    import hmac
    return hmac.new(secret.encode(), challenge.encode(), hashlib.sha256).hexdigest()


def is_proof(secret, challenge, answer):
    import hmac
    return isinstance(answer, str) and hmac.compare_digest(proof(secret, challenge), answer)


def record_path(platform):
    return os.path.join(platform.loose_parent_text, RECORD_NAME)


def write(platform, record):
    """Replaces the record in one step; only its user can read it."""
    import json
    from connector.core import durable
    os.makedirs(platform.loose_parent_text, exist_ok=True)
    durable.replace_file(record_path(platform), json.dumps(record).encode("utf-8"))


def read(platform):
    """The record, or None when there is none this user can trust."""
    try:
        with files.open_regular(record_path(platform), _MAX_BYTES, follow_links=False) as f:
            if os.name != "nt" and os.fstat(f.fileno()).st_uid != os.geteuid():
                return None
            data = f.read(_MAX_BYTES + 1)
    except (OSError, files.FileShapeError):
        return None
    import json
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(record, dict) or not all(isinstance(record.get(k), str) for k in ("listen", "address", "secret")):
        return None
    return record


def remove(platform, secret):
    """Removes the record if it is still the one with `secret`."""
    import hmac
    record = read(platform)
    if record is not None and hmac.compare_digest(record["secret"], secret):
        try:
            os.unlink(record_path(platform))
        except OSError:
            pass
