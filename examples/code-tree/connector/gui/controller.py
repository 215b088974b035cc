"""The desktop controller: the update the app (and `update`) runs, and the runtime probe."""

import http.client
import json
import socket
import time

from connector.core import address, updater
from connector.core.runtime import PROBE_PATH
from connector.platform import detect_platform

PROBE_SECONDS = 1.0


class Controller:
    def __init__(self, platform):
        self.platform = platform

    def run_update(self, progress=print):
        return updater.apply_update(progress, self.platform)


def build_default_controller():
    return Controller(detect_platform())


def _probe_cdp(listen):
    """True when the runtime at `listen` answers its probe within a second."""
    deadline = time.monotonic() + PROBE_SECONDS
    try:
        host, port = address.parse_address(listen or "")
        sock = socket.create_connection((host, port), timeout=PROBE_SECONDS)
    except (ValueError, OSError):
        return False
    conn = http.client.HTTPConnection(host, port)
    conn.sock = sock
    try:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        conn.request("GET", PROBE_PATH)
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        response = conn.getresponse()
        if response.status != 200:
            return False
        body = json.loads(response.read(64 * 1024))
    except (OSError, http.client.HTTPException, ValueError):
        return False
    finally:
        conn.close()
    return isinstance(body, dict) and body.get("service") == "connector"
