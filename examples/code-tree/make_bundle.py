#!/usr/bin/python3.11
"""Publishes a code tree to a hub directory: a bundle and its manifest.

    make_bundle.py TREE HUB     (TREE is a `connector` directory with VERSION)
"""

import hashlib
import json
import os
import sys
import tarfile


def _reset(info):
    # Owners and cached files of the packager's machine are no business of the hub's.
    if "__pycache__" in info.name.split("/"):
        return None
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def publish(tree, hub):
    """Writes connector-VERSION.tar.gz and manifest.json into `hub`; returns the manifest.

    The hub's files are made readable by all and writable by their owner
    alone: updaters refuse a hub that others can write."""
    with open(os.path.join(tree, "VERSION"), encoding="utf-8") as f:
        version = f.read().strip()
    os.makedirs(hub, mode=0o755, exist_ok=True)
    name = f"connector-{version}.tar.gz"
    path = os.path.join(hub, name)
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        tar.add(tree, arcname="connector", filter=_reset)
    with open(path, "rb") as f:
        data = f.read()
    manifest = {"version": version, "sha256": hashlib.sha256(data).hexdigest(), "bundle": name, "size": len(data)}
    tmp = os.path.join(hub, ".manifest.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    os.chmod(tmp, 0o644)
    os.chmod(path, 0o644)
    os.replace(tmp, os.path.join(hub, "manifest.json"))
    return manifest


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    print(json.dumps(publish(sys.argv[1], sys.argv[2])))
