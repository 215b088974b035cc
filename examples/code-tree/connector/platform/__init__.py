"""Where the installation and the per-user tree live.

These are the places the shell itself computes before any of this tree is
loaded; both must agree, or the updater would write a tree the shell never
runs. The places are worked out as text: a start that only reads a file or
two (`status`, the app) pays for no path objects.
"""

import ntpath
import os
import posixpath
import sys

ENV_FILE_NAME = "connector.env"


def os_tag(system=None):
    system = sys.platform if system is None else system
    if system == "win32":
        return "windows"
    if system == "darwin":
        return "mac"
    return "linux"


# What a plain interpreter (or a shell built before a name existed) is
# taken to have been built with: the shell's own defaults.
_BUILT_DEFAULTS = {
    "LINUX_PREFIX": "/opt/tollvane-connector",
    "CONFIG_DIR": "",
    "STATE_DIR": "",
    "TREE_NAME": "connector",
    "STAGING_NAME": "connector.new",
    "LOCK_NAME": "connector.lock",
    "LOCK_TIMEOUT_SECONDS": 60,
}


def _built(name):
    """A setting the shell was built with, from its built-in module
    `_tollvane_build`: it comes with the shell's installation, never from
    the environment."""
    try:
        import _tollvane_build
    except ImportError:
        return _BUILT_DEFAULTS[name]
    return getattr(_tollvane_build, name, _BUILT_DEFAULTS[name])


DEFAULT_LINUX_PREFIX = _BUILT_DEFAULTS["LINUX_PREFIX"]
# The names in the loose parent and the lock's time-out: the adoption's own,
# which the updater must share.
TREE_NAME = _built("TREE_NAME")
STAGING_NAME = _built("STAGING_NAME")
LOCK_NAME = _built("LOCK_NAME")
LOCK_TIMEOUT_SECONDS = _built("LOCK_TIMEOUT_SECONDS")


def linux_prefix():
    """The prefix the shell was built with."""
    return _built("LINUX_PREFIX")


def config_dir():
    """Where the shell was built to keep the environment file; empty text
    for the installation itself."""
    return _built("CONFIG_DIR")


def state_dir():
    """Where the shell was built to keep enrolment's records; empty text for
    the installation itself."""
    return _built("STATE_DIR")


def home_dir():
    home = os.path.expanduser("~")
    if home == "~":
        from connector.core.errors import NoHome  # not at load: a start that needs no home pays for nothing
        raise NoHome("cannot determine the home directory: set HOME (USERPROFILE on Windows)")
    return home


def loose_parent(tag, environ, home):
    """The directory holding the per-user tree; `home` is called only when needed."""
    if tag == "windows":
        base = environ.get("LOCALAPPDATA") or home()
        return ntpath.join(base, "Tollvane", "Connector")
    if tag == "mac":
        return posixpath.join(home(), "Library", "Application Support", "Tollvane", "Connector")
    return posixpath.join(home(), ".local", "share", "tollvane-connector")


def bootstrap_dir(tag, executable, prefix):
    if tag == "windows":
        return ntpath.join(ntpath.dirname(executable), TREE_NAME)
    if tag == "mac":
        return posixpath.join(posixpath.dirname(posixpath.dirname(executable)), "Resources", TREE_NAME)
    return posixpath.join(prefix, TREE_NAME)


def machine_id_file(tag):
    """The file of the machine's own ID, "" where the system keeps none that
    each user can read (there a random ID per user stands in)."""
    return "/etc/machine-id" if tag == "linux" else ""


def _path(text):
    from pathlib import Path
    return Path(text)


class Platform:
    """The running system's places; each is computed when asked, as the shell does.
    The `_text` ones are text; the others are path objects made from them."""

    def __init__(self, tag=None, machine_id=None):
        self.name = os_tag() if tag is None else tag
        self._machine_id = machine_id  # a test's own machine-id file ("": none)

    @property
    def loose_parent_text(self):
        return loose_parent(self.name, os.environ, home_dir)

    @property
    def machine_id_path(self):
        """Text: the machine-id file, "" for none."""
        return machine_id_file(self.name) if self._machine_id is None else self._machine_id

    @property
    def install_dir_text(self):
        """The installation itself: root-owned, beside the bootstrap tree."""
        return os.path.dirname(bootstrap_dir(self.name, sys.executable, linux_prefix()))

    @property
    def loose_parent(self):
        return _path(self.loose_parent_text)

    @property
    def pkg_dir(self):
        return self.loose_parent / TREE_NAME

    @property
    def lock_path(self):
        return self.loose_parent / LOCK_NAME

    @property
    def staging_dir(self):
        return self.loose_parent / STAGING_NAME

    @property
    def bootstrap_code_dir(self):
        return _path(bootstrap_dir(self.name, sys.executable, linux_prefix()))

    @property
    def install_dir(self):
        return _path(self.install_dir_text)

    def env_path(self):
        """Text: the shell's environment step hands it to `load_env`. A
        packaged installation keeps it with the system's configuration."""
        return os.path.join(config_dir() or self.install_dir_text, ENV_FILE_NAME)

    @property
    def state_dir(self):
        """Where enrolment's records lie: a packaged installation keeps them
        with the system's variable data, out of its own read-only tree."""
        return _path(state_dir() or self.install_dir_text)

    def enrollment_path(self):
        """Enrolment's owner-only record: the hub, the time, the token's fingerprint."""
        return self.state_dir / "enrollment.json"

    def hub_record_path(self):
        """The enrolled hub, readable by every user's updater."""
        return self.state_dir / "hub.json"

    def root_record_path(self):
        """The enrolled hub's root of trust, readable by every user's updater."""
        return self.state_dir / "root.json"


def detect_platform():
    return Platform()
