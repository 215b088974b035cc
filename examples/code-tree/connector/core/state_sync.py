"""Keeps the per-user tree in step with the hub by starting the shell again.

The running process must not swap the tree it was loaded from under itself,
so a newer version is applied by a second, detached shell (`update-apply`),
which outlives this one if need be.
"""

import os
import subprocess
import sys

from connector.core import files, updater
from connector.platform import detect_platform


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


def sync(log=lambda message: None, platform=None):
    """Starts an update-apply when the hub offers a newer tree; returns its Popen or None."""
    platform = platform or detect_platform()
    try:
        manifest = updater.available(platform)
    except (updater.UpdateError, OSError, ValueError) as e:
        log(f"sync: {e}")
        return None
    if manifest is None:
        return None
    log(f"sync: the hub offers {files.cut(manifest.version)}; starting update-apply")
    platform.loose_parent.mkdir(parents=True, exist_ok=True)
    return start_update_apply(log_path=platform.loose_parent / "update-apply.log")
