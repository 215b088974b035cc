"""The tree-swap updater: installs a newer `connector` tree from the hub.

A hub is a directory, or a file: URL of one, holding "manifest.json"
({"version": ..., "sha256": ..., "bundle": ...}) and the bundle it names, a
tar archive of a `connector` tree. The bundle's digest is checked before
anything is unpacked; the new tree is unpacked beside the per-user tree and
swapped in by renames, under the lock the shell's own adoption takes.
"""

import errno
import hashlib
import hmac
import json
import locale
import os
import shutil
import stat
import sys
import tempfile
import unicodedata
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path

from connector.core import bundle, durable, env_file, files
from connector.platform import detect_platform

LOCK_TIMEOUT_SECONDS = 60
MAX_BUNDLE_BYTES = 256 * 1024 * 1024
MAX_MANIFEST_BYTES = 1024 * 1024
_OLD_NAME = "connector.old"
# What an update leaves beside the per-user tree while it works; anything by
# these names that is there when the lock is taken was left by a killed one.
_DOWNLOAD_PREFIX = ".download-"
_UNPACK_PREFIX = ".unpack-"


class UpdateError(Exception):
    pass


@dataclass(frozen=True)
class UpdateResult:
    ok: bool
    message: str
    version: str = ""


@dataclass(frozen=True)
class Manifest:
    version: str
    sha256: str
    bundle: str


# Versions are ordered as the shell orders them: numbers from the leading
# decimal digits (of any script) of each "."-separated piece, compared as digit
# strings so that no length of number can overflow.

def _numbers(text):
    numbers = []
    for piece in (text or "").strip().split("."):
        digits = ""
        for c in piece:
            if not c.isdecimal():
                break
            digits += str(unicodedata.decimal(c))
        numbers.append(digits.lstrip("0"))
    return numbers


def is_newer(candidate, installed):
    a, b = _numbers(candidate), _numbers(installed)
    for x, y in zip(a, b):
        if x != y:
            return (len(x), x) > (len(y), y)
    return len(a) > len(b)


def read_version(tree):
    """The tree's VERSION text, trimmed; empty text when it cannot be read."""
    try:
        fd = os.open(Path(tree) / "VERSION", os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as f:
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            data = f.read()
        except OSError:
            return ""
    return data.decode(locale.getencoding()).replace("\r\n", "\n").strip()


def running_version():
    return read_version(Path(__file__).resolve().parent.parent)


def hub_location(platform=None):
    platform = platform or detect_platform()
    return env_file.setting(env_file.read_env(platform.env_path()), "CONNECTOR_HUB")


def _hub_dir(location):
    if not location:
        raise UpdateError("no hub is set: name one with CONNECTOR_HUB in the environment file")
    if location.startswith("file:"):
        parts = urllib.parse.urlsplit(location)
        if parts.netloc not in ("", "localhost"):
            raise UpdateError(f"a file: hub must be on this machine, not {parts.netloc!r}")
        return Path(urllib.request.url2pathname(parts.path))
    if "://" in location:
        raise UpdateError(f"unsupported hub {location!r}: give a directory or a file: URL")
    return Path(location)


def read_manifest(hub):
    path = hub / "manifest.json"
    try:
        data = json.loads(files.read_regular(path, MAX_MANIFEST_BYTES).decode("utf-8"))
    except OSError as e:
        raise UpdateError(f"hub unreachable: {path}: {e.strerror or e}") from None
    except files.FileShapeError as e:
        raise UpdateError(f"hub manifest {e}") from None
    except ValueError as e:
        raise UpdateError(f"{path} is not a manifest: {e}") from None
    if not isinstance(data, dict) or not all(isinstance(data.get(k), str) for k in ("version", "sha256", "bundle")):
        raise UpdateError(f"{path} needs the texts version, sha256 and bundle")
    name, digest = data["bundle"], data["sha256"].lower()
    if name in ("", ".", "..") or "/" in name or "\\" in name or "\0" in name or len(name.encode()) > 255:
        raise UpdateError(f"{path}: the bundle must be a file name in the hub, not {bundle.shown(name)}")
    if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
        raise UpdateError(f"{path}: sha256 must be 64 hexadecimal digits")
    if not data["version"].strip():
        raise UpdateError(f"{path}: empty version")
    return Manifest(data["version"].strip(), digest, name)


def _installed_version(platform):
    """What a newer tree must beat: the per-user tree, and the bootstrap tree
    that the shell would adopt over anything older."""
    user = read_version(platform.pkg_dir)  # empty text when there is none
    boot = read_version(platform.bootstrap_code_dir)
    return boot if is_newer(boot, user) else user


def available(platform=None, hub=None):
    """The hub's manifest when it offers a newer tree than the installed one, else None."""
    platform = platform or detect_platform()
    manifest = read_manifest(_hub_dir(hub if hub is not None else hub_location(platform)))
    return manifest if is_newer(manifest.version, _installed_version(platform)) else None


def _download(source, dest_dir):
    """Copies the bundle next to the per-user tree; returns (path, sha256)."""
    digest = hashlib.sha256()
    try:
        src = files.open_regular(source, MAX_BUNDLE_BYTES)
    except files.FileShapeError as e:
        raise UpdateError(f"hub bundle {e}") from None
    fd, path = tempfile.mkstemp(dir=dest_dir, prefix=_DOWNLOAD_PREFIX)
    try:
        with src, os.fdopen(fd, "wb") as dst:
            size = 0
            while chunk := src.read(1 << 16):
                size += len(chunk)
                if size > MAX_BUNDLE_BYTES:
                    raise UpdateError("the bundle is larger than 256 MiB")
                digest.update(chunk)
                dst.write(chunk)
    except BaseException:
        os.unlink(path)
        raise
    return path, digest.hexdigest()


def _make_removable(top):
    """Gives the owner the rights to empty every directory below top (a tree
    adopted from a sealed installation can hold read-only ones); links are
    left alone and never followed."""
    def writable(path, st):
        if stat.S_IMODE(st.st_mode) & stat.S_IRWXU != stat.S_IRWXU:
            os.chmod(path, stat.S_IMODE(st.st_mode) | stat.S_IRWXU)

    writable(top, os.lstat(top))
    for dirpath, dirnames, _ in os.walk(top):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                writable(path, st)


def _remove(path):
    """Removes a file, link or tree, ignoring what cannot be removed."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        os.unlink(path)
        return
    try:
        _make_removable(path)
    except OSError:
        pass  # what stays is reported by the caller's check

    def retry_writable(function, name, _):
        # Windows removes no read-only file.
        try:
            os.chmod(name, stat.S_IWRITE | stat.S_IREAD)
            function(name)
        except OSError:
            pass

    shutil.rmtree(path, onerror=retry_writable)


def _remove_leftovers(loose):
    """Under the lock: what a killed update left beside the per-user tree."""
    for name in os.listdir(loose):
        if name.startswith((_DOWNLOAD_PREFIX, _UNPACK_PREFIX)) or name == _OLD_NAME:
            _remove(os.path.join(loose, name))


def _swap_in(platform, manifest, archive):
    loose = platform.loose_parent
    staging = platform.staging_dir
    old = loose / _OLD_NAME
    work = tempfile.mkdtemp(dir=loose, prefix=_UNPACK_PREFIX)
    try:
        bundle.unpack(archive, work)
        tree = Path(work) / "connector"
        got = read_version(tree)
        if got != manifest.version:
            raise UpdateError(f"the bundle holds version {got!r}, the manifest says {manifest.version!r}")
        for leftover in (staging, old):
            _remove(leftover)
            if os.path.lexists(leftover):
                raise UpdateError(f"cannot remove the leftover {leftover}")
        os.rename(tree, staging)
        if not os.path.lexists(platform.pkg_dir):
            os.rename(staging, platform.pkg_dir)
        elif _exchange(staging, platform.pkg_dir):
            os.rename(staging, old)
        else:
            # Without an atomic exchange there is a moment with no per-user tree;
            # a shell starting then adopts the bootstrap tree, never a broken one.
            os.rename(platform.pkg_dir, old)
            os.rename(staging, platform.pkg_dir)
        durable.sync_dir(loose)
        _remove(old)
    finally:
        _remove(work)


def _exchange(a, b):
    """Swaps two directories in one step where the system can (Linux renameat2); False elsewhere."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(err, os.strerror(err), os.fspath(b))


def apply_update(progress, platform=None, hub=None):
    """Checks the hub and installs a newer tree; returns an UpdateResult.

    A failure leaves the installed tree as it was. Everything from the
    download to the swap happens under the tree lock, so that the next
    update can tell what a killed one left behind and remove it."""
    from filelock import FileLock, Timeout

    platform = platform or detect_platform()
    try:
        location = hub if hub is not None else hub_location(platform)
        progress(f"checking {location}")
        where = _hub_dir(location)
        manifest = read_manifest(where)
        installed = _installed_version(platform)
        if not is_newer(manifest.version, installed):
            progress(f"up to date ({installed or 'no version'})")
            return UpdateResult(True, "up to date", installed)
        platform.loose_parent.mkdir(parents=True, exist_ok=True)
        with FileLock(str(platform.lock_path), timeout=LOCK_TIMEOUT_SECONDS):
            _remove_leftovers(platform.loose_parent)
            installed = _installed_version(platform)  # another process may have been first
            if not is_newer(manifest.version, installed):
                progress(f"up to date ({installed})")
                return UpdateResult(True, "up to date", installed)
            progress(f"downloading {manifest.bundle} ({manifest.version})")
            try:
                archive, digest = _download(where / manifest.bundle, platform.loose_parent)
            except FileNotFoundError:
                raise UpdateError(f"the hub has no {manifest.bundle}") from None
            try:
                progress("verifying sha256")
                if not hmac.compare_digest(digest, manifest.sha256):
                    raise UpdateError(f"digest mismatch: {manifest.bundle} has sha256 {digest}, "
                                      f"the manifest says {manifest.sha256}")
                progress(f"installing {manifest.version}")
                _swap_in(platform, manifest, archive)
            finally:
                os.unlink(archive)
        progress(f"installed {manifest.version}")
        return UpdateResult(True, f"installed {manifest.version}", manifest.version)
    except Timeout:
        message = "another update or adoption is holding the lock; try again later"
    except (UpdateError, bundle.BundleError, env_file.EnvFileError, UnicodeDecodeError, RuntimeError) as e:
        message = str(e)
    except OSError as e:
        message = f"{e.filename}: {e.strerror}" if e.filename else str(e)
    progress(f"update failed: {message}")
    return UpdateResult(False, message)


def _print(message):
    print(message, flush=True)


def main(words):
    """`update-apply`: ["apply"] or ["apply", "--hub", LOCATION]."""
    if not words or words[0] != "apply" or len(words) not in (1, 3) or (len(words) == 3 and words[1] != "--hub"):
        print("usage: tollvane-connector update-apply [--hub LOCATION]", file=sys.stderr)
        return 2
    result = apply_update(_print, hub=words[2] if len(words) == 3 else None)
    return 0 if result.ok else 1
