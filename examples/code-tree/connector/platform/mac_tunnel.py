"""`tunnel-daemon CONFIG` (macOS, root): brings the WireGuard tunnel of CONFIG up
with wg-quick, keeps it up until SIGTERM or SIGINT, then brings it down."""

import os
import signal
import subprocess
import sys

# A root command must not find its tools through PATH.
WG_QUICK = ("/usr/local/bin/wg-quick", "/opt/homebrew/bin/wg-quick")


def _say(message):
    print(f"tollvane-connector tunnel-daemon: {message}", file=sys.stderr)


def main(words):
    if sys.platform != "darwin":
        _say("the tunnel daemon runs only on macOS")
        return 1
    if len(words) != 1 or words[0].startswith("-"):
        _say("usage: tollvane-connector tunnel-daemon CONFIG")
        return 2
    if os.geteuid() != 0:
        _say("the tunnel daemon needs root rights")
        return 1
    config = os.path.abspath(words[0])
    if not os.path.isfile(config):
        _say(f"no tunnel configuration at {config}")
        return 2
    tool = next((t for t in WG_QUICK if os.access(t, os.X_OK)), None)
    if tool is None:
        _say("wg-quick is not installed (looked in " + ", ".join(WG_QUICK) + ")")
        return 1
    up = subprocess.run([tool, "up", config])
    if up.returncode != 0:
        return up.returncode
    stopping = []
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda signum, frame: stopping.append(signum))
    while not stopping:
        signal.pause()
    return subprocess.run([tool, "down", config]).returncode
