"""The desktop controller: the update the app (and `update`) runs, and what
`status` says of the runtime probe (`core.presence` probes)."""

import os

from connector.core import env_file, files, presence
from connector.platform import detect_platform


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


def hub_location(platform):
    """(hub, why): the hub an update would use, as the updater chooses it,
    or empty text and why there is none."""
    from connector.core import config, errors, updater
    try:
        return updater.hub_setting(platform)[0], ""
    except errors.ConnectorError as e:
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
    from connector.core import config
    path = platform.env_path()
    if not listen:
        return f"no listen address: set CONNECTOR_LISTEN in {path}"
    try:
        parsed = config.parse_listen(listen)
    except ValueError as e:
        line = env_file.setting_line(path, "CONNECTOR_LISTEN")
        return f"listen address {files.shown(listen)}: {e}; fix CONNECTOR_LISTEN in {path}{f', line {line}' if line else ''}"
    record = presence.read(platform)
    if record is None or not presence.is_alive(record.get("pid")):
        taken = f"; another program (another user's runtime, say) listens on {files.shown(listen)}" \
            if presence.takes_connections(parsed.host, parsed.port) else ""
        return f"this user's runtime is not running{taken}; {start_hint(platform.name)}"
    if record["listen"] != listen:
        return (f"this user's runtime was started for {files.shown(record['listen'])}, not "
                f"{files.shown(listen)}: restart it to take the settings")
    return f"this user's runtime (process {record.get('pid')}) does not answer on {files.shown(record['address'])}"


def held_back_line(platform):
    """What the last check said when the administrator's controls held a
    release back, with when it was; empty text when it said anything else."""
    from connector.core import last_check
    found = last_check.read(platform)
    if found is None or not found[3]:
        return ""
    import time
    at, _, result, _ = found
    return f"{result} (the last check, {time.strftime('%Y-%m-%d %H:%M', time.localtime(at))})"


def _probe_cdp(listen):
    """True when this user's runtime, started for `listen`, answers within a
    second; another user's runtime or any other server there is no answer.
    When it does not, says why on standard error, beside the shell's line,
    and so is a release the last check held back."""
    import sys
    platform = detect_platform()
    connected = presence.probe_identity(listen, platform) is not None
    lines = [] if connected else [why_not_connected(listen, platform)]
    lines.append(held_back_line(platform))
    for line in filter(None, lines):
        print(f"tollvane-connector status: {line}", file=sys.stderr, flush=True)
    return connected
