"""What a hub holds, as the publisher writes it and the updater reads it: the
names of its files and the form of its signed documents.

The fetcher, trust and make_bundle.py all take them from here, so that a new
file or field of a hub is one edit. It imports nothing of the tree: the
publisher loads it beside its own tarfile and argparse, and trust, which
must not import the fetcher, takes its names from here as the fetcher does.

Every document is {"signed": {...}, "signatures": [{"keyid", "sig"}]}; the
signatures are over the canonical JSON of "signed" (keys sorted, no spaces,
ASCII with \\u escapes). A key's ID is the SHA-256 of its 32 raw bytes.
"""

import datetime
import hashlib
import json

MANIFEST = "manifest.json"
ROOT_SUFFIX = ".root.json"  # the hub's later roots of trust: 2.root.json, 3.root.json, ...

ROLES = ("root", "manifest")
DOCUMENT_FIELDS = frozenset({"signed", "signatures"})
SIGNATURE_FIELDS = frozenset({"keyid", "sig"})
ROOT_FIELDS = frozenset({"type", "version", "expires", "keys", "roles"})
KEY_FIELDS = frozenset({"keytype", "public"})
KEY_TYPE = "ed25519"
ROLE_FIELDS = frozenset({"keyids", "threshold"})
# A manifest's texts; "size", the bundle's length in bytes, may come beside them.
MANIFEST_TEXTS = ("version", "sha256", "bundle")
# A staged release: {"share": buckets of BUCKETS that take it now, "halted",
# "critical"}; and the versions a manifest withdraws. Both are optional:
# without them a release goes to every machine and none is withdrawn.
ROLLOUT = "rollout"
ROLLOUT_FIELDS = frozenset({"share", "halted", "critical"})
WITHDRAWN = "withdrawn"
BUCKETS = 1000
_TIME = "%Y-%m-%dT%H:%M:%SZ"


def root_name(version):
    """The hub file of root `version` (from 2: the first is pinned, not served)."""
    return f"{version}{ROOT_SUFFIX}"


def bundle_name(version):
    return f"connector-{version}.tar.gz"


def canonical(signed):
    """The bytes a document's signatures cover."""
    return json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def key_id(public):
    return hashlib.sha256(public).hexdigest()


def format_time(moment):
    return moment.astimezone(datetime.timezone.utc).strftime(_TIME)


def parse_time(text):
    """An expiry, "YYYY-MM-DDTHH:MM:SSZ" (UTC), or None."""
    if not isinstance(text, str) or len(text) != 20 or text[10] != "T" or text[-1] != "Z":
        return None
    try:
        moment = datetime.datetime.strptime(text, _TIME)
    except ValueError:
        return None
    return moment.replace(tzinfo=datetime.timezone.utc)


def document(signed, signatures):
    """A signed document; `signatures`: (key ID, signature bytes) pairs."""
    return {"signed": signed, "signatures": [{"keyid": keyid, "sig": sig.hex()} for keyid, sig in signatures]}


def root_signed(root_keys, manifest_keys, version, expires, root_threshold, manifest_threshold):
    """The signed part of a root naming the raw public keys of each role."""
    keys = {key_id(k): {"keytype": KEY_TYPE, "public": k.hex()} for k in [*root_keys, *manifest_keys]}
    return {"type": "root", "version": version, "expires": expires, "keys": keys,
            "roles": {"root": {"keyids": [key_id(k) for k in root_keys], "threshold": root_threshold},
                      "manifest": {"keyids": [key_id(k) for k in manifest_keys], "threshold": manifest_threshold}}}


def manifest_signed(serial, expires, fields):
    """The signed part of a manifest offering the bundle `fields` (version, sha256, bundle, size)."""
    return {"type": "manifest", "serial": serial, "expires": expires, **fields}


def serial_of(document):
    """The serial of a signed manifest as the publisher reads its hub's; KeyError or TypeError when it has none."""
    return document["signed"]["serial"]
