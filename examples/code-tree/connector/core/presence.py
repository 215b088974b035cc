"""The user's record of their own running runtime, and the probe that
follows it.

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
import time

from connector.core import files

RECORD_NAME = "runtime.json"
PROBE_PATH = "/json/version"
CHALLENGE_HEADER = "X-Connector-Challenge"
_MAX_BYTES = 64 * 1024
PROBE_SECONDS = 1.0
_MAX_ANSWER = 64 * 1024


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


def probe_record(record, seconds=PROBE_SECONDS):
    """The identity of the runtime a presence record names, when it answers
    within `seconds` with proof that it holds the record's secret; else None."""
    # Only a probe that has a runtime to ask pays for these.
    import json
    import socket
    from connector.core import address
    deadline = time.monotonic() + seconds
    challenge = new_challenge()
    try:
        host, port = address.parse_address(record["address"])
        with socket.create_connection((host, port), timeout=seconds) as sock:
            sock.sendall(f"GET {PROBE_PATH} HTTP/1.0\r\nHost: {record['address']}\r\n"
                         f"{CHALLENGE_HEADER}: {challenge}\r\n\r\n".encode("ascii"))
            answer = b""
            while len(answer) <= _MAX_ANSWER:
                sock.settimeout(max(deadline - time.monotonic(), 0.01))
                chunk = sock.recv(16 * 1024)
                if not chunk:
                    break
                answer += chunk
    except (ValueError, OSError, UnicodeError):
        return None
    head, _, body = answer.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].split()
    if len(status) < 2 or not status[0].startswith(b"HTTP/1.") or status[1] != b"200":
        return None
    try:
        identity = json.loads(body)
    except (ValueError, RecursionError):
        return None
    if not isinstance(identity, dict) or identity.get("service") != "connector":
        return None
    if not is_proof(record["secret"], challenge, identity.get("proof")):
        return None
    identity.pop("proof", None)
    return identity


def probe_runtime(listen, platform):
    """(record, identity) of this user's runtime started for `listen` when it
    answers, else None: the record says where it really listens."""
    record = read(platform)
    if not listen or record is None or record["listen"] != listen:
        return None
    identity = probe_record(record)
    return None if identity is None else (record, identity)


def probe_identity(listen, platform):
    """The identity of this user's runtime started for `listen`, or None."""
    found = probe_runtime(listen, platform)
    return None if found is None else found[1]


def takes_connections(host, port):
    """Whether anything takes connections at host and port."""
    # The C module alone: `socket` would load selectors and enum, and a
    # name lookup the idna codec, for one line of a `status` that failed.
    import _socket
    s = _socket.socket(_socket.AF_INET6 if ":" in host else _socket.AF_INET, _socket.SOCK_STREAM)
    try:
        s.settimeout(PROBE_SECONDS)
        s.connect((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def is_alive(pid):
    if not isinstance(pid, int) or pid <= 0:
        return True  # a record that names no process: the probe alone tells
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except OSError:
        pass
    return True
