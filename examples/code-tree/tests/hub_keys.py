"""Ed25519 keys made with the openssl command, as a hub's publisher makes
them, and roots of trust signed with them."""

import atexit
import functools
import os
import shutil
import subprocess
import tempfile

import make_bundle

NAMES = ("root", "root2", "root3", "manifest", "manifest2", "stranger")


@functools.cache
def key_paths():
    top = tempfile.mkdtemp(prefix="connector-keys-")
    os.chmod(top, 0o755)
    atexit.register(shutil.rmtree, top, True)
    paths = {}
    for name in NAMES:
        paths[name] = os.path.join(top, name + ".pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", paths[name]], check=True,
                       capture_output=True)
        os.chmod(paths[name], 0o644)
    return paths


@functools.cache
def key(name):
    return make_bundle.load_key(key_paths()[name])


def root(version=1, root_keys=("root",), manifest_keys=("manifest",), signers=None, expires=None, **thresholds):
    """A root document (a dict), signed by `signers` (default: its own root keys)."""
    return make_bundle.make_root([key(k).public for k in root_keys], [key(k).public for k in manifest_keys],
                                 [key(k) for k in (signers if signers is not None else root_keys)], version, expires,
                                 **thresholds)


def write_root(path, document=None):
    make_bundle.write_json(path, document or root())
    return path
