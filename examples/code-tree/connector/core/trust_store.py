"""This user's trust state on disk, beside the per-user tree: a file per
pinned root in "trust/" (`trust.State.record` says what it holds; older
trees read it, so its form stays), the manifest last believed beside it.

A module of its own rather than a part of `core.storage`: that one keeps the
per-user tree (the lock, the download, the swap) and is long already, while
this is all that trust's decisions need written, and enrolment, which keeps
no state, needs neither.
"""

import hashlib
import os

from connector.core import durable, files, trust
from connector.core.errors import refusals
from connector.core.hub import Copy, Validators

STATE_DIR = "trust"
KEPT_SUFFIX = ".manifest.json"


def pin_id(pinned):
    return hashlib.sha256(pinned.data).hexdigest()[:16] if pinned else "unsigned"


def state_path(loose_parent, pinned):
    return os.path.join(loose_parent, STATE_DIR, pin_id(pinned) + ".json")


def kept_path(state):
    return state.path[:-len(".json")] + KEPT_SUFFIX


def _read(path, pinned, limit):
    try:
        data = files.read_regular(path, limit)
    except FileNotFoundError:
        return None
    except (OSError, files.FileShapeError) as e:
        raise trust.TrustError(f"cannot read the trust state {path}: {getattr(e, 'strerror', None) or e}") from None
    return trust.parse_state(data, path, pinned)


def load(loose_parent, pinned, limit):
    """This user's state under the pinned root (None: the opt-out), its file
    at most `limit` bytes; a new one, from the pinned root itself, when there
    is none yet."""
    path = state_path(loose_parent, pinned)
    return _read(path, pinned, limit) or trust.State(path, pinned)


def kept_copy(state, source, limit):
    """The manifest last believed from the hub `source`, as a Copy with its
    validators; None when there is none, or its bytes are missing or not the
    ones believed."""
    kept = state.kept_for(source)
    if kept is None:
        return None
    try:
        data = files.read_regular(kept_path(state), limit, follow_links=False)
    except (OSError, files.FileShapeError):
        return None
    if not state.kept_is(data):
        return None
    return Copy(data, Validators(kept["etag"], kept["last_modified"]), fresh=False)


@refusals
def save(state, limit):
    """Writes `state` in one step (the kept manifest first, so that a state
    never names bytes that are not there); never lowers what another
    process saved meanwhile."""
    try:
        current = _read(state.path, state.root, limit)
    except trust.TrustError:
        current = None
    state.merge(current)
    os.makedirs(os.path.dirname(state.path), mode=0o700, exist_ok=True)
    if state.copy is not None:
        durable.replace_file(kept_path(state), state.copy, sync=True)
        state.copy = None
    durable.replace_file(state.path, state.record(), sync=True)
