"""The bounds of an update, in one value: on what a hub sends, on the
records it reads (the installation's hub records, this user's trust state,
a kept download's), on the bundle it unpacks, and its time limits. The
updater hands it on to each layer (the fetcher, the hub records' reader,
the trust state's storage, storage, and through storage the bundle reader),
so a test builds a smaller one instead of patching modules.

The bundle reader's own bounds stay its `bundle.Limits` (the reader sits a
layer above this module, which cannot import it): `bundle` holds one of
those, or None for the reader's defaults."""

from connector.core.record import Frozen
from connector.platform import LOCK_TIMEOUT_SECONDS


class UpdaterConfig(Frozen):
    __slots__ = ("max_manifest_bytes", "max_root_bytes", "max_bundle_bytes", "max_redirects", "connect_timeout",
                 "read_timeout", "fetch_timeout", "min_rate", "lock_timeout", "max_root_rotations", "check_timeout",
                 "max_check_output_bytes", "ahead_max_bytes", "ahead_max_files", "download_tries",
                 "max_state_bytes", "max_record_bytes", "max_ca_bytes", "max_address_chars", "max_header_chars",
                 "max_retry_after", "max_partial_record_bytes", "max_directory_bytes", "max_object_cache_bytes",
                 "max_index_bytes", "objects_share", "object_connections", "bundle")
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
        max_check_output_bytes=4096,  # read of what that child wrote, for the line that says why it failed
        # What the updater compiles for that child: modules of at most this
        # size (the compiler takes up to 300 bytes of memory a byte of
        # source, which counts against the update's own bound), so many of
        # them. A tree's own modules are smaller and fewer; a larger one is
        # left to the child.
        ahead_max_bytes=32 * 1024,
        ahead_max_files=256,
        # How many answers one update may take to get a bundle whose
        # download keeps breaking (each after the first only if the one
        # before made progress).
        download_tries=3,
        max_state_bytes=4 * 1024 * 1024,  # this user's trust state
        max_record_bytes=64 * 1024,  # the enrolled hub record
        max_ca_bytes=1024 * 1024,  # the PEM text of CONNECTOR_HUB_CA
        max_address_chars=4096,  # a hub's address, as given or redirected to
        # An answer's ETag, Last-Modified, Date or Content-Range kept to send
        # back: longer ones are taken as missing.
        max_header_chars=256,
        max_retry_after=86400,  # seconds: a hub that asks for longer is asked again after a day
        max_partial_record_bytes=4096,  # what a kept download records of the answer it came from
        # One directory object of the hub's (a directory of some 30,000
        # entries), read whole.
        max_directory_bytes=4 * 1024 * 1024,
        # This user's cache of objects fetched by an update that did not
        # finish, swept down to this at the next.
        max_object_cache_bytes=256 * 1024 * 1024,
        max_index_bytes=32 * 1024 * 1024,  # the installed tree's index of hashes
        # When the files to fetch are more than this share of the tree's
        # bytes, the bundle is fetched instead: one request, and one gzip
        # stream that compresses small files better than one each. Measured
        # on 600 files of 2.4 MB, over 20 ms of round trip, objects take as
        # long as the bundle at 10 Mbit/s from about a quarter changed (in
        # bytes they would to about nine tenths).
        objects_share=0.25,
        # The HTTPS connections objects are fetched over at once: on that
        # link a tenth changed took 1.8 s over one, 1.1 s over four, 0.8 s
        # over eight; four spare the hub most of the connections.
        object_connections=4,
        bundle=None,  # a bundle.Limits; None: the reader's defaults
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
