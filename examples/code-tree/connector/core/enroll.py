"""`enroll HUB [TOKEN | -]`: enrols this installation with a hub.

Runs with root (administrator) rights and from the bootstrap tree only. The
hub must answer with a well-formed manifest before anything is written. Two
records go into the installation, each replaced in one step: "hub.json",
readable by every user, from which their updaters take the hub when the
environment file names none; and "enrollment.json", readable by root alone,
with the hub, the time and the token's SHA-256 fingerprint. The token itself
is never printed, logged or stored (nothing here sends it anywhere, so a
fingerprint, which tells which token was used, is all that is kept). Given
as "-" or left out, the token is read from standard input, which keeps it
out of the process list.
"""

import datetime
import getpass
import hashlib
import json
import os
import sys
import tempfile
import urllib.parse

from connector.core import config, durable, env_file, files
from connector.core import hub as hub_module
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
    raise ValueError(f"the hub must be an https: URL, a file: URL or an absolute path, not {files.shown(text)}")


def check_token(token):
    if not token:
        raise ValueError("no token was given: give it after the hub, or on standard input with -")
    if len(token) > 4096 or not token.isprintable() or any(c.isspace() for c in token):
        raise ValueError("the token must be one word of printable characters")
    return token


def _read_token():
    if sys.stdin is None:
        raise ValueError("no token given and no standard input to read it from")
    if sys.stdin.isatty():
        return getpass.getpass("enrolment token: ")
    return sys.stdin.readline().strip()


def write_record(path, record, mode=0o600):
    """Writes the record beside its final place with `mode`, and renames it there."""
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".enrollment-")  # mode 0600
    try:
        if mode != 0o600 and os.name != "nt":
            os.fchmod(fd, mode)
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
        _say("no token was given: give it after the hub, or on standard input with -")
        return 2
    except ValueError as e:
        _say(e)
        return 2
    platform = detect_platform()
    try:
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        _say(e)
        return 1
    # The installation's own file alone: a root command takes nothing from the environment.
    try:
        manifest = hub_module.open_hub(hub, settings.get("CONNECTOR_HUB_CA", from_file=True)).read_manifest()
    except hub_module.UntrustedCertificate as e:
        # A root command's environment is reset: only the file can name the CA.
        _say(f"nothing enrolled: {e}; name the CA that signed it as CONNECTOR_HUB_CA=FILE in "
             f"{platform.env_path()} (enroll takes nothing from the environment)")
        return 1
    except hub_module.HubError as e:
        _say(f"nothing enrolled: the hub does not answer with a manifest: {e}")
        return 1
    public, private = platform.hub_record_path(), platform.enrollment_path()
    try:
        previous = hub_module.enrolled(public)
    except hub_module.HubError:
        previous = "an unreadable record"
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    try:
        write_record(str(private), {"hub": hub, "token_sha256": hashlib.sha256(token.encode()).hexdigest(),
                                    "enrolled_at": now})
        write_record(str(public), {"hub": hub, "enrolled_at": now}, 0o644)
    except OSError as e:
        _say(f"cannot store the enrolment records in {public.parent}: {e.strerror or e}")
        return 1
    if previous:
        print(f"replaced the enrolment with {files.cut(previous)}")
    print(f"enrolled with {files.cut(hub)}, which offers {files.cut(manifest.version)}; every user's updates take it from {public} "
          f"(the token's fingerprint is in {private}, readable by root only)")
    return 0
