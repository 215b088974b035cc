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

Keys are Ed25519 keys in PEM, as `openssl genpkey -algorithm ed25519 -out
KEY.pem` writes them (`openssl pkey -in KEY.pem -pubout` gives the public one).
"""

import argparse
import datetime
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
from connector.core import hub_format, objects, signing, trust  # noqa: E402

MANIFEST_DAYS = 7
ROOT_DAYS = 365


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


def write_json(path, document, mode=0o644):
    """Written beside its place and renamed there: a hub never serves half a file."""
    tmp = os.path.join(os.path.dirname(path) or ".", f".{os.path.basename(path)}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _current_serial(hub):
    try:
        with open(os.path.join(hub, hub_format.MANIFEST), encoding="utf-8") as f:
            serial = hub_format.serial_of(json.load(f))
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        return 0
    return serial if type(serial) is int else 0


def write_manifest(hub, fields, keys, serial=None, expires=None):
    """The hub's manifest for the bundle `fields` (version, sha256, bundle,
    size), signed by `keys`, or unsigned without keys; returns what was signed."""
    if not keys:
        write_json(os.path.join(hub, hub_format.MANIFEST), fields)
        return fields
    signed = hub_format.manifest_signed(_current_serial(hub) + 1 if serial is None else serial,
                                        expires or expiry(MANIFEST_DAYS), fields)
    write_json(os.path.join(hub, hub_format.MANIFEST), sign(signed, keys))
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


def _is_object(path, name, size):
    """Whether the file at `path` is the object `name` of `size` bytes, whole."""
    unpacker = objects.Unpacker(name, size)
    try:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 16):
                for _ in unpacker.feed(chunk):
                    pass
        unpacker.finish()
    except (OSError, objects.ObjectError):
        return False
    return True


def _put_object(hub, data):
    """The name of the object `data`, written into the hub's store unless
    it holds it already, whole: an object is never changed, but one torn
    (a power cut, a copy cut short) is written again."""
    name = objects.digest(data)
    path = os.path.join(hub, objects.path_of(name))
    if os.path.exists(path) and _is_object(path, name, len(data)):
        return name
    folder = os.path.dirname(path)
    for d in (os.path.dirname(folder), folder):
        if not os.path.isdir(d):
            os.makedirs(d, mode=0o755, exist_ok=True)
            os.chmod(d, 0o755)
    packed = objects.pack(data)
    tmp = f"{path}.tmp"
    with open(tmp, "wb") as f:
        f.write(packed)
        f.flush()
        os.fsync(f.fileno())  # on disk before its name: a hub never serves a torn object under it
    os.chmod(tmp, 0o644)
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
    name = hub_format.bundle_name(version)
    path = os.path.join(hub, name)
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        tar.add(tree, arcname="connector", filter=_reset)
    os.chmod(path, 0o644)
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
                         f"       {prog} root OUT --root-key KEY.pem --manifest-key KEY [options]",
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


def main(words):
    what, args = _arguments(words)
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
