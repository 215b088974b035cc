"""Every bound the updater keeps on what a hub sends, and its time limits,
in one value: the updater, the fetcher and the trust checks take it as an
argument, so a test builds a smaller one instead of patching modules."""

from connector.core.record import Frozen
from connector.platform import LOCK_TIMEOUT_SECONDS


class UpdaterConfig(Frozen):
    __slots__ = ("max_manifest_bytes", "max_root_bytes", "max_bundle_bytes", "max_redirects", "connect_timeout",
                 "read_timeout", "fetch_timeout", "min_rate", "lock_timeout", "max_root_rotations", "check_timeout",
                 "download_tries")
    _defaults = dict(
        max_manifest_bytes=1024 * 1024,
        max_root_bytes=512 * 1024,
        max_bundle_bytes=256 * 1024 * 1024,
        max_redirects=5,
        connect_timeout=10,
        read_timeout=30,
        # Seconds for the whole answer to a request, from the connection on:
        # all of a manifest or a root, and the start of a bundle.
        fetch_timeout=60,
        # The bytes a second a bundle must average after that start; each
        # byte that comes gives 1/min_rate s more, so a bundle of N bytes has
        # fetch_timeout + N / min_rate s (a slow link's 32 kbit/s).
        min_rate=4000,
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


# The installation's settings of the fields above, where it sets them.
SETTINGS = (("CONNECTOR_HUB_FETCH_SECONDS", "fetch_timeout"), ("CONNECTOR_HUB_MIN_RATE", "min_rate"))


def with_settings(config, settings):
    """`config` with each field that the installation's `settings` set
    (a config.Settings) taken from them."""
    fields = {field: settings.get(name) for name, field in SETTINGS if settings.text(name)}
    if not fields:
        return config
    return UpdaterConfig(**{**{name: getattr(config, name) for name in config.__slots__}, **fields})


DEFAULT = UpdaterConfig()
