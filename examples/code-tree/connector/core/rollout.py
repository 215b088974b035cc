"""Whether this machine takes a release now: the publisher's staged rollout
and its withdrawals, decided from the believed manifest and this machine's
key alone. Nothing here reads or writes; `core.machine_key` finds the key.

Each machine falls in one of BUCKETS buckets per release: an HMAC keyed by
the machine's key over the release's version and SHA-256, so that the
machines that go first differ from one release to the next, and no one who
lacks the key can tell which bucket a machine is in. A manifest's share
takes the buckets below it.
"""

import hashlib
import hmac

from connector.core.hub_format import BUCKETS
from connector.core.versions import is_newer

# This application's own ID, over which a machine's ID is hashed, as
# systemd's sd_id128_get_machine_app_specific() does: the raw machine ID,
# which other programs use and may show, never leaves this module.
APP_ID = bytes.fromhex("4f1c8e2ab76d4b0e9a35d1c70e6b82f4")


def machine_key(machine_id):
    """The application-specific ID (16 bytes) of the text of a machine-id
    file (32 hexadecimal digits), or None when it holds none."""
    text = machine_id.strip()
    if len(text) != 32:
        return None
    try:
        raw = bytes.fromhex(text)
    except ValueError:
        return None
    if not any(raw):
        return None  # all zeros: an image not yet given its own ID
    out = bytearray(hmac.new(raw, APP_ID, hashlib.sha256).digest()[:16])
    # A version 4 UUID, as systemd makes of it.
    out[6] = (out[6] & 0x0F) | 0x40
    out[8] = (out[8] & 0x3F) | 0x80
    return bytes(out)


def bucket(key, version, sha256):
    """The machine's bucket, 0 to BUCKETS - 1, for the release (version, sha256)."""
    digest = hmac.new(key, f"{version}\0{sha256}".encode("utf-8", "surrogateescape"), hashlib.sha256).digest()
    return int.from_bytes(digest[:8], "big") % BUCKETS


def share_text(share):
    """A share of buckets as the publisher gives it, in percent: 10, 0.1, 2.5."""
    whole, tenth = divmod(share, BUCKETS // 100)
    return f"{whole}" if not tenth else f"{whole}.{tenth}"


def is_withdrawn(manifest, installed):
    """True when the manifest withdraws the version installed and offers another."""
    return bool(installed) and installed in manifest.withdrawn and manifest.version != installed


def moves(manifest, installed):
    """True when the manifest's version is the one to install over `installed`:
    a newer one, or any other once `installed` is withdrawn."""
    return is_newer(manifest.version, installed) or is_withdrawn(manifest, installed)


def staged(manifest, installed):
    """True when whether the manifest's release is taken depends on the
    machine's bucket or on a halt (and so needs the machine's key)."""
    if not moves(manifest, installed) or is_withdrawn(manifest, installed):
        return False  # a machine on a withdrawn version leaves it at once
    return manifest.halted or (not manifest.critical and manifest.share < BUCKETS)


def held_line(manifest, installed, key):
    """The line saying why this machine does not take the manifest's
    release now, or "" when it does; `key`: the machine's key (machine_key,
    or the per-user random one), needed only when `staged`."""
    if not staged(manifest, installed):
        return ""
    shown = share_text(manifest.share)
    if manifest.halted:
        return (f"the rollout of {manifest.version} is halted at {shown} % of machines; this one stays on "
                f"{installed or 'no version'}")
    if bucket(key, manifest.version, manifest.sha256) < manifest.share:
        return ""
    return f"{manifest.version} is being rolled out to {shown} % of machines; this one's turn has not come"
