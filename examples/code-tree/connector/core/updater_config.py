"""Every bound the updater keeps on what a hub sends, and its time limits,
in one value: the updater, the fetcher and the trust checks take it as an
argument, so a test builds a smaller one instead of patching modules."""

from connector.core.record import Frozen
from connector.platform import LOCK_TIMEOUT_SECONDS


class UpdaterConfig(Frozen):
    __slots__ = ("max_manifest_bytes", "max_root_bytes", "max_bundle_bytes", "max_redirects", "connect_timeout",
                 "read_timeout", "lock_timeout", "max_root_rotations", "check_timeout", "download_tries")
    _defaults = dict(
        max_manifest_bytes=1024 * 1024,
        max_root_bytes=512 * 1024,
        max_bundle_bytes=256 * 1024 * 1024,
        max_redirects=5,
        connect_timeout=10,
        read_timeout=30,
        lock_timeout=LOCK_TIMEOUT_SECONDS,  # the adoption's own, which an update shares
        # How many root versions one update may walk through.
        max_root_rotations=64,
        # How long a new tree may take to load its entry points in a child shell.
        check_timeout=60,
        # How many answers one update may take to get a bundle whose
        # download keeps breaking (each after the first only if the one
        # before made progress).
        download_tries=3,
    )


DEFAULT = UpdaterConfig()
