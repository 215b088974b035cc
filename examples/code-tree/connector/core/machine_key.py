"""This machine's key for staged rollouts (`core.rollout`): the
application-specific ID of the machine's own ID where the system has one
(the platform names the file), else a random ID kept in the user's own
place, made once, so that each user's bucket stays where it fell."""

import os

from connector.core import durable, files, rollout

NAME = "rollout-id"
_MAX_BYTES = 256


def _machine(path):
    """The application-specific ID from the machine-id file at `path`, or
    None when there is none, or it cannot be read or holds no ID."""
    if not path:
        return None
    try:
        data = files.read_regular(path, _MAX_BYTES, follow_links=True)
        return rollout.machine_key(data.decode("ascii"))
    except (OSError, files.FileShapeError, UnicodeDecodeError):
        return None


def _kept(path):
    try:
        text = files.read_regular(path, _MAX_BYTES, follow_links=False).decode("ascii").strip()
        raw = bytes.fromhex(text)
    except (OSError, files.FileShapeError, ValueError):
        return None
    return raw if len(raw) == 16 else None


def _per_user(user_dir):
    """The random ID kept at `user_dir`/rollout-id, made when missing."""
    path = os.path.join(user_dir, NAME)
    key = _kept(path)
    if key is not None:
        return key
    key = os.urandom(16)
    try:
        os.makedirs(user_dir, exist_ok=True)
        new = f"{path}.{os.getpid()}.new"
        durable.replace_file(new, key.hex().encode() + b"\n", sync=True)
        try:
            if os.path.lexists(path):  # there, but holds no ID: replaced
                os.replace(new, path)
            else:
                # A link fails where another process was first: its ID is the one kept.
                os.link(new, path)
        except FileExistsError:
            pass
        finally:
            if os.path.lexists(new):
                os.unlink(new)
        durable.sync_dir(user_dir)
    except OSError:
        return key  # nowhere to keep it: this check's own, decided afresh at the next
    return _kept(path) or key


def key(machine_id_path, user_dir):
    """This machine's key: from the machine-id file at `machine_id_path`
    ("": the system has none), else this user's random one in `user_dir`."""
    return _machine(machine_id_path) or _per_user(user_dir)
