"""The installation's hub records, as enrolment writes them and every user's
updater reads them: the enrolled hub ("hub.json", with the token its
requests carry) and the pinned root of trust ("root.json", or the file
CONNECTOR_HUB_ROOT names).

Beside `core.enroll` rather than in it: the updater reads these at every
check and needs none of what enrolment itself imports.
"""

import json

from connector.core import files, hub_token, trust
from connector.core.hub import HubError, parse_location


def read_record(path, limit, what, error=None, follow_links=False):
    """The bytes of the installation's record `what` at `path`, under the
    rule for files others may reach; None when there is none. `error` (by
    default HubError) says why it cannot be used."""
    error = error or HubError
    try:
        return files.read_regular(path, limit, follow_links)
    except FileNotFoundError:
        return None
    except files.FileShapeError as e:
        raise error(f"{what} {e}") from None
    except OSError as e:
        raise error(f"cannot read {what} {path}: {e.strerror or e}") from None


def _enrolled_record(path, limit):
    data = read_record(path, limit, "the enrolled hub record")
    if data is None:
        return None
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        record = None
    if not isinstance(record, dict) or not isinstance(record.get("hub"), str) or not _token_or_none(record):
        raise HubError(f"{path} is not an enrolled hub record")
    return record


def _token_or_none(record):
    # A token enrolment would refuse (one a hand could write) is never sent.
    token = record.get("token")
    if token is None:
        return True
    try:
        return isinstance(token, str) and bool(hub_token.check(token))
    except ValueError:
        return False


def enrolled(path, limit):
    """The hub that enrolment recorded at `path` (at most `limit` bytes), or "" when there is none."""
    record = _enrolled_record(path, limit)
    return "" if record is None else record["hub"]


def enrolled_token(path, limit, location, max_chars):
    """The token enrolment recorded at `path` with its hub when `location`
    is that same https: hub (after parsing: another spelling of the
    address counts), else "": another hub never gets it. A record that
    cannot be used gives none, as it gives no hub."""
    try:
        record = _enrolled_record(path, limit)
        if record is None or not record.get("token"):
            return ""
        mine, asked = (parse_location(text, max_chars) for text in (record["hub"], location))
    except HubError:
        return ""
    return record["token"] if mine.kind == asked.kind == "https" and mine.url == asked.url else ""


def read_pinned(path, limit, label=None, follow_links=True):
    """The root document at `path` (a file only root or this user can
    write, at most `limit` bytes), checked against its own keys, or None
    when there is no file; TrustError when it is unusable."""
    data = read_record(path, limit, "the root of trust", trust.TrustError, follow_links)
    return None if data is None else trust.self_signed_root(data, label or path)


def pinned_root(platform, settings, config):
    """The installation's root of trust, from the installation alone: the
    file its own CONNECTOR_HUB_ROOT names, else the one enrolment stored;
    None when it has neither."""
    named = settings.get("CONNECTOR_HUB_ROOT")
    if named:
        root = read_pinned(named, config.max_root_bytes)
        if root is None:
            raise trust.TrustError(f"the root of trust {named}, named by CONNECTOR_HUB_ROOT in {platform.env_path()}, "
                                   f"does not exist")
        return root
    return read_pinned(str(platform.root_record_path()), config.max_root_bytes, follow_links=False)
