"""Which hub metadata to believe.

The installation pins a root of trust: a signed root document naming the
Ed25519 keys of each role ("root", "manifest") and how many of them must
sign (the threshold), with its own version and expiry. The hub's manifest,
which says which tree to install, is signed by the manifest role, carries a
serial that never goes back and an expiry after which it is refused. A hub
rotates its keys by publishing "N.root.json" for each next version N: each
is accepted only when a threshold of the previous root's root keys and of
its own sign it, one version at a time.

The documents' form is `core.hub_format`'s. What a user has come to trust
(the newest root, the highest serial and which manifest was believed at it,
a tree that failed, the last manifest believed with the validators it came
with) is a State, kept per user and per pinned root by `core.trust_store`.
A manifest at the serial already believed is taken only when it is the same
document: otherwise whoever holds a manifest key could keep two at one
serial and move clients between them. A kept manifest is checked again, as
a fresh one is, whenever the hub says it is still its manifest.

Everything here decides and nothing reads, writes or prints: each function
takes bytes (or a document) and the state it has, and answers with what to
believe or a TrustError. Whoever fetched the bytes saves what was believed.
"""

import datetime
import hashlib
import hmac
import json

from connector.core import files, objects, signing
from connector.core.hub_format import (DOCUMENT_FIELDS, KEY_FIELDS, KEY_TYPE, MANIFEST_TEXTS, ROLE_FIELDS, ROLES,
                                       ROOT_FIELDS, SIGNATURE_FIELDS, canonical, format_time, key_id, parse_time)
from connector.core.record import Frozen, Record
from connector.core.errors import ConnectorError


class TrustError(ConnectorError):
    pass


class Manifest(Frozen):
    # size: the bundle's length in bytes, where the hub declares it;
    # signed_sha256: the SHA-256 of the signed part's canonical form;
    # objects: the tree's root directory object (objects.Root), or None when
    # the hub publishes none this reader knows: then the bundle alone
    __slots__ = ("version", "sha256", "bundle", "size", "serial", "expires", "signed_sha256", "objects")
    _defaults = dict(size=None, serial=0, expires="", signed_sha256="", objects=None)


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"duplicate key {files.shown(key, 40)}")
        out[key] = value
    return out


def _no_floats(text):
    raise ValueError("a number that is not whole")


def _lone_surrogate(document):
    """The first text, key or value at any depth, that holds a lone
    surrogate (a \\ud800 escape unpaired), or None."""
    # Without recursion: a document as deep as the reader takes must not end in a RecursionError here.
    pending = [document]
    while pending:
        value = pending.pop()
        if isinstance(value, str):
            if not value.isascii():
                try:
                    value.encode("utf-8")
                except UnicodeEncodeError:
                    return value
        elif isinstance(value, dict):
            pending.extend(value)
            pending.extend(value.values())
        elif isinstance(value, list):
            pending.extend(value)
    return None


def parse_json(data, label):
    """JSON as a hub may send it, read strictly: no duplicate keys, no
    fractions, no text that is not UTF-8, no lone surrogates; depth and size
    bounded by the reader."""
    try:
        document = json.loads(data.decode("utf-8"), object_pairs_hook=_no_duplicates, parse_float=_no_floats,
                              parse_constant=_no_floats)
    except (ValueError, RecursionError) as e:
        reason = "nested too deeply" if isinstance(e, RecursionError) else files.shown(str(e), 80)[1:-1]
        raise TrustError(f"{label} is not JSON: {reason}") from None
    text = _lone_surrogate(document)
    if text is not None:
        raise TrustError(f"{label} is not JSON: a lone surrogate in the text {files.shown(text, 40)}")
    return document


def _printable(value):
    """A text field a message or a file name may show: printable, no lone surrogates."""
    return isinstance(value, str) and value.isprintable()


def _whole(value, low=0):
    return type(value) is int and low <= value < 1 << 63


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def envelope(data, label, kind):
    """(signed, signatures) of a document of `kind`, checked for shape only."""
    document = parse_json(data, label) if isinstance(data, (bytes, bytearray)) else data
    if not isinstance(document, dict) or set(document) != DOCUMENT_FIELDS:
        raise TrustError(f"{label} is not signed metadata: it needs exactly \"signed\" and \"signatures\"")
    signed, signatures = document["signed"], document["signatures"]
    if not isinstance(signed, dict) or signed.get("type") != kind:
        raise TrustError(f"{label} is not {kind} metadata")
    if not isinstance(signatures, list) or not all(
            isinstance(s, dict) and set(s) == SIGNATURE_FIELDS and _printable(s["keyid"]) and _printable(s["sig"])
            for s in signatures):
        raise TrustError(f"{label}: signatures must be a list of {{\"keyid\", \"sig\"}}")
    return signed, signatures


def _hex(text, length):
    if not isinstance(text, str) or len(text) != length * 2:
        return None
    try:
        return bytes.fromhex(text)
    except ValueError:
        return None


class Root(Frozen):
    # keys: key ID -> raw public key; roles: role -> (key IDs, threshold);
    # data: the document as it came, kept as it came
    __slots__ = ("version", "expires", "keys", "roles", "signed", "signatures", "data")

    def expires_text(self):
        return format_time(self.expires)

    def verify(self, role, signed, signatures, what):
        """Raises TrustError unless a threshold of `role`'s keys signed `signed`."""
        keyids, threshold = self.roles[role]
        message = canonical(signed)
        good, bad, unknown = set(), [], []
        for s in signatures:
            if s["keyid"] not in keyids:
                unknown.append(s["keyid"])
                continue
            raw = _hex(s["sig"], signing.SIGNATURE_BYTES)
            if raw is not None and signing.verify(self.keys[s["keyid"]], raw, message):
                good.add(s["keyid"])
            else:
                bad.append(s["keyid"])
        if len(good) >= threshold:
            return
        if bad:
            raise TrustError(f"{what}: bad signature by key {bad[0][:16]}")
        if unknown:
            raise TrustError(f"{what}: signed by key {unknown[0][:16]}, which root "
                             f"{self.version} does not give the {role} role")
        raise TrustError(f"{what}: threshold not met: {len(good)} of the {threshold} signatures "
                         f"the {role} role needs")


def parse_root(data, label):
    """A root document, checked for shape (not for its signatures)."""
    signed, signatures = envelope(data, label, "root")
    if set(signed) != ROOT_FIELDS:
        raise TrustError(f"{label}: a root holds exactly type, version, expires, keys and roles")
    version, expires = signed["version"], parse_time(signed["expires"])
    if not _whole(version, 1):
        raise TrustError(f"{label}: the version must be a whole number from 1")
    if expires is None:
        raise TrustError(f"{label}: expires must be a time as YYYY-MM-DDTHH:MM:SSZ")
    keys = {}
    if not isinstance(signed["keys"], dict):
        raise TrustError(f"{label}: keys must map key IDs to keys")
    for keyid, key in signed["keys"].items():
        public = _hex(key.get("public"), signing.PUBLIC_KEY_BYTES) if isinstance(key, dict) else None
        if (not isinstance(key, dict) or set(key) != KEY_FIELDS or key["keytype"] != KEY_TYPE
                or public is None):
            raise TrustError(f"{label}: key {files.shown(keyid, 40)} is not {{\"keytype\": \"ed25519\", "
                             f"\"public\": 64 hexadecimal digits}}")
        if key_id(public) != keyid:
            raise TrustError(f"{label}: key {files.shown(keyid, 40)} is not the SHA-256 of its public key")
        fault = signing.public_key_fault(public)
        if fault:
            raise TrustError(f"{label}: key {keyid[:16]} is refused: its public key is {fault}")
        keys[keyid] = public
    roles = {}
    if not isinstance(signed["roles"], dict) or set(signed["roles"]) != set(ROLES):
        raise TrustError(f"{label}: roles must name exactly {' and '.join(ROLES)}")
    for role, entry in signed["roles"].items():
        if (not isinstance(entry, dict) or set(entry) != ROLE_FIELDS or not isinstance(entry["keyids"], list)
                or not _whole(entry["threshold"], 1)):
            raise TrustError(f"{label}: role {role} needs keyids and a threshold from 1")
        keyids = entry["keyids"]
        if len(set(map(str, keyids))) != len(keyids) or not all(k in keys for k in keyids):
            raise TrustError(f"{label}: role {role} names a key twice or a key not in keys")
        if entry["threshold"] > len(keyids):
            raise TrustError(f"{label}: role {role} needs more signatures than it has keys")
        roles[role] = (frozenset(keyids), entry["threshold"])
    return Root(version, expires, keys, roles, signed, signatures, bytes(data) if isinstance(data, bytes) else b"")


def self_signed_root(data, label):
    """A root checked against its own root keys, as a root is first pinned."""
    root = parse_root(data, label)
    root.verify("root", root.signed, root.signatures, f"{label} (root {root.version})")
    return root


def next_root(trusted, data, label):
    """The root after `trusted`: version trusted.version + 1, signed by a
    threshold of the trusted root's root keys and of its own."""
    new = parse_root(data, label)
    if new.version != trusted.version + 1:
        raise TrustError(f"{label}: holds root {new.version} where {trusted.version + 1} is due")
    trusted.verify("root", new.signed, new.signatures, f"{label}: root {new.version} by root {trusted.version}'s keys")
    new.verify("root", new.signed, new.signatures, f"{label}: root {new.version} by its own keys")
    return new


def check_current(root, label):
    if root.expires <= _now():
        raise TrustError(f"{label}: root {root.version} expired at {root.expires_text()}")


def _manifest_fields(fields, label):
    if not all(_printable(fields.get(k)) for k in MANIFEST_TEXTS):
        raise TrustError(f"{label} needs the texts version, sha256 and bundle")
    name, digest = fields["bundle"], fields["sha256"].lower()
    if name in ("", ".", "..") or "/" in name or "\\" in name or len(name.encode()) > 255:
        raise TrustError(f"{label}: the bundle must be a file name in the hub, not {files.shown(name)}")
    if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
        raise TrustError(f"{label}: sha256 must be 64 hexadecimal digits")
    version = fields["version"].strip()
    if not version:
        raise TrustError(f"{label}: empty version")
    size = fields.get("size")
    if size is not None and not _whole(size):
        raise TrustError(f"{label}: size must be a whole number of bytes")
    return version, digest, name, size


def verify_manifest(root, data, label, last_serial, believed=None):
    """The manifest in `data`, believed only when the manifest role signed it,
    it has not expired, its serial is not lower than `last_serial` and, at
    `believed`'s serial (the state's record of the manifest believed there),
    it is that same document."""
    signed, signatures = envelope(data, label, "manifest")
    root.verify("manifest", signed, signatures, str(label))
    serial, expires = signed.get("serial"), parse_time(signed.get("expires"))
    if not _whole(serial):
        raise TrustError(f"{label}: serial must be a whole number")
    if expires is None:
        raise TrustError(f"{label}: expires must be a time as YYYY-MM-DDTHH:MM:SSZ")
    if expires <= _now():
        raise TrustError(f"{label}: expired at {format_time(expires)}")
    if serial < last_serial:
        raise TrustError(f"{label}: serial {serial} is lower than {last_serial}, the last seen: an old manifest "
                         f"replayed")
    version, digest, name, size = _manifest_fields(signed, label)
    signed_sha256 = hashlib.sha256(canonical(signed)).hexdigest()
    if (believed and serial == last_serial == believed["serial"]
            and not hmac.compare_digest(signed_sha256, believed["sha256"])):
        raise TrustError(f"{label}: a second manifest at serial {serial}: it offers {files.shown(version)}, where "
                         f"the one believed at that serial offered {files.shown(believed['version'])}")
    return Manifest(version, digest, name, size, serial, signed["expires"], signed_sha256, objects.root_of(signed))


def check_bundle(manifest, digest):
    """Raises TrustError unless the downloaded bundle's SHA-256 is the manifest's."""
    if not hmac.compare_digest(digest, manifest.sha256):
        raise TrustError(f"digest mismatch: {files.cut(manifest.bundle)} has sha256 {digest}, the manifest says "
                         f"{manifest.sha256}")


def unsigned_manifest(data, label):
    """A manifest taken without its signatures (the installation's opt-out):
    a signed one's "signed" part, or the plain fields."""
    document = parse_json(data, label)
    if isinstance(document, dict) and isinstance(document.get("signed"), dict):
        document = document["signed"]
    if not isinstance(document, dict):
        raise TrustError(f"{label} needs the texts version, sha256 and bundle")
    return Manifest(*_manifest_fields(document, label), objects=objects.root_of(document))


class State(Record):
    """What this user has come to trust under one pinned root (or, with the
    installation's opt-out, under none)."""
    # path: where the state is kept ("": nowhere); refused: {"version",
    # "sha256", "reason"} of a bundle that failed; kept: {"source", "etag",
    # "last_modified", "sha256", "serial"} of the manifest last believed,
    # whose bytes are kept beside the state; copy: those bytes when they are
    # still to be written; changed: whether this update believed anything
    # the state does not hold yet; believed: {"serial", "sha256" (of the
    # signed part's canonical form), "version"} of the manifest believed at
    # the serial, None while unknown
    __slots__ = ("path", "root", "serial", "refused", "kept", "copy", "changed", "believed")
    _defaults = dict(serial=0, refused=None, kept=None, copy=None, changed=False, believed=None)

    def is_refused(self, manifest):
        return bool(self.refused) and (self.refused.get("version"), self.refused.get("sha256")) == (
            manifest.version, manifest.sha256)

    def kept_for(self, source):
        """The record of the manifest last believed from the hub `source`,
        while it is the one at the state's serial; None otherwise."""
        kept = self.kept
        if not self.path or not kept or kept["source"] != source or kept["serial"] < self.serial:
            return None
        return kept

    def kept_is(self, data):
        """Whether `data` are the bytes of the manifest kept."""
        return hmac.compare_digest(hashlib.sha256(data).hexdigest(), self.kept["sha256"])

    def believe(self, manifest):
        """Records the manifest just believed, at the serial the state now holds."""
        believed = {"serial": manifest.serial, "sha256": manifest.signed_sha256, "version": manifest.version}
        if believed != self.believed:
            self.believed, self.changed = believed, True

    def keep(self, source, copy, serial):
        """Keeps the manifest just believed from `source` (a hub.Copy), when its
        answer had validators to ask with next time."""
        v = copy.validators
        if not copy.fresh:
            return
        self.changed = True
        # A date within the second of its answer is no validator: the file
        # can change again within that second and keep the date.
        modified = v.last_modified if v.etag or v.if_range == v.last_modified else ""
        if not (v.etag or modified):
            self.kept, self.copy = None, None
            return
        self.kept = {"source": source, "etag": v.etag, "last_modified": modified,
                     "sha256": hashlib.sha256(copy.data).hexdigest(), "serial": serial}
        self.copy = copy.data

    def merge(self, current):
        """Takes from `current`, the state as another process saved it
        meanwhile (None: none), whatever it holds further on, so that saving
        never lowers it."""
        if current is not None:
            mine, theirs = (self.root.version if self.root else 0), (current.root.version if current.root else 0)
            if theirs > mine:
                self.root, self.serial, self.kept, self.copy = current.root, current.serial, current.kept, None
                self.believed = current.believed
            elif theirs == mine:
                # At one serial the manifest saved first stays the one believed there.
                if current.serial > self.serial or (current.serial == self.serial and current.believed):
                    self.believed = current.believed
                self.serial = max(self.serial, current.serial)
                if current.kept and (not self.kept or current.kept["serial"] > self.kept["serial"]):
                    self.kept, self.copy = current.kept, None

    def record(self):
        """The state's file: older trees read it, so its form stays."""
        record = {"root": self.root.data.decode("utf-8") if self.root else None, "serial": self.serial,
                  "refused": self.refused, "manifest": self.kept, "believed": self.believed}
        return json.dumps(record).encode("utf-8")


def _kept_record(kept):
    """The kept manifest's record as the state holds it, or None when it has
    none (a state from before manifests were kept)."""
    if kept is None:
        return None
    if not isinstance(kept, dict) or set(kept) != {"source", "etag", "last_modified", "sha256", "serial"} or not all(
            isinstance(kept[k], str) for k in ("source", "etag", "last_modified", "sha256")) or not _whole(
            kept["serial"]):
        raise ValueError
    return kept


def _believed_record(believed):
    """The record of the manifest believed at the serial, or None when
    unknown (a state from before it was recorded)."""
    if believed is None:
        return None
    if not isinstance(believed, dict) or set(believed) != {"serial", "sha256", "version"} or not _whole(
            believed["serial"]) or not all(isinstance(believed[k], str) for k in ("sha256", "version")):
        raise ValueError
    return believed


def parse_state(data, path, pinned):
    """The state in `data`, a state file's bytes, kept at `path` under the
    pinned root (None: the opt-out)."""
    try:
        record = parse_json(data, path)
        serial, refused, kept = record["serial"], record["refused"], _kept_record(record.get("manifest"))
        believed = _believed_record(record.get("believed"))
        root = parse_root(record["root"].encode("utf-8"), path) if pinned else None
        if (pinned and root.version < pinned.version) or not _whole(serial) or not (
                refused is None or isinstance(refused, dict)):
            raise ValueError
    except (TrustError, ValueError, KeyError, TypeError, AttributeError, UnicodeError):
        raise TrustError(f"the trust state {path} is damaged; remove it to start again from the installation's "
                         f"root") from None
    return State(path, root, serial, refused, kept, believed=believed)


def rotated(state, root, label):
    """Checks that `root`, the newest root the hub's rotations led to from
    the state's (each step taken with next_root), is current, and starts the
    serial again when its manifest keys are new; take_manifest makes it the
    state's root with the manifest it believes."""
    check_current(root, label)
    if root.roles["manifest"] != state.root.roles["manifest"]:
        # New manifest keys start the serial again: a serial pushed far ahead
        # with a stolen key is undone by rotating that key away.
        state.serial, state.believed = 0, None


def take_manifest(state, root, copy, source, label):
    """The manifest in `copy` (a hub.Copy from the hub `source`, fresh or
    kept), believed under `root`, the one `rotated` took; updates `state`
    with what was believed (the caller saves it)."""
    manifest = verify_manifest(root, copy.data, label, state.serial, state.believed)
    if root is not state.root:
        state.changed = True
    state.root, state.serial = root, max(state.serial, manifest.serial)
    state.believe(manifest)
    state.keep(source, copy, manifest.serial)
    return manifest
