"""The desktop controller: the update the app (and `update`) runs, and the runtime probe."""

import os
import time

from connector.core import env_file, files, presence
from connector.platform import detect_platform

PROBE_SECONDS = 1.0
_MAX_ANSWER = 64 * 1024


class Controller:
    def __init__(self, platform):
        self.platform = platform

    def run_update(self, progress=print, events=None):
        """The update: progress(line) takes each step's line (the command
        line's), or events(event) each step as a `core.progress.Event` (the
        window's)."""
        # Only an update pays for the updater and what it imports.
        from connector.core import progress as steps, updater
        return updater.apply_update(events or steps.lines(progress), self.platform)


def build_default_controller():
    return Controller(detect_platform())


def probe_record(record, seconds=PROBE_SECONDS):
    """The identity of the runtime a presence record names, when it answers
    within `seconds` with proof that it holds the record's secret; else None."""
    # Only a probe that has a runtime to ask pays for these.
    import json
    import socket
    from connector.core import address
    deadline = time.monotonic() + seconds
    challenge = presence.new_challenge()
    try:
        host, port = address.parse_address(record["address"])
        with socket.create_connection((host, port), timeout=seconds) as sock:
            sock.sendall(f"GET {presence.PROBE_PATH} HTTP/1.0\r\nHost: {record['address']}\r\n"
                         f"{presence.CHALLENGE_HEADER}: {challenge}\r\n\r\n".encode("ascii"))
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
    if not presence.is_proof(record["secret"], challenge, identity.get("proof")):
        return None
    identity.pop("proof", None)
    return identity


def probe_runtime(listen, platform=None):
    """(record, identity) of this user's runtime started for `listen` when it
    answers, else None: the record says where it really listens."""
    record = presence.read(platform or detect_platform())
    if not listen or record is None or record["listen"] != listen:
        return None
    identity = probe_record(record)
    return None if identity is None else (record, identity)


def probe_identity(listen, platform=None):
    """The identity of this user's runtime started for `listen`, or None."""
    found = probe_runtime(listen, platform)
    return None if found is None else found[1]


def hub_location(platform):
    """(hub, why): the hub an update would use, as the updater chooses it,
    or empty text and why there is none."""
    from connector.core import config, errors, updater
    try:
        return updater.hub_setting(platform)[0], ""
    except (errors.ConnectorError, env_file.EnvFileError, files.FileShapeError, OSError) as e:
        why = errors.user_line(e)
    try:
        named = config.read(platform).text("CONNECTOR_HUB")
    except env_file.EnvFileError:
        return "", why
    if not named and not os.path.lexists(platform.hub_record_path()):
        why = "none set (CONNECTOR_HUB, or enroll as root)"
    return "", why


def start_hint(tag):
    if tag == "linux":
        return "start it with: systemctl --user start tollvane-connector"
    return "start it with: tollvane-connector run"


def why_not_connected(listen, platform):
    """Why this user's runtime does not answer for `listen`, and what to do,
    in one line."""
    from connector.core import address
    path = platform.env_path()
    if not listen:
        return f"no listen address: set CONNECTOR_LISTEN in {path}"
    try:
        host, port = address.parse_address(listen)
    except ValueError as e:
        line = env_file.setting_line(path, "CONNECTOR_LISTEN")
        return f"listen address {files.shown(listen)}: {e}; fix CONNECTOR_LISTEN in {path}{f', line {line}' if line else ''}"
    record = presence.read(platform)
    if record is None or not _alive(record.get("pid")):
        taken = f"; another program (another user's runtime, say) listens on {files.shown(listen)}" \
            if _answers(host, port) else ""
        return f"this user's runtime is not running{taken}; {start_hint(platform.name)}"
    if record["listen"] != listen:
        return (f"this user's runtime was started for {files.shown(record['listen'])}, not "
                f"{files.shown(listen)}: restart it to take the settings")
    return f"this user's runtime (process {record.get('pid')}) does not answer on {files.shown(record['address'])}"


def _answers(host, port):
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


def _alive(pid):
    if not isinstance(pid, int) or pid <= 0:
        return True  # a record that names no process: the probe alone tells
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except OSError:
        pass
    return True


def _probe_cdp(listen):
    """True when this user's runtime, started for `listen`, answers within a
    second; another user's runtime or any other server there is no answer.
    When it does not, says why on standard error, beside the shell's line."""
    platform = detect_platform()
    if probe_identity(listen, platform) is not None:
        return True
    import sys
    print(f"tollvane-connector status: {why_not_connected(listen, platform)}", file=sys.stderr, flush=True)
    return False
