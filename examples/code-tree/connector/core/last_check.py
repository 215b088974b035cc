"""This user's last check of the hub, whichever process made it (`update`
in a terminal, the window's button, the runtime's own check), so that the
window can say when it was and what came of it.

Kept in `<loose parent>/last-check.json`, put in place by a rename, which is
what the window's watch of that directory sees.
"""

import json
import os
import time

from connector.core import durable, files

NAME = "last-check.json"
_MAX_BYTES = 16 * 1024


def write(platform, ok, text, now=None):
    """Records a check that came to `text`; a user with no per-user place
    yet has nothing to record into, and a record that cannot be written
    is no reason for the check to fail."""
    if not os.path.isdir(platform.loose_parent_text):
        return
    record = {"at": int(time.time() if now is None else now), "ok": bool(ok), "result": str(text)}
    try:
        durable.replace_file(os.path.join(platform.loose_parent_text, NAME), json.dumps(record).encode())
    except OSError:
        pass


def read(platform):
    """(seconds since the epoch, ok, result) of the last check, or None."""
    try:
        data = files.read_regular(os.path.join(platform.loose_parent_text, NAME), _MAX_BYTES, follow_links=False)
        record = json.loads(data.decode("utf-8"))
        at, ok, result = record["at"], record["ok"], record["result"]
    except (OSError, files.FileShapeError, ValueError, KeyError, TypeError, RecursionError):
        return None
    if type(at) is not int or type(ok) is not bool or not isinstance(result, str):
        return None
    return at, ok, result
