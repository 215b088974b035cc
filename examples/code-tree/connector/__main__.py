"""The background runtime's entry point: `main(options)`.

Each user's runtime is that user's own: it listens on the configured address
or, when another process holds that port (another user's runtime), on a free
port of the same host, and records where in the user's own place
(`core.presence`). It logs to standard error, where a service manager's
journal collects it, and moves onto a newer per-user tree as soon as one is
installed, by starting itself again in the same process.
"""

import logging
import os
import sys
import threading
import time

from connector.core import address, config, env_file, files, presence, runtime, versions
from connector.core.errors import ConnectorError
from connector.core.record import Frozen
from connector.platform import detect_platform

# What the user unit does not restart on (RestartPreventExitStatus): a
# runtime that cannot serve as configured would only fail again.
CONFIG_STATUS = getattr(os, "EX_CONFIG", 78)  # sysexits.h; Windows has no such names

log = logging.getLogger("connector.runtime")


OPTIONS = ("listen", "profile", "chrome-log")


class _Usage(ConnectorError):
    pass


class _Options:
    def __init__(self, values):
        self.listen, self.profile, self.chrome_log = (values[name] for name in OPTIONS)


def _parse(words):
    """The shell's options, "--name value" or "--name=value", each with a
    value; a small loop where argparse would cost a tenth of the start."""
    values, unknown = dict.fromkeys(OPTIONS, ""), []
    words = list(words)
    while words:
        word = words.pop(0)
        name, has_value, value = word.partition("=")
        if not name.startswith("--") or name[2:] not in OPTIONS:
            unknown.append(word)
            continue
        if not has_value:
            if not words:
                raise _Usage(f"argument {name}: expected one argument")
            value = words.pop(0)
        values[name[2:]] = value
    if unknown:
        raise _Usage(f"unrecognized arguments: {' '.join(unknown)}")
    return _Options(values)


class _JournalFormatter(logging.Formatter):
    """Lines with the journal's priority prefix, which it reads as the level."""

    PRIORITIES = {logging.ERROR: 3, logging.WARNING: 4, logging.INFO: 6, logging.DEBUG: 7}

    def format(self, record):
        return f"<{self.PRIORITIES.get(record.levelno, 6)}>{record.getMessage()}"


def _to_journal():
    # The service manager names the stream it connected, as "device:inode".
    named = os.environ.get("JOURNAL_STREAM", "")
    try:
        st = os.fstat(sys.stderr.fileno())
        return named == f"{st.st_dev}:{st.st_ino}"
    except (AttributeError, OSError, ValueError):
        return False


def _set_up_logging():
    if log.handlers or sys.stderr is None:
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_JournalFormatter() if _to_journal() else
                         logging.Formatter("tollvane-connector run: %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False


def _fail(message, status=CONFIG_STATUS):
    log.error("%s", message)
    return status


def _sync_loop(period, stopped):
    """Asks the hub once in each period, at a random time, and less often
    while it fails; a newer tree is applied by a detached shell."""
    import random
    from connector.core.schedule import Schedule
    schedule = Schedule(period, time.monotonic(), random.Random().random)
    due = schedule.first()
    applying = None
    while not stopped.wait(max(0.0, due - time.monotonic())):
        apply_failed = False
        if applying is not None:
            status = applying.poll()
            if status is None:  # still at work: it stands for this period's check
                due = schedule.after(time.monotonic())
                continue
            applying, apply_failed = None, status != 0
        from connector.core import state_sync  # the updater's imports wait for the first check
        _reap_earlier_children()
        checked = state_sync.sync(log.info)
        applying = checked.applying
        due = schedule.after(time.monotonic(), checked.failed or apply_failed, checked.retry_after)


def _reap_earlier_children():
    """Collects the ended update-apply shells an image of this process
    started before it moved, which this image never knew as its own."""
    while hasattr(os, "WNOHANG"):
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _chrome_log_path(text, platform):
    """Relative paths lie in the user's own place, so that each user's log is theirs."""
    if not text or os.path.isabs(text):
        return text
    path = os.path.join(platform.loose_parent, text)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


class _CannotServe(ConnectorError):
    """A configuration the runtime cannot serve with: one line, and the
    status the unit does not restart on."""


class _Wanted(Frozen):
    """What the command line and the installation's file ask for."""
    __slots__ = ("listen", "family", "sockaddr", "every")


def _settings(args, platform):
    """The _Wanted of `args` and the installation's file; _CannotServe for
    one the runtime cannot serve with."""
    try:
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        raise _CannotServe(e) from None
    if not args.listen:
        raise _CannotServe(f"no listen address: set CONNECTOR_LISTEN in {platform.env_path()}")
    try:
        # --listen comes from the command line too: the file's own parser holds it to the same rule.
        listen = config.parse_listen(args.listen)
        family, sockaddr = address.resolve(listen.host, listen.port)
    except address.AddressError as e:
        raise _CannotServe(f"listen address {files.shown(args.listen)}: {e}") from None
    # Only the installation's own file may open the runtime to other hosts.
    if not address.is_loopback(sockaddr) and not settings.get("CONNECTOR_ALLOW_REMOTE"):
        raise _CannotServe(f"listen address {files.shown(args.listen)} is not on loopback "
                           f"(set CONNECTOR_ALLOW_REMOTE=1 in {platform.env_path()} to allow it)")
    try:
        every = settings.get("CONNECTOR_SYNC_SECONDS")
    except config.SettingError as e:
        raise _CannotServe(e) from None
    return _Wanted(listen, family, sockaddr, every)


def _listening(wanted, platform):
    """(server, secret, taken): the socket a former image of this process
    handed on with its secret, or a new one with a new secret (taken: not on
    the configured port, which another process holds); _CannotServe when
    this user's runtime already runs or nothing can listen there."""
    server = runtime.inherited()
    earlier = presence.read(platform)
    server = _resumed(server, earlier, wanted.listen)
    if server is not None:
        return server, earlier["secret"], False  # a probe that read the record before the move still holds it
    if earlier is not None and earlier.get("pid") != os.getpid() and presence.probe_record(earlier) is not None:
        raise _CannotServe(f"this user's runtime is already running at {files.cut(earlier['address'])} "
                           f"(pid {files.cut(earlier.get('pid'))})")
    try:
        server, taken = runtime.bind(wanted.family, wanted.sockaddr)
    except OSError as e:
        raise _CannotServe(f"cannot listen on {files.cut(wanted.listen)}: {e.strerror or e}") from None
    return server, presence.new_secret(), taken


def _request_log(args, platform):
    """The chrome log's writer: one that cannot be opened is said once, and
    the runtime serves without it."""
    chrome_log = args.chrome_log
    try:
        chrome_log = _chrome_log_path(args.chrome_log, platform)
        return runtime.RequestLog(chrome_log)
    except files.FileShapeError as e:
        log.error("cannot open the chrome log %s; serving without it", e)
    except OSError as e:
        log.error("cannot open the chrome log %s: %s; serving without it", chrome_log, e.strerror or e)
    return runtime.RequestLog("")


class _HubCheck:
    """The hub check's thread, started once the runtime serves, and the
    stopping event it sleeps on."""

    def __init__(self, every, signals):
        self.every, self.signals = every, signals
        self.stopped = threading.Event()

    def start(self):
        if self.every:  # 0: the administrator turned automatic updates off
            self.signals.start_thread(_sync_loop, self.every, self.stopped)

    def stop(self):
        self.stopped.set()


def main(options):
    _set_up_logging()
    # Before anything listens: a stop that comes once the port takes
    # connections must find its handler, not end the process past the clean-up.
    signals = runtime.StopSignals()
    try:
        args = _parse(options)
    except _Usage as e:
        return _fail(e, 2)
    platform = detect_platform()
    try:
        wanted = _settings(args, platform)
        server, secret, taken = _listening(wanted, platform)
    except _CannotServe as e:
        return _fail(e)
    version = versions.running_version()
    server.identity = {"service": "connector", "version": version, "profile": args.profile or "default"}
    server.secret = secret
    server.names = frozenset({wanted.listen.host})
    server.request_log = _request_log(args, platform)
    try:
        # Replaced in one step: on a move, the same address and secret with the new version.
        presence.write(platform, {"listen": args.listen, "address": address.format_address(server.server_address),
                                  "secret": secret, "pid": os.getpid(), "version": version})
    except OSError as e:
        server.close()
        return _fail(f"cannot record the runtime in {presence.record_path(platform)}: {e.strerror or e}")
    moving_to = _serve(server, signals, platform, version, taken and args.listen, _HubCheck(wanted.every, signals))
    if moving_to is None:
        log.info("stopped")
        return 0
    return _move(server, signals, platform, moving_to)


def _serve(server, signals, platform, version, taken, hub_check):
    """Serves until a stop (None; the socket closed, the record removed) or a
    newer tree to move onto (its version; the socket stays open for the next
    image). `taken`: the listen value whose port another process held."""
    where = address.format_address(server.server_address)
    request_log = server.request_log
    watch = moving_to = None
    try:
        log.info("version %s, profile %s, pid %d", files.cut(version or "unknown"), server.identity["profile"],
                 os.getpid())
        if taken:
            log.warning("%s is taken (by another user's runtime or another server); listening on %s instead",
                        taken, where)
        log.info("listening on %s", where)
        request_log(f"listening on {where}")
        from connector.core import watch as tree_watch
        watch = tree_watch.tree_watch(platform, version, time.monotonic)
        moving_to = runtime.serve(server, signals, watch, on_start=hub_check.start)
    finally:
        hub_check.stop()
        if watch is not None:
            watch.close()
        if moving_to is None:
            server.close()
            presence.remove(platform, server.secret)
            request_log("stopped")
        request_log.close()
    return moving_to


def _move(server, signals, platform, version):
    """Starts the same command again on the tree of `version`; the status
    when it cannot, or when a stop came on the way."""
    log.info("version %s was installed; restarting on it", files.cut(version))
    try:
        _restart(server, signals)
    except OSError as e:
        server.close()
        presence.remove(platform, server.secret)
        return _fail(f"cannot restart on version {files.cut(version)}: {e.strerror or e}", 1)
    # Told to stop on the way.
    server.close()
    presence.remove(platform, server.secret)
    log.info("stopped")
    return 0


def _resumed(server, record, listen):
    """The listening socket a former image of this process handed on, when
    this user's record is still that image's for the same listen value;
    else None (and the socket closed)."""
    if server is None:
        return None
    if (record is not None and record.get("pid") == os.getpid() and record["listen"] == listen
            and record["address"] == address.format_address(server.server_address)):
        return server
    server.close()
    return None


def _restart(server, signals):
    """The same command again, in this process: the service manager sees no
    end, the new tree's code is loaded afresh, and the listening socket
    goes on, so that a probe meanwhile waits in its backlog. Returns only
    when a stop came first."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    # Last before the exec: while they are blocked here, a stop may reach
    # another thread, whose note the exec would lose.
    if not signals.hold():
        return
    if os.name == "posix":
        runtime.hand_on(server)
    else:
        server.close()  # a new process there: it listens afresh
    # Blocked here, a stop may still have reached another thread meanwhile,
    # noted by now: it would not outlast the exec.
    if signals.received:
        return
    # orig_argv: the interpreter's own command line, which under the shell is its argv.
    os.execv(sys.executable, sys.orig_argv or sys.argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
