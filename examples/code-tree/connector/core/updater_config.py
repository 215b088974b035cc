"""Every bound the updater keeps on what a hub sends, and its time limits,
in one value: the updater, the fetcher and the trust checks take it as an
argument, so a test builds a smaller one instead of patching modules."""

import dataclasses

from connector.platform import LOCK_TIMEOUT_SECONDS


@dataclasses.dataclass(frozen=True)
class UpdaterConfig:
    max_manifest_bytes: int = 1024 * 1024
    max_root_bytes: int = 512 * 1024
    max_bundle_bytes: int = 256 * 1024 * 1024
    max_redirects: int = 5
    connect_timeout: float = 10
    read_timeout: float = 30
    lock_timeout: float = LOCK_TIMEOUT_SECONDS  # the adoption's own, which an update shares
    # How many root versions one update may walk through.
    max_root_rotations: int = 64
    # How long a new tree may take to load its entry points in a child shell.
    check_timeout: float = 60


DEFAULT = UpdaterConfig()
