"""The tree-swap updater: installs a newer `connector` tree from the hub.

The hub (`core.hub`) offers a manifest and the bundle it names, a tar archive
of a `connector` tree. The bundle's digest is checked before anything is
unpacked; the new tree is unpacked beside the per-user tree and swapped in by
renames, under the lock the shell's own adoption takes.
"""

import errno
import hashlib
import hmac
import os
import stat
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from connector.core import bundle, config, durable, env_file, files
from connector.core.versions import is_newer, read_version, running_version  # noqa: F401  (part of this module's face)
from connector.core import hub as hub_module
from connector.platform import LOCK_TIMEOUT_SECONDS, detect_platform
MAX_BUNDLE_BYTES = 256 * 1024 * 1024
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


def hub_setting(platform=None, hub=None):
    """(location, CA file) of the hub to use: `hub` when given, else the
    environment file's CONNECTOR_HUB when set, else the hub enrolment
    recorded. The CA file is the environment file's CONNECTOR_HUB_CA."""
    platform = platform or detect_platform()
    settings = config.read(platform)
    location = hub if hub is not None else settings.get("CONNECTOR_HUB")
    if not location and hub is None:
        try:
            location = hub_module.enrolled(platform.hub_record_path())
        except hub_module.HubError as e:
            raise UpdateError(str(e)) from None
    if not location:
        raise UpdateError(f"no hub is set: name one with CONNECTOR_HUB in {platform.env_path()}, or enrol one as root "
                          f"(tollvane-connector enroll HUB), which records it in {platform.hub_record_path()}")
    return location, settings.get("CONNECTOR_HUB_CA")


def _installed_version(platform):
    """What a newer tree must beat: the per-user tree, and the bootstrap tree
    that the shell would adopt over anything older."""
    user = read_version(platform.pkg_dir)  # empty text when there is none
    boot = read_version(platform.bootstrap_code_dir)
    return boot if is_newer(boot, user) else user


def available(platform=None, hub=None):
    """The hub's manifest when it offers a newer tree than the installed one, else None."""
    platform = platform or detect_platform()
    try:
        manifest = hub_module.open_hub(*hub_setting(platform, hub)).read_manifest()
    except hub_module.HubError as e:
        raise UpdateError(str(e)) from None
    return manifest if is_newer(manifest.version, _installed_version(platform)) else None


def _amount(done, total):
    if total >= 1000 * 1000:
        return f"{done / 1e6:.1f} of {total / 1e6:.1f} MB"
    return f"{done // 1000} of {total // 1000} kB"


class _DownloadProgress:
    """Progress lines at a bounded rate: each tenth of a known length, else
    once a second."""

    def __init__(self, progress, total):
        self.progress, self.total = progress, total
        self.tenths = 0
        self.last = time.monotonic()

    def __call__(self, done):
        if self.total:
            tenths = done * 10 // self.total
            if tenths > self.tenths:
                self.tenths = tenths
                self.progress(f"downloading {done * 100 // self.total} % ({_amount(done, self.total)})")
        elif time.monotonic() - self.last >= 1:
            self.last = time.monotonic()
            self.progress(f"downloading {done / 1e6:.1f} MB")


def _download(where, manifest, dest_dir, progress):
    """Copies the bundle next to the per-user tree; returns (path, sha256)."""
    if manifest.size is not None and manifest.size > MAX_BUNDLE_BYTES:
        raise UpdateError(f"the manifest declares a bundle of {manifest.size} bytes, more than the limit of "
                          f"{MAX_BUNDLE_BYTES}")
    stream, declared = where.open_bundle(manifest.bundle, MAX_BUNDLE_BYTES)
    with stream:
        if manifest.size is not None and declared is not None and declared != manifest.size:
            raise UpdateError(f"the hub offers {declared} bytes of {files.cut(manifest.bundle)}, the manifest declares "
                              f"{manifest.size}")
        expected = manifest.size if manifest.size is not None else declared
        report = _DownloadProgress(progress, expected)
        digest = hashlib.sha256()
        fd, path = tempfile.mkstemp(dir=dest_dir, prefix=_DOWNLOAD_PREFIX)
        try:
            with os.fdopen(fd, "wb") as dst:
                size = 0
                while chunk := stream.read(1 << 16):
                    size += len(chunk)
                    if size > MAX_BUNDLE_BYTES:
                        raise UpdateError(f"the bundle is larger than the limit of {MAX_BUNDLE_BYTES} bytes")
                    if expected is not None and size > expected:
                        raise UpdateError(f"{files.cut(manifest.bundle)} is longer than the {expected} bytes declared")
                    digest.update(chunk)
                    dst.write(chunk)
                    report(size)
            if expected is not None and size < expected:
                raise UpdateError(f"{files.cut(manifest.bundle)} ended after {size} of {expected} bytes")
        except BaseException:
            os.unlink(path)
            raise
    return path, digest.hexdigest()


def _make_removable(path, st):
    """Gives the owner the rights to empty the directory at path (a tree
    adopted from a sealed installation can hold read-only ones)."""
    if stat.S_IMODE(st.st_mode) & stat.S_IRWXU != stat.S_IRWXU:
        os.chmod(path, stat.S_IMODE(st.st_mode) | stat.S_IRWXU)


def _unlink(path):
    try:
        os.unlink(path)
    except PermissionError:
        # Windows removes no read-only file.
        try:
            os.chmod(path, stat.S_IWRITE | stat.S_IREAD)
            os.unlink(path)
        except OSError:
            pass
    except OSError:
        pass


def _remove(path):
    """Removes a file, link or tree, ignoring what cannot be removed (the
    caller checks what stays); links are removed, never followed. A stack
    rather than recursion, so that no depth of tree stops it."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        _unlink(path)
        return
    stack = [(path, st)]
    while stack:
        top, st = stack.pop()
        if st is None:  # its entries are gone
            try:
                os.rmdir(top)
            except OSError:
                pass
            continue
        stack.append((top, None))
        try:
            _make_removable(top, st)
            with os.scandir(top) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        stack.append((entry.path, entry.stat(follow_symlinks=False)))
                    else:
                        _unlink(entry.path)
        except OSError:
            pass


def _remove_leftovers(loose):
    """Under the lock: what a killed update left beside the per-user tree."""
    for name in os.listdir(loose):
        if name.startswith((_DOWNLOAD_PREFIX, _UNPACK_PREFIX)) or name == _OLD_NAME:
            _remove(os.path.join(loose, name))


def _swap_in(platform, manifest, archive):
    loose = platform.loose_parent
    staging = platform.staging_dir
    old = loose / _OLD_NAME
    if not manifest.version.isprintable():
        raise UpdateError(f"the manifest's version {files.shown(manifest.version)} is not a line of text")
    work = tempfile.mkdtemp(dir=loose, prefix=_UNPACK_PREFIX)
    try:
        # Unpacked into a directory of its own that nothing else reads, and
        # published by the renames below only once the whole bundle passed.
        bundle.unpack(archive, work, name=manifest.bundle)
        tree = Path(work) / "connector"
        got = read_version(tree)
        if got != manifest.version:
            raise UpdateError(f"the bundle holds version {files.shown(got)}, the manifest says "
                              f"{files.shown(manifest.version)}")
        for leftover in (staging, old):
            _remove(leftover)
            if os.path.lexists(leftover):
                raise UpdateError(f"cannot remove the leftover {leftover}")
        _flush(work)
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


def _libc():
    import ctypes
    return ctypes, ctypes.CDLL(None, use_errno=True)


def _flush(top):
    """Puts everything below top on stable storage before a rename makes it
    the tree: on Linux one syncfs of its file system, as the shell's adoption
    does, elsewhere a flush of each file and directory."""
    if sys.platform.startswith("linux"):
        ctypes, libc = _libc()
        syncfs = getattr(libc, "syncfs", None)
        if syncfs is not None:
            fd = os.open(top, os.O_RDONLY)
            try:
                if syncfs(fd) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, os.strerror(err), os.fspath(top))
            finally:
                os.close(fd)
            return
    stack = [os.fspath(top)]
    while stack:
        directory = stack.pop()
        with os.scandir(directory) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path)
                elif entry.is_file(follow_symlinks=False):
                    fd = os.open(entry.path, os.O_RDWR | getattr(os, "O_BINARY", 0))
                    try:
                        os.fsync(fd)
                    finally:
                        os.close(fd)
        durable.sync_dir(directory)


def _exchange(a, b):
    """Swaps two directories in one step where the system can (Linux renameat2); False elsewhere."""
    if not sys.platform.startswith("linux"):
        return False
    ctypes, libc = _libc()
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
        location, ca_file = hub_setting(platform, hub)
        progress(f"checking {files.cut(location)}")
        where = hub_module.open_hub(location, ca_file)
        manifest = where.read_manifest()
        installed = _installed_version(platform)
        if not is_newer(manifest.version, installed):
            progress(f"up to date ({files.cut(installed or 'no version')})")
            return UpdateResult(True, "up to date", installed)
        platform.loose_parent.mkdir(parents=True, exist_ok=True)
        with FileLock(str(platform.lock_path), timeout=LOCK_TIMEOUT_SECONDS):
            _remove_leftovers(platform.loose_parent)
            installed = _installed_version(platform)  # another process may have been first
            if not is_newer(manifest.version, installed):
                progress(f"up to date ({files.cut(installed)})")
                return UpdateResult(True, "up to date", installed)
            progress(f"downloading {files.cut(manifest.bundle)} ({files.cut(manifest.version)})")
            archive, digest = _download(where, manifest, platform.loose_parent, progress)
            try:
                progress("verifying sha256")
                if not hmac.compare_digest(digest, manifest.sha256):
                    raise UpdateError(f"digest mismatch: {files.cut(manifest.bundle)} has sha256 {digest}, "
                                      f"the manifest says {manifest.sha256}")
                progress(f"installing {files.cut(manifest.version)}")
                _swap_in(platform, manifest, archive)
            finally:
                os.unlink(archive)
        progress(f"installed {files.cut(manifest.version)}")
        if _in_roots_home(platform):
            progress(f"(that is root's own copy, in {platform.pkg_dir}; each user's copy is updated by that "
                     f"user's own `tollvane-connector update`, or by their runtime with CONNECTOR_SYNC_SECONDS "
                     f"in {platform.env_path()})")
        return UpdateResult(True, f"installed {files.cut(manifest.version)}", manifest.version)
    except hub_module.UntrustedCertificate as e:
        message = f"{e}; name the CA that signed it as CONNECTOR_HUB_CA=FILE in {platform.env_path()}"
    except Timeout:
        message = "another update or adoption is holding the lock; try again later"
    except (UpdateError, hub_module.HubError, bundle.BundleError, env_file.EnvFileError, UnicodeDecodeError,
            RuntimeError) as e:
        message = str(e)
    except OSError as e:
        message = f"{e.filename}: {e.strerror}" if e.filename else str(e)
    progress(f"update failed: {message}")
    return UpdateResult(False, message)


def _in_roots_home(platform):
    """True for root updating the copy in its own home (sudo and su set HOME so), which an
    administrator may take for the users' copies."""
    if os.name == "nt" or os.geteuid() != 0:
        return False
    import pwd
    home = pwd.getpwuid(0).pw_dir
    return os.path.commonpath([os.path.realpath(platform.loose_parent_text), os.path.realpath(home)]) == \
        os.path.realpath(home)


def _print(message):
    print(message, flush=True)


def main(words):
    """`update-apply`: ["apply"] or ["apply", "--hub", LOCATION]."""
    if not words or words[0] != "apply" or len(words) not in (1, 3) or (len(words) == 3 and words[1] != "--hub"):
        print("usage: tollvane-connector update-apply [--hub LOCATION]", file=sys.stderr)
        return 2
    result = apply_update(_print, hub=words[2] if len(words) == 3 else None)
    return 0 if result.ok else 1
