"""The background runtime's entry point: `main(options)`."""

import argparse
import sys
import threading

from connector.core import address, env_file, runtime, state_sync, updater
from connector.platform import detect_platform


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _parser():
    p = _Parser(prog="tollvane-connector run", add_help=False)
    p.add_argument("--listen", default="")
    p.add_argument("--profile", default="")
    p.add_argument("--chrome-log", default="")
    return p


def _fail(message, status=2):
    print(f"tollvane-connector run: {message}", file=sys.stderr)
    return status


def _sync_loop(every, log, stopped):
    """Asks the hub now and then; a newer tree is applied by a detached shell."""
    applying = None
    while not stopped.wait(every):
        if applying is not None and applying.poll() is None:
            continue
        applying = state_sync.sync(log)


def main(options):
    try:
        args = _parser().parse_args(options)
    except _Usage as e:
        return _fail(e)
    platform = detect_platform()
    try:
        settings = env_file.read_env(platform.env_path())
    except env_file.EnvFileError as e:
        return _fail(e, 1)
    if not args.listen:
        return _fail(f"no listen address: set CONNECTOR_LISTEN in {platform.env_path()}")
    try:
        host, port = address.parse_address(args.listen)
        family, sockaddr = address.resolve(host, port)
    except (ValueError, OSError) as e:
        return _fail(f"listen address {args.listen!r}: {e}")
    # Only the installation's own file may open the runtime to other hosts.
    if not address.is_loopback(sockaddr) and not env_file.is_true(settings.get("CONNECTOR_ALLOW_REMOTE", "")):
        return _fail(f"listen address {args.listen!r} is not on loopback "
                     f"(set CONNECTOR_ALLOW_REMOTE=1 in {platform.env_path()} to allow it)")
    text = env_file.setting(settings, "CONNECTOR_SYNC_SECONDS")
    try:
        every = float(text) if text else None
        if every is not None and not 0 < every <= 7 * 86400:
            raise ValueError
    except ValueError:
        return _fail(f"CONNECTOR_SYNC_SECONDS must be a number of seconds up to a week, not {text!r}")
    try:
        log = runtime.Log(args.chrome_log)
    except OSError as e:
        return _fail(f"cannot open the chrome log: {e}", 1)
    identity = {"service": "connector", "version": updater.running_version(), "profile": args.profile or "default"}
    stopped = threading.Event()

    def start_sync():
        if every is not None:
            threading.Thread(target=_sync_loop, args=(every, log, stopped), daemon=True).start()

    try:
        return runtime.serve(family, sockaddr, identity, log, on_start=start_sync)
    except OSError as e:
        return _fail(f"cannot listen on {args.listen}: {e.strerror or e}", 1)
    finally:
        stopped.set()
        log.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
