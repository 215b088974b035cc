import socket


class Controller:
    def run_update(self, progress):
        progress("checking")
        progress("up to date")


def build_default_controller():
    return Controller()


def _probe_cdp(listen):
    host, _, port = listen.rpartition(":")
    if not host or not port.isdigit():
        return False
    try:
        with socket.create_connection((host, int(port)), timeout=1):
            return True
    except OSError:
        return False
