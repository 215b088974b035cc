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
from connector.platform import detect_platform

# What the user unit does not restart on (RestartPreventExitStatus): a
# runtime that cannot serve as configured would only fail again.
CONFIG_STATUS = getattr(os, "EX_CONFIG", 78)  # sysexits.h; Windows has no such names

log = logging.getLogger("connector.runtime")


OPTIONS = ("listen", "profile", "chrome-log")


class _Usage(Exception):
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


def _answers(record):
    """True when the runtime a record names answers with its secret."""
    from connector.gui import controller
    return controller.probe_record(record) is not None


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
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        return _fail(e)
    if not args.listen:
        return _fail(f"no listen address: set CONNECTOR_LISTEN in {platform.env_path()}")
    try:
        host, port = address.parse_address(args.listen)
        family, sockaddr = address.resolve(host, port)
    except (ValueError, OSError) as e:
        return _fail(f"listen address {files.shown(args.listen)}: {e}")
    # Only the installation's own file may open the runtime to other hosts.
    if not address.is_loopback(sockaddr) and not settings.get("CONNECTOR_ALLOW_REMOTE"):
        return _fail(f"listen address {files.shown(args.listen)} is not on loopback "
                     f"(set CONNECTOR_ALLOW_REMOTE=1 in {platform.env_path()} to allow it)")
    try:
        every = settings.get("CONNECTOR_SYNC_SECONDS")
    except config.SettingError as e:
        return _fail(e)
    server = runtime.inherited()
    earlier = presence.read(platform)
    server = _resumed(server, earlier, args.listen)
    resumed = server is not None
    if resumed:
        secret = earlier["secret"]  # a probe that read the record before the move still holds it
    else:
        if earlier is not None and earlier.get("pid") != os.getpid() and _answers(earlier):
            return _fail(f"this user's runtime is already running at {files.cut(earlier['address'])} "
                         f"(pid {files.cut(earlier.get('pid'))})")
        try:
            server, taken = runtime.bind(family, sockaddr)
        except OSError as e:
            return _fail(f"cannot listen on {files.cut(args.listen)}: {e.strerror or e}")
        secret = presence.new_secret()

    version = versions.running_version()
    server.identity = {"service": "connector", "version": version, "profile": args.profile or "default"}
    server.secret = secret
    server.names = frozenset({host})
    where = address.format_address(server.server_address)
    chrome_log = args.chrome_log
    try:
        chrome_log = _chrome_log_path(args.chrome_log, platform)
        request_log = runtime.RequestLog(chrome_log)
    except files.FileShapeError as e:
        log.error("cannot open the chrome log %s; serving without it", e)
        request_log = runtime.RequestLog("")
    except OSError as e:
        log.error("cannot open the chrome log %s: %s; serving without it", chrome_log, e.strerror or e)
        request_log = runtime.RequestLog("")
    server.request_log = request_log
    stopped = threading.Event()
    try:
        # Replaced in one step: on a move, the same address and secret with the new version.
        presence.write(platform, {"listen": args.listen, "address": where, "secret": secret,
                                  "pid": os.getpid(), "version": version})
    except OSError as e:
        server.close()
        return _fail(f"cannot record the runtime in {presence.record_path(platform)}: {e.strerror or e}")
    watch = moving_to = None
    try:
        log.info("version %s, profile %s, pid %d", files.cut(version or "unknown"), server.identity["profile"],
                 os.getpid())
        if not resumed and taken:
            log.warning("%s is taken (by another user's runtime or another server); listening on %s instead",
                        args.listen, where)
        log.info("listening on %s", where)
        request_log(f"listening on {where}")

        def start_sync():
            if every:  # 0: the administrator turned automatic updates off
                threading.Thread(target=_sync_loop, args=(every, stopped), daemon=True).start()

        from connector.core import watch as tree_watch
        watch = tree_watch.tree_watch(platform, version, time.monotonic)
        moving_to = runtime.serve(server, signals, watch, on_start=start_sync)
    finally:
        stopped.set()
        if watch is not None:
            watch.close()
        if moving_to is None:
            server.close()
            presence.remove(platform, secret)
            request_log("stopped")
        request_log.close()
    if moving_to is None:
        log.info("stopped")
        return 0
    log.info("version %s was installed; restarting on it", files.cut(moving_to))
    try:
        _restart(server, signals)
    except OSError as e:
        server.close()
        presence.remove(platform, secret)
        return _fail(f"cannot restart on version {files.cut(moving_to)}: {e.strerror or e}", 1)
    # Told to stop on the way.
    server.close()
    presence.remove(platform, secret)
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
