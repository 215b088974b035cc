"""This user's last check of the hub, whichever process made it (`update`
in a terminal, the window's button, the runtime's own check), so that the
window can say when it was and what came of it.

Kept in `<loose parent>/last-check.json`, put in place by a rename, which is
what the window's watch of that directory sees.
"""

import os
import time

from connector.core import durable, files

NAME = "last-check.json"
_MAX_BYTES = 16 * 1024


def write(platform, ok, text, now=None, held=False):
    """Records a check that came to `text` (`held`: a newer release the
    administrator's controls held back); a user with no per-user place
    yet has nothing to record into, and a record that cannot be written
    is no reason for the check to fail."""
    if not os.path.isdir(platform.loose_parent_text):
        return
    record = {"at": int(time.time() if now is None else now), "ok": bool(ok), "result": str(text)}
    if held:
        record["held"] = True
    import json
    try:
        durable.replace_file(os.path.join(platform.loose_parent_text, NAME), json.dumps(record).encode())
    except OSError:
        pass


def read(platform):
    """(seconds since the epoch, ok, result, held) of the last check, or None."""
    try:
        data = files.read_regular(os.path.join(platform.loose_parent_text, NAME), _MAX_BYTES, follow_links=False)
    except (OSError, files.FileShapeError):
        return None
    import json  # `status` asks at every start: no JSON to load where there was no check
    try:
        record = json.loads(data.decode("utf-8"))
        at, ok, result, was_held = record["at"], record["ok"], record["result"], record.get("held", False)
    except (OSError, files.FileShapeError, ValueError, KeyError, TypeError, RecursionError):
        return None
    if type(at) is not int or type(ok) is not bool or not isinstance(result, str) or type(was_held) is not bool:
        return None
    return at, ok, result, was_held
