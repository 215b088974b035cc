"""`enroll HUB [TOKEN | -] [--root FILE]`: enrols this installation with a hub.

Runs with root (administrator) rights and from the bootstrap tree only. The
hub must answer with a manifest signed under its root of trust (FILE, else
the one the installation's own file names with CONNECTOR_HUB_ROOT, else the
one enrolled before) before anything is written. The token goes with
every request to an https: hub as HTTP Basic credentials (`core.hub_token`),
so a hub that checks them refuses a wrong one before anything is written.
The records go into the installation, each replaced in one step:
"root.json" (given FILE), the root every user's updater then believes;
"hub.json", owned by root and readable by every user (whose updaters must
send the token), from which their updaters take the hub, and the token for
that hub alone, when the environment file names none; and
"enrollment.json", readable by root alone, with the hub, the time and the
token's SHA-256 fingerprint. Neither the token nor its fingerprint is
printed or logged. Given as "-" or left out, it is read from standard
input, which keeps it out of the process list.
"""

import datetime
import getpass
import json
import os
import sys

from connector.core import config, durable, env_file, files, hub_records, hub_token, proxy, refresh, trust
from connector.core import hub as hub_module
from connector.core.updater_config import DEFAULT
from connector.core.errors import ConnectorError, user_line
from connector.platform import detect_platform

USAGE = "usage: tollvane-connector enroll HUB [TOKEN | -] [--root FILE]"


def _say(message):
    print(f"tollvane-connector enroll: {message}", file=sys.stderr)


def is_admin():
    if os.name == "nt":
        import ctypes
        return bool(ctypes.windll.shell32.IsUserAnAdmin())
    return os.geteuid() == 0


def check_hub(text):
    """The hub address as given, or ValueError: the updater's own reader decides."""
    try:
        hub_module.parse_location(text, DEFAULT.max_address_chars)
    except hub_module.HubError as e:
        raise ValueError(str(e)) from None
    return text


def _read_token():
    if sys.stdin is None:
        raise ValueError("no token given and no standard input to read it from")
    if sys.stdin.isatty():
        return getpass.getpass("enrolment token: ")
    return sys.stdin.readline().strip()


def write_file(path, data, mode=0o600):
    """Writes `data` beside its final place with `mode`, renames it there and
    flushes the directory."""
    durable.replace_file(path, data, mode, sync=True)
    durable.sync_dir(os.path.dirname(path))


def write_record(path, record, mode=0o600):
    write_file(path, (json.dumps(record, indent=2) + "\n").encode("utf-8"), mode)


def _split(words):
    """(the other words, the --root FILE or None); ValueError for bad words."""
    words = list(words)
    root = None
    if "--root" in words:
        at = words.index("--root")
        if at + 1 >= len(words):
            raise ValueError(USAGE)
        root = words[at + 1]
        del words[at:at + 2]
    if len(words) not in (1, 2) or words[0].startswith("-") or "--root" in words:
        raise ValueError(USAGE)
    return words, root


def _given_root(path):
    """The root FILE names, checked against its own keys and its expiry."""
    root = hub_records.read_pinned(path, DEFAULT.max_root_bytes)
    if root is None:
        raise trust.TrustError(f"cannot read the root of trust {path}: No such file or directory")
    trust.check_current(root, path)
    return root


def main(words):
    try:
        words, root_file = _split(words)
        hub = check_hub(words[0])
    except ValueError as e:
        _say(e)
        return 2
    if not is_admin():
        _say("enrolment needs root rights; run it as root (for example with sudo)")
        return 1
    try:
        token = hub_token.check(words[1] if len(words) == 2 and words[1] != "-" else _read_token())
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
        root = _given_root(root_file) if root_file else hub_records.pinned_root(platform, settings, DEFAULT)
        where = hub_module.open_hub(hub, settings.get("CONNECTOR_HUB_CA", from_file=True), DEFAULT,
                                    proxy.route(settings, from_file=True), token)
        manifest, _ = refresh.trusted_manifest(where, root, settings, None, DEFAULT, _say, platform.env_path())
    except hub_module.UntrustedCertificate as e:
        # A root command's environment is reset: only the file can name the CA.
        _say(f"nothing enrolled: {e.with_fix(platform.env_path())} (enroll takes nothing from the environment)")
        return 1
    except hub_module.Unauthorized as e:
        _say(f"nothing enrolled: the token was refused by {files.cut(hub)}" if e.token_sent else
             f"nothing enrolled: {user_line(e)}")
        return 1
    except trust.TrustError as e:
        _say(f"nothing enrolled: {user_line(e)}")
        return 1
    except ConnectorError as e:
        _say(f"nothing enrolled: the hub does not answer with a manifest: {user_line(e)}")
        return 1
    public, private = platform.hub_record_path(), platform.enrollment_path()
    sent = isinstance(where, hub_module.HttpsHub)  # a directory hub is sent nothing, and keeps no token
    try:
        previous = hub_records.enrolled(public, DEFAULT.max_record_bytes)
    except hub_module.HubError:
        previous = "an unreadable record"
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    try:
        if root_file:
            write_file(str(platform.root_record_path()), root.data, 0o644)
        write_record(str(private), {"hub": hub, "token_sha256": hub_token.fingerprint(token), "enrolled_at": now})
        # Readable by every user, whose updaters send the token; root's own, written in one step, so no one
        # else can change which hub gets it.
        write_record(str(public), {"hub": hub, "enrolled_at": now, **({"token": token} if sent else {})}, 0o644)
    except OSError as e:
        _say(f"cannot store the enrolment records in {public.parent}: {e.strerror or e}")
        return 1
    if previous:
        print(f"replaced the enrolment with {files.cut(previous)}")
    print(f"enrolled with {files.cut(hub)}, which offers {files.cut(manifest.version)}; every user's updates take it from {public} "
          f"(the token's fingerprint is in {private}, readable by root only)")
    if sent:
        # No fingerprint here: output kept in a log would let a weak token be guessed offline.
        print(f"every request to {files.cut(hub)} carries the token as HTTP Basic credentials; every user's "
              f"updates read it in {public}")
    if root_file:
        print(f"the hub's root of trust (version {root.version}, expires {root.expires_text()}) is in "
              f"{platform.root_record_path()}")
    return 0
