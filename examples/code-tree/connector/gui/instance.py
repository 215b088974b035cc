"""One window per user session (per display): the window listens on a Unix
socket in the loose parent; a second start asks it to come forward and
ends, and a test asks it what it shows."""

import json
import os
import socket
import stat


def _socket_path(platform):
    """Where this user's window of this display listens for a second start."""
    display = os.environ.get("WAYLAND_DISPLAY") or os.environ.get("DISPLAY", "")
    name = "".join(c if c.isalnum() or c in ".-_" else "_" for c in display) or "none"
    path = os.path.join(platform.loose_parent_text, f"app-{name}.sock")
    return path if len(os.fsencode(path)) < 100 else None


def ask_window(path, request, seconds=2):
    """The answer of the window listening at path to request (b"raise",
    b"state"), or None when none answers."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(seconds)
            s.connect(os.fspath(path))
            s.sendall(request + b"\n")
            answer = b""
            while len(answer) < 1 << 20 and (chunk := s.recv(64 * 1024)):
                answer += chunk
            return answer
    except OSError:
        return None


def _raise_running(path):
    """True when a window of this user's session took the request to come forward."""
    return ask_window(path, b"raise") == b"ok\n"


def claim(platform):
    """The listening socket of this session's one window, or None where there
    can be none (no Unix sockets, a path too long). Raises FileExistsError
    when another window took the request to come forward."""
    path = _socket_path(platform) if hasattr(socket, "AF_UNIX") else None
    if path is None:
        return None
    for _ in range(2):
        if _raise_running(path):
            raise FileExistsError(path)
        try:
            os.makedirs(platform.loose_parent_text, exist_ok=True)
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)  # left by a window that ended without cleaning up
        except FileNotFoundError:
            pass
        except OSError:
            return None
        listener = socket.socket(socket.AF_UNIX)
        try:
            listener.bind(os.fspath(path))
            os.chmod(path, 0o600)
            listener.listen(4)
            listener.setblocking(False)
            return listener
        except OSError:
            listener.close()  # another window started at the same moment: ask it again
    return None


def release(listener):
    path = listener.getsockname()
    listener.close()
    try:
        os.unlink(path)
    except OSError:
        pass


def serve_request(listener, window):
    """A second start asks to raise the window; a test asks what it shows."""
    try:
        conn, _ = listener.accept()
    except OSError:
        return
    with conn:
        conn.settimeout(1)  # only this user can connect: a peer that stalls is a broken start
        try:
            request = conn.recv(16)
            if request.startswith(b"raise"):
                window.bring_forward()
                conn.sendall(b"ok\n")
            elif request.startswith(b"state"):
                conn.sendall(json.dumps(window.painted()).encode() + b"\n")
        except OSError:
            pass
