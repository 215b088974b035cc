"""Keeps the per-user tree in step with the hub by starting the shell again.

The running process must not swap the tree it was loaded from under itself,
so a newer version is applied by a second, detached shell (`update-apply`),
which outlives this one if need be.
"""

import os
import subprocess
import sys

from connector.core import files, last_check, updater
from connector.core.errors import ConnectorError
from connector.core.record import Frozen
from connector.platform import detect_platform


class Checked(Frozen):
    """What one check came to: `failed`, with the seconds the hub asked to
    be left alone for (None: it named none), and the update-apply it
    started (None: none)."""
    __slots__ = ("failed", "retry_after", "applying")
    _defaults = dict(failed=False, retry_after=None, applying=None)


def start_update_apply(words=(), log_path=None):
    """Starts `<shell> update-apply WORDS` detached; returns its Popen."""
    out = open(log_path, "ab") if log_path else subprocess.DEVNULL
    try:
        kwargs = {"stdin": subprocess.DEVNULL, "stdout": out, "stderr": subprocess.STDOUT, "close_fds": True}
        if os.name == "nt":
            kwargs["creationflags"] = subprocess.DETACHED_PROCESS | subprocess.CREATE_NEW_PROCESS_GROUP
        else:
            kwargs["start_new_session"] = True
        return subprocess.Popen([sys.executable, "update-apply", *words], **kwargs)
    finally:
        if log_path:
            out.close()


def sync(log=lambda message: None, platform=None, clock=None):
    """Asks the hub and starts an update-apply when it offers a newer tree;
    returns what came of it, a Checked. Without a hub there is nothing to
    ask, and nothing is said: a machine not enrolled yet is no fault; nor
    is a release its rollout or the administrator's controls hold back at
    clock() (local time; None: now)."""
    platform = platform or detect_platform()
    try:
        manifest = updater.available(platform, clock=clock)
    except updater.NoHub:
        return Checked()
    except updater.HeldBack as e:
        log(f"sync: {e}")
        last_check.write(platform, True, str(e), held=True)
        return Checked()
    except ConnectorError as e:
        log(f"sync: {e}")
        last_check.write(platform, False, f"check failed: {e}")
        return Checked(True, getattr(e, "retry_after", None))
    if manifest is None:
        last_check.write(platform, True, "nothing newer on the hub")
        return Checked()
    log(f"sync: the hub offers {files.cut(manifest.version)}; starting update-apply")
    last_check.write(platform, True, f"the hub offers {files.cut(manifest.version)}; installing it")
    try:
        platform.loose_parent.mkdir(parents=True, exist_ok=True)
        return Checked(applying=start_update_apply([updater.AUTOMATIC],
                                                   log_path=platform.loose_parent / "update-apply.log"))
    except OSError as e:
        log(f"sync: cannot start update-apply: {e.strerror or e}")
        return Checked(True)
