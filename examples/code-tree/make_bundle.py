#!/usr/bin/python3.11
"""Publishes a code tree to a hub directory, and makes the hub's roots of trust.

    make_bundle.py TREE HUB --key KEY.pem [--key KEY.pem ...] [--expires DAYS] [--serial N]
        a bundle of TREE (a `connector` directory with VERSION) and its
        manifest, signed by the manifest keys; the serial is one more than
        the hub's current manifest's unless given
    make_bundle.py TREE HUB --unsigned
        an unsigned manifest, for an installation whose own file opts out
    make_bundle.py TREE HUB --key KEY.pem [--rollout PERCENT] [--critical] [--withdraw VERSION ...]
        a staged release, taken at first by PERCENT of the machines
        (tenths allowed: 0.1, 2.5); a critical one, which every machine
        takes at once; versions withdrawn, which machines leave for this
        one even when it is lower
    make_bundle.py rollout HUB 10|50|100|halt|resume --key KEY.pem [...] [--expires DAYS]
        the hub's manifest again, with a new serial and the same bundle:
        the rollout widened to a share in percent, halted or resumed
    make_bundle.py root OUT --root-key KEY.pem [...] --manifest-key KEY [...]
                   [--version N] [--expires DAYS] [--root-threshold N]
                   [--manifest-threshold N] [--signed-by OLD.pem ...]
        a root document: the root keys (private: they sign it) and the
        manifest keys (private or public), signed by the root keys and by
        every --signed-by key (a rotation: the previous root's keys);
        version N > 1 goes on the hub as N.root.json
    make_bundle.py prune HUB [--keep N] [--dry-run]
        removes the objects that none of the trees of the hub's last N
        manifests reaches (3 by default), the current one's always kept

Keys are Ed25519 keys in PEM, as `openssl genpkey -algorithm ed25519 -out
KEY.pem` writes them (`openssl pkey -in KEY.pem -pubout` gives the public one).
"""

import argparse
import contextlib
import datetime
import errno
import gzip
import hashlib
import json
import os
import re
import sys
import tarfile

# The tree beside this script: the source's, or the copy the publisher's
# package installs beside the command's target.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
if __name__ == "__main__":
    # Installed, the tree lies where only its package writes: no byte code there.
    sys.dont_write_bytecode = True
from connector.core import bundle, files, hub_format, objects, signing, trust  # noqa: E402

MANIFEST_DAYS = 7
ROOT_DAYS = 365
# Every manifest the hub was given, as HUB/manifests/<n>.json, n counting
# them: which trees were published before the current one, for prune.
HISTORY = "manifests"
KEEP = 3


def _reset(info):
    # Owners and cached files of the packager's machine are no business of the hub's.
    if "__pycache__" in info.name.split("/"):
        return None
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def load_key(path):
    with open(path, "rb") as f:
        return signing.PrivateKey(f.read())


def public_key(path):
    with open(path, "rb") as f:
        public = signing.public_key_of(f.read())
    fault = signing.public_key_fault(public)
    if fault:
        raise signing.KeyFormatError(f"its public key is {fault}")
    return public


def expiry(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return hub_format.format_time(moment.replace(microsecond=0))


def sign(signed, keys):
    """The document {"signed", "signatures"}, signed by each private key."""
    message = hub_format.canonical(signed)
    return hub_format.document(signed, [(hub_format.key_id(k.public), k.sign(message)) for k in keys])


def make_root(root_keys, manifest_keys, signers, version=1, expires=None, root_threshold=1, manifest_threshold=1):
    """A root document naming the raw public keys of each role, signed by `signers`."""
    signed = hub_format.root_signed(root_keys, manifest_keys, version, expires or expiry(ROOT_DAYS), root_threshold,
                                    manifest_threshold)
    return sign(signed, signers)


def _new_file(tmp, mode):
    """A new file at `tmp`, open for writing: whatever stood there goes first
    and no link is followed, since whoever can write the hub could have put
    one there to have the publisher write, or change the mode of, a file of
    theirs choosing."""
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) |
                 getattr(os, "O_CLOEXEC", 0), mode)
    if hasattr(os, "fchmod"):
        os.fchmod(fd, mode)  # whatever the umask
    return os.fdopen(fd, "wb")


def write_json(path, document, mode=0o644):
    """Written beside its place and renamed there: a hub never serves half a file."""
    tmp = os.path.join(os.path.dirname(path) or ".", f".{os.path.basename(path)}.tmp")
    with _new_file(tmp, mode) as f:
        f.write((json.dumps(document, indent=2) + "\n").encode("utf-8"))
    os.replace(tmp, path)


@contextlib.contextmanager
def _publishing(hub):
    """Holds the hub's lock for one publication, rollout step or prune: a
    prune meanwhile would remove objects a manifest about to be written
    names (a publication does not write again an object the hub holds)."""
    if not os.path.isdir(hub):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.path.join(hub, hub_format.MANIFEST))
    folder = os.path.join(hub, HISTORY)
    _hub_dir(folder)
    fd = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) |
                 getattr(os, "O_CLOEXEC", 0), 0o644)
    try:
        try:
            import fcntl
        except ImportError:
            fcntl = None  # Windows: one publisher at a time is the operator's to keep
        if fcntl is not None:
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _current_serial(hub):
    try:
        with open(os.path.join(hub, hub_format.MANIFEST), encoding="utf-8") as f:
            serial = hub_format.serial_of(json.load(f))
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        return 0
    return serial if type(serial) is int else 0


def _history(hub):
    """[(n, path)] of the hub's earlier manifests, oldest first."""
    try:
        names = os.listdir(os.path.join(hub, HISTORY))
    except FileNotFoundError:
        return []
    numbered = [(int(n[:-5]), n) for n in names if n.endswith(".json") and n[:-5].isdigit() and n.isascii()]
    return [(n, os.path.join(hub, HISTORY, name)) for n, name in sorted(numbered)]


def _remember(hub, document):
    # Before manifest.json: a prune meanwhile keeps the tree about to be named.
    folder = os.path.join(hub, HISTORY)
    _hub_dir(folder)
    history = _history(hub)
    write_json(os.path.join(folder, f"{history[-1][0] + 1 if history else 1}.json"), document)


def write_manifest(hub, fields, keys, serial=None, expires=None):
    """The hub's manifest for the bundle `fields` (version, sha256, bundle,
    size), signed by `keys`, or unsigned without keys; returns what was signed."""
    if not keys:
        _remember(hub, fields)
        write_json(os.path.join(hub, hub_format.MANIFEST), fields)
        return fields
    signed = hub_format.manifest_signed(_current_serial(hub) + 1 if serial is None else serial,
                                        expires or expiry(MANIFEST_DAYS), fields)
    document = sign(signed, keys)
    _remember(hub, document)
    write_json(os.path.join(hub, hub_format.MANIFEST), document)
    return signed


def share_of(text):
    """Buckets of hub_format.BUCKETS from a share in percent with at most
    one decimal: "10", "0.1", "2.5"; ValueError for any other text."""
    match = re.fullmatch(r"(\d{1,3})(?:\.(\d))?", text)
    share = int(match[1]) * 10 + int(match[2] or 0) if match else hub_format.BUCKETS + 1
    if share > hub_format.BUCKETS:
        raise ValueError(f"a share is a percentage from 0 to 100, in tenths at most (10, 0.1, 2.5), not {text!r}")
    return share


def staging(share=None, critical=False, withdrawn=()):
    """The manifest's fields of a staged or critical release and of the
    versions it withdraws; none when there is nothing to say, so that a
    plain release's manifest stays as it always was."""
    fields = {}
    if share is not None or critical:
        fields[hub_format.ROLLOUT] = {"share": hub_format.BUCKETS if share is None else share, "halted": False,
                                      "critical": bool(critical)}
    if withdrawn:
        fields[hub_format.WITHDRAWN] = list(withdrawn)
    return fields


def _is_object(hub, name, size):
    """Whether the hub holds the object `name` of `size` bytes, whole."""
    try:
        _check_object(hub, name, size, False)
    except (OSError, objects.ObjectError):
        return False
    return True


def _hub_dir(path):
    """The hub's directory at `path`, made where missing, which its web
    server may read whatever the umask."""
    if not os.path.isdir(path):
        os.makedirs(path, mode=0o755, exist_ok=True)
        os.chmod(path, 0o755)


def _put_object(hub, data):
    """The name of the object `data`, written into the hub's store unless
    it holds it already, whole: an object is never changed, but one torn
    (a power cut, a copy cut short) is written again."""
    name = objects.digest(data)
    path = os.path.join(hub, objects.path_of(name))
    if _is_object(hub, name, len(data)):
        return name
    folder = os.path.dirname(path)
    for d in (os.path.dirname(folder), folder):
        _hub_dir(d)
    packed = objects.pack(data)
    tmp = f"{path}.tmp"
    with _new_file(tmp, 0o644) as f:
        f.write(packed)
        f.flush()
        os.fsync(f.fileno())  # on disk before its name: a hub never serves a torn object under it
    os.replace(tmp, path)
    return name


def _put_directory(hub, directory):
    """The entry of the directory's object, with every object below it written first."""
    entries = []
    with os.scandir(directory) as found:
        listing = sorted(found, key=lambda e: e.name)
    for entry in listing:
        if entry.name == "__pycache__":
            continue
        try:
            entry.name.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"{entry.path}: a name that is not UTF-8, which no updater takes") from None
        if entry.is_symlink():
            entries.append(objects.Entry(entry.name, objects.LINK, target=os.readlink(entry.path)))
        elif entry.is_dir(follow_symlinks=False):
            child = _put_directory(hub, entry.path)
            child.name = entry.name
            entries.append(child)
        elif entry.is_file(follow_symlinks=False):
            with open(entry.path, "rb") as f:
                data = f.read()
            executable = bool(entry.stat(follow_symlinks=False).st_mode & 0o111)
            entries.append(objects.Entry(entry.name, objects.FILE, executable, _put_object(hub, data), len(data)))
        else:
            raise ValueError(f"{entry.path}: a tree holds only directories, files and links")
    data = objects.encode_directory(entries)
    return objects.Entry("", objects.DIRECTORY, hash=_put_object(hub, data), size=len(data))


def write_objects(tree, hub):
    """Writes the objects of `tree` that the hub's store lacks; returns its
    root directory object (an objects.Root)."""
    top = _put_directory(hub, tree)
    return objects.Root(top.hash, top.size)


def publish(tree, hub, keys=(), serial=None, expires=None, share=None, critical=False, withdrawn=(),
            with_objects=True):
    """Writes connector-VERSION.tar.gz, the tree's objects (unless not
    `with_objects`) and its manifest into `hub`; returns the manifest's
    fields. `share` (buckets of hub_format.BUCKETS), `critical` and
    `withdrawn` as `staging` takes them.

    The hub's files are made readable by all and writable by their owner
    alone: updaters refuse a hub that others can write."""
    with open(os.path.join(tree, "VERSION"), encoding="utf-8") as f:
        version = f.read().strip()
    os.makedirs(hub, mode=0o755, exist_ok=True)
    with _publishing(hub):
        name = hub_format.bundle_name(version)
        path = os.path.join(hub, name)
        # Renamed into place, with no time in its gzip header: the same tree
        # published again (a renewal) is the same bundle, byte for byte, and a
        # download under way never reads one half written.
        tmp = os.path.join(hub, f".{name}.tmp")
        with _new_file(tmp, 0o644) as f:
            with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as packed:
                with tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as tar:
                    tar.add(tree, arcname="connector", filter=_reset)
        os.replace(tmp, path)
        with open(path, "rb") as f:
            data = f.read()
        fields = {"version": version, "sha256": hashlib.sha256(data).hexdigest(), "bundle": name, "size": len(data),
                  **staging(share, critical, withdrawn)}
        if with_objects:
            fields.update(objects.manifest_field(write_objects(tree, hub)))
        return write_manifest(hub, fields, keys, serial, expires)


ROLLOUT_STEPS = ("halt", "resume")


def _check_own(hub, document, keys):
    """Refuses a manifest that each of `keys` did not sign as it stands:
    whoever can write the hub's files must not get their manifest signed."""
    signed, signatures = document.get("signed"), document.get("signatures")
    message = hub_format.canonical(signed)
    for key in keys:
        mine = hub_format.key_id(key.public)
        if not any(isinstance(s, dict) and s.get("keyid") == mine and isinstance(s.get("sig"), str) and
                   _is_signature(key.public, s["sig"], message)
                   for s in (signatures if isinstance(signatures, list) else ())):
            raise trust.TrustError(f"{hub}: its manifest does not carry a good signature by key {mine[:16]}, so it "
                                   f"is not what was published with it: publish the release again")


def _is_signature(public, text, message):
    try:
        raw = bytes.fromhex(text)
    except ValueError:
        return False
    return len(raw) == signing.SIGNATURE_BYTES and signing.verify(public, raw, message)


def rollout(hub, step, keys, expires=None):
    """Publishes the hub's manifest again, its serial one more, the same
    bundle: the rollout at the share `step` gives (buckets), or halted
    ("halt") or resumed ("resume"); returns what was signed."""
    with _publishing(hub):
        return _rollout(hub, step, keys, expires)


def _rollout(hub, step, keys, expires):
    with open(os.path.join(hub, hub_format.MANIFEST), encoding="utf-8") as f:
        document = json.load(f)
    try:
        signed = dict(document["signed"])
        fields = {k: v for k, v in signed.items() if k not in ("type", "serial", "expires")}
        current = dict(fields.get(hub_format.ROLLOUT) or
                       {"share": hub_format.BUCKETS, "halted": False, "critical": False})
    except (KeyError, TypeError, ValueError):
        raise trust.TrustError(f"{hub}: its manifest is not a signed manifest to stage") from None
    _check_own(hub, document, keys)
    if step == "halt":
        current["halted"] = True
    elif step == "resume":
        current["halted"] = False
    else:
        # A share given for a critical release stages it after all.
        current["share"], current["halted"], current["critical"] = step, False, False
    fields[hub_format.ROLLOUT] = current
    return write_manifest(hub, fields, keys, None, expires)


def _publish_parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog, usage=f"{prog} TREE HUB (--key KEY.pem [--key ...] | --unsigned) [--serial N] [--expires DAYS]\n"
                         f"       {' ' * len(prog)} [--rollout PERCENT] [--critical] [--withdraw VERSION ...]\n"
                         f"       {prog} rollout HUB PERCENT|halt|resume --key KEY.pem [--expires DAYS]\n"
                         f"       {prog} root OUT --root-key KEY.pem --manifest-key KEY [options]\n"
                         f"       {prog} prune HUB [--keep N] [--dry-run]",
        description="Publishes a code tree to a hub directory: a bundle of the tree and the hub's manifest, "
                    "signed by the manifest keys. The hub's roots of trust are made with the root command "
                    f"(`{prog} root --help`).",
        epilog="Keys are Ed25519 keys in PEM, as `openssl genpkey -algorithm ed25519 -out KEY.pem` writes them.")
    parser.add_argument("tree", metavar="TREE", help="a `connector` directory with its VERSION file")
    parser.add_argument("hub", metavar="HUB", help="the hub's directory, made when missing")
    parser.add_argument("--key", action="append", default=[], metavar="KEY.pem",
                        help="a private key of the manifest role that signs the manifest (repeat for a threshold)")
    parser.add_argument("--unsigned", action="store_true",
                        help="an unsigned manifest, for installations whose own settings opt out")
    parser.add_argument("--serial", type=int, metavar="N",
                        help="the manifest's serial (default: one more than the hub's current manifest's)")
    parser.add_argument("--expires", type=int, default=MANIFEST_DAYS, metavar="DAYS",
                        help=f"days until the manifest expires (default {MANIFEST_DAYS})")
    parser.add_argument("--rollout", type=_share, metavar="PERCENT",
                        help="a staged release: the share of machines that take it now, in percent (tenths "
                             f"allowed: 0.1, 2.5); widened, halted or resumed later with `{prog} rollout`")
    parser.add_argument("--critical", action="store_true",
                        help="a critical release, which every machine takes at once, whatever the rollout")
    parser.add_argument("--withdraw", action="append", default=[], metavar="VERSION",
                        help="a version withdrawn: machines running it install this release even when it is lower "
                             "(repeat for more)")
    return parser


def _share(text):
    try:
        return share_of(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _step(text):
    return text if text in ROLLOUT_STEPS else _share(text)


def _rollout_parser(prog):
    parser = argparse.ArgumentParser(
        prog=f"{prog} rollout",
        description="Publishes the hub's manifest again with a new serial and the same bundle: its staged "
                    "rollout widened to a share of machines, halted (machines not yet on the release stay where "
                    "they are) or resumed.")
    parser.add_argument("hub", metavar="HUB", help="the hub's directory")
    parser.add_argument("step", metavar="PERCENT|halt|resume", type=_step,
                        help="the share of machines in percent (10, 50, 100; tenths allowed: 0.1, 2.5), halt or "
                             "resume")
    parser.add_argument("--key", action="append", required=True, metavar="KEY.pem",
                        help="a private key of the manifest role (repeat for a threshold)")
    parser.add_argument("--expires", type=int, default=MANIFEST_DAYS, metavar="DAYS",
                        help=f"days until the manifest expires (default {MANIFEST_DAYS})")
    return parser


def _root_parser(prog):
    parser = argparse.ArgumentParser(
        prog=f"{prog} root",
        description="Makes a root of trust: a document naming the root keys and the manifest keys, signed by "
                    "the root keys and by every --signed-by key. Version 1 is what installations pin; "
                    "version N > 1 (a rotation, signed by the previous root's keys too) goes on the hub as "
                    f"{hub_format.root_name('N')}.")
    parser.add_argument("out", metavar="OUT", help="the file to write")
    parser.add_argument("--root-key", action="append", required=True, metavar="KEY.pem",
                        help="a private key of the root role (it signs the document); repeat for more")
    parser.add_argument("--manifest-key", action="append", required=True, metavar="KEY",
                        help="a key of the manifest role, private or public PEM; repeat for more")
    parser.add_argument("--signed-by", action="append", default=[], metavar="OLD.pem",
                        help="a private key of the previous root that signs this one too (a rotation)")
    parser.add_argument("--version", type=int, default=1, metavar="N", help="the root's version (default 1)")
    parser.add_argument("--expires", type=int, default=ROOT_DAYS, metavar="DAYS",
                        help=f"days until the root expires (default {ROOT_DAYS})")
    parser.add_argument("--root-threshold", type=int, default=1, metavar="N",
                        help="how many root keys must sign (default 1)")
    parser.add_argument("--manifest-threshold", type=int, default=1, metavar="N",
                        help="how many manifest keys must sign a manifest (default 1)")
    return parser


def _prog():
    """The command's name, as it was started: installed, or from the source."""
    return os.path.basename(sys.argv[0]) or "make_bundle.py"


def _arguments(words):
    prog = _prog()
    if words[:1] == ["root"]:
        return "root", _root_parser(prog).parse_args(words[1:])
    if words[:1] == ["rollout"]:
        return "rollout", _rollout_parser(prog).parse_args(words[1:])
    if words[:1] == ["prune"]:
        return "prune", _prune_parser(prog).parse_args(words[1:])
    parser = _publish_parser(prog)
    args = parser.parse_args(words)
    if bool(args.key) == args.unsigned:
        parser.error("give the manifest keys with --key, or --unsigned")
    return "publish", args


def _keys(paths, read):
    out = []
    for path in paths:
        try:
            out.append(read(path))
        except (OSError, signing.KeyFormatError) as e:
            raise trust.TrustError(f"the key {path}: {getattr(e, 'strerror', None) or e}") from None
    return out


class PruneError(Exception):
    """Why prune removes nothing."""


class Pruned:
    """What prune found and did: the trees kept (label, version), the objects
    they reach (count, bytes), those removed or to be removed (path, bytes),
    what it left alone and why, each (path, why), and the kept trees that
    lack objects (label, count)."""

    def __init__(self):
        self.kept, self.removed, self.left, self.lacking = [], [], [], []
        self.reached = self.reached_bytes = 0


def _manifest_fields(path):
    try:
        with open(path, "rb") as f:
            document = json.loads(f.read())
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise PruneError(f"{path}: not a manifest (not JSON)") from None
    fields = document.get("signed") if isinstance(document, dict) and "signed" in document else document
    if not isinstance(fields, dict):
        raise PruneError(f"{path}: not a manifest")
    return fields


def _kept_trees(hub, keep):
    """[(label, version, objects.Root)] of the current manifest and of the
    earlier ones, newest first, until `keep` trees; a tree published again
    (a manifest renewed) counts once."""
    current = os.path.join(hub, hub_format.MANIFEST)
    if not os.path.exists(current):
        raise PruneError(f"{hub} has no {hub_format.MANIFEST}: nothing tells which objects to keep")
    out, roots = [], set()
    for label, path in [(hub_format.MANIFEST, current)] + [(os.path.join(HISTORY, os.path.basename(p)), p)
                                                           for _, p in reversed(_history(hub))]:
        if len(roots) == keep:
            break
        fields = _manifest_fields(path)
        root = objects.root_of(fields)
        if root is None and objects.FIELD in fields:
            # A later publisher's form, or a damaged one: which objects it needs is not known.
            raise PruneError(f"{label} names objects in a form this publisher does not read: nothing removed")
        if path == current or root is not None and root.hash not in roots:
            out.append((label, fields.get("version"), root))
            if root is not None:
                roots.add(root.hash)
            elif path == current:
                roots.add(None)  # the current manifest, without objects, is one of the trees kept
    return out


def _check_object(hub, name, size, keep_bytes):
    """The object's content when keep_bytes (else b""), checked against its name and size."""
    unpacker = objects.Unpacker(name, size)
    out = []
    with open(os.path.join(hub, objects.path_of(name)), "rb") as f:
        while chunk := f.read(1 << 20):
            for data in unpacker.feed(chunk):
                if keep_bytes:
                    out.append(data)
    unpacker.finish()
    return b"".join(out)


def _walk(hub, root, reached, result):
    """Adds what `root` reaches to `reached` ({(name, is_directory)}: the
    same bytes may be a file's and a directory's, and only the directory's
    reaches further); returns (missing, damaged), each a list of names."""
    missing, damaged = [], []
    name_bytes = bundle.Limits().name_bytes
    stack = [(root.hash, root.size, True)]
    while stack:
        name, size, is_directory = stack.pop()
        if (name, is_directory) in reached:
            continue
        reached.add((name, is_directory))
        try:
            data = _check_object(hub, name, size, is_directory)
            entries = objects.decode_directory(data, name_bytes) if is_directory else ()
        except FileNotFoundError:
            missing.append(name)
            continue
        except (OSError, objects.ObjectError) as e:
            damaged.append(name)
            why = getattr(e, "strerror", None) or str(e).removeprefix(f"object {name}: ")
            result.left.append((objects.path_of(name), f"damaged: {why}"))
            continue
        result.reached += 1
        result.reached_bytes += os.path.getsize(os.path.join(hub, objects.path_of(name)))
        stack.extend((e.hash, e.size, e.kind == objects.DIRECTORY) for e in entries if e.kind != objects.LINK)
    return missing, damaged


def _stored(hub):
    """(name, path) of every object file in the hub, and the paths of
    anything else below its objects directory."""
    top = os.path.join(hub, objects.STORE)
    stored, strays = [], []
    with os.scandir(top) as fans:
        for fan in sorted(fans, key=lambda e: e.name):
            if not fan.is_dir(follow_symlinks=False):
                strays.append(fan.path)
                continue
            with os.scandir(fan.path) as found:
                for entry in sorted(found, key=lambda e: e.name):
                    name = entry.name[:-3]
                    if (entry.name.endswith(".gz") and entry.is_file(follow_symlinks=False)
                            and objects.path_of(name) == os.path.relpath(entry.path, hub)
                            and objects.is_hash(name)):
                        stored.append((name, entry.path))
                    else:
                        strays.append(entry.path)
    return stored, strays


def prune(hub, keep=KEEP, dry_run=False, result=None):
    """Removes (unless `dry_run`) every object of the hub that none of the
    `keep` trees _kept_trees() names reaches; a Pruned. PruneError, with
    nothing removed, while the current manifest's tree lacks an object, a
    kept tree holds a damaged one (what it reaches below is not known), or a
    manifest cannot be read; `result`, when given, holds what was found
    until then."""
    if keep < 1:
        raise PruneError("the current manifest's tree is always kept: keep 1 or more")
    result = Pruned() if result is None else result
    if not os.path.exists(os.path.join(hub, hub_format.MANIFEST)):
        raise PruneError(f"{hub} has no {hub_format.MANIFEST}: nothing tells which objects to keep")
    with _publishing(hub):
        return _prune(hub, keep, dry_run, result)


def _prune(hub, keep, dry_run, result):
    kept = _kept_trees(hub, keep)
    store = os.path.join(hub, objects.STORE)
    if os.path.islink(store):
        raise PruneError(f"{store} is a link: prune the store where it lies, nothing removed")
    if not os.path.isdir(store):
        if kept[0][2] is not None:
            raise PruneError(f"the current manifest names objects, and {hub} holds none: nothing removed")
        return result
    reached, damaged = set(), 0
    for i, (label, version, root) in enumerate(kept):
        result.kept.append((label, version))
        if root is None:
            continue
        missing, broken = _walk(hub, root, reached, result)
        damaged += len(broken)
        if i == 0 and missing:
            more = f" and {len(missing) - 1} more" if len(missing) > 1 else ""
            raise PruneError(f"the current manifest's tree is incomplete: {objects.path_of(missing[0])}{more} "
                             f"missing: nothing removed")
        if missing:
            result.lacking.append((label, len(missing)))
    stored, strays = _stored(hub)
    result.left += [(os.path.relpath(p, hub), "not an object's name") for p in strays]
    if damaged:
        them, trees = ("it", "its tree") if damaged == 1 else ("them", "their trees")
        raise PruneError(f"{_objects_text(damaged)} of the kept trees damaged (named above): nothing removed; "
                         f"remove {them} and publish {trees} again")
    names = {name for name, _ in reached}
    for name, path in stored:
        if name not in names:
            result.removed.append((os.path.relpath(path, hub), os.path.getsize(path)))
            if not dry_run:
                os.unlink(path)
    if not dry_run:
        for folder in {os.path.dirname(os.path.join(hub, p)) for p, _ in result.removed}:
            try:
                os.rmdir(folder)
            except OSError:
                pass  # still holds objects
    return result


def _prune_parser(prog):
    parser = argparse.ArgumentParser(
        prog=f"{prog} prune",
        description="Removes the objects of the hub that no kept tree reaches: the trees of the current "
                    f"manifest and of the manifests before it (the hub keeps each in {HISTORY}/), until "
                    "--keep trees; a tree published again counts once. Removes nothing while the current "
                    "manifest's tree is incomplete; an object that does not match its name is left alone "
                    "and named. It waits for a publication under way (they share the hub's lock).")
    parser.add_argument("hub", metavar="HUB", help="the hub's directory")
    parser.add_argument("--keep", type=int, default=KEEP, metavar="N",
                        help=f"the trees to keep, the current one's included (default {KEEP})")
    parser.add_argument("--dry-run", action="store_true", help="say what would be removed, and remove nothing")
    return parser


def _objects_text(n):
    return f"{n} object" if n == 1 else f"{n} objects"


def _prune_command(args):
    if args.keep < 1:
        raise ValueError("--keep must be 1 or more: the current manifest's tree is always kept")
    result = Pruned()
    try:
        prune(args.hub, args.keep, args.dry_run, result)
    except PruneError as e:
        for path, why in result.left:
            print(f"{_prog()} prune: {path}: {why}", file=sys.stderr)
        print(f"{_prog()} prune: {e}", file=sys.stderr)
        return 1
    for path, why in result.left:
        print(f"{_prog()} prune: {path}: {why}, left alone", file=sys.stderr)
    for label, count in result.lacking:
        print(f"{_prog()} prune: the tree of {label} lacks {_objects_text(count)} (removed before?)", file=sys.stderr)
    trees = ", ".join(f"{label} ({files.shown(str(version))})" for label, version in result.kept)
    print(f"kept the trees of {trees}: {_objects_text(result.reached)}, {result.reached_bytes:,} bytes")
    removed = sum(size for _, size in result.removed)
    print(f"{'would remove' if args.dry_run else 'removed'} {_objects_text(len(result.removed))} no kept tree "
          f"reaches, {removed:,} bytes")
    return 0


def main(words):
    what, args = _arguments(words)
    if what == "prune":
        return _prune_command(args)
    if what == "root":
        try:
            signers = _keys(args.root_key + args.signed_by, load_key)
            document = make_root(_keys(args.root_key, public_key), _keys(args.manifest_key, public_key), signers,
                                 args.version, expiry(args.expires), args.root_threshold, args.manifest_threshold)
            trust.parse_root(hub_format.canonical(document), args.out)  # a root no updater would read is never written
        except trust.TrustError as e:
            print(f"{_prog()} root: {e}", file=sys.stderr)
            return 1
        write_json(args.out, document)
        print(json.dumps(document["signed"]))
        return 0
    keys = _keys(args.key, load_key)
    if what == "rollout":
        print(json.dumps(rollout(args.hub, args.step, keys, expiry(args.expires))))
        return 0
    if keys:
        # Machines believe one manifest per serial, and never a lower serial than one they believed.
        current = _current_serial(args.hub)
        if args.serial is not None and args.serial <= current:
            raise trust.TrustError(f"the hub's manifest has serial {current}: machines that believed it refuse "
                                   f"serial {args.serial}; give a higher one, or leave --serial out")
        if not os.path.exists(os.path.join(args.hub, hub_format.MANIFEST)) and args.serial is None:
            print(f"{_prog()}: note: {args.hub} has no manifest yet, so this one has serial 1; "
                  f"machines that believed a higher serial under these keys refuse it: publish into the hub's "
                  f"own directory, or give --serial above the last one", file=sys.stderr)
    print(json.dumps(publish(args.tree, args.hub, keys, args.serial, expiry(args.expires), args.rollout,
                             args.critical, args.withdraw)))
    return 0


def _command(words):
    """main as a command: what a publisher can get wrong ends in one line."""
    try:
        return main(words)
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        message = f"{where}{e.strerror or e}"
    except (ValueError, trust.TrustError) as e:
        message = str(e)
    print(f"{_prog()}: {message}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(_command(sys.argv[1:]))
