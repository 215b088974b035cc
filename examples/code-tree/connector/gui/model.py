"""What the window shows, read from where it lives: the installation's
file and what is wrong with it, the trees' versions, this user's runtime (its
record and its answer), the hub an update would use and the last check. No
widget here: the view renders it."""

import os

from connector.core import env_file, versions
from connector.platform import TREE_NAME

EXAMPLE_LISTEN = "127.0.0.1:47123"


def configuration_problem(path, values):
    """What is wrong with the listen address the file gives, in plain words
    with a valid value beside it; empty text when nothing is."""
    from connector.core import config
    listen = values.get("CONNECTOR_LISTEN", "")
    if not listen:
        return f"CONNECTOR_LISTEN is not set in {path}: set it to a loopback address, for example " \
               f"CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    try:
        config.parse_listen(listen)
    except ValueError as e:
        return f"CONNECTOR_LISTEN={listen} in {path} is not a listen address ({e}): write host:port, " \
               f"for example CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    return ""


def read_settings(platform):
    """(values, problem): the file's text of every setting, and what is
    wrong with the file or a value in it."""
    from connector.core import config
    config.forget()  # the window lives all day: a file edited since is read afresh
    try:
        settings = config.read(platform)
    except env_file.EnvFileError as e:
        return {}, f"{e}; the file holds KEY=VALUE lines and # comments, for example " \
                   f"CONNECTOR_LISTEN={EXAMPLE_LISTEN}"
    values = {key.name: settings.text(key.name, from_file=True) for key in config.KEYS}
    try:
        for key in config.KEYS:
            if key.name != "CONNECTOR_LISTEN":  # said below, with a valid value beside it
                settings.get(key.name, from_file=True)
    except config.SettingError as e:
        return values, str(e)
    return values, configuration_problem(settings.path, values)


class Model:
    """What the window shows; each read says whether it found anything new."""

    def __init__(self, platform):
        self.platform = platform
        self.settings, self.problem = read_settings(platform)
        self.own = versions.running_version()  # of the code this window runs, read before an update replaces it
        self.listen = self.settings.get("CONNECTOR_LISTEN", "")
        self.identity = None
        self.record = None
        self.hub = ("", "")
        self.last_check = None
        self.read_versions()

    def blocked(self):
        """True when the installation's file cannot be read at all: nothing
        it would set can be shown, and no update can run."""
        return bool(self.problem) and not self.settings

    def read_versions(self):
        self.installed = versions.installed_version(os.path.join(self.platform.loose_parent_text, TREE_NAME),
                                                    os.path.join(self.platform.install_dir_text, TREE_NAME))

    def newer_installed(self):
        """True once a newer tree is installed than the one this window runs."""
        return bool(self.installed and self.own and versions.is_newer(self.installed, self.own))

    def read_file(self):
        """Reads the installation's file again; True when what it sets, or
        what is wrong with it, changed."""
        values = read_settings(self.platform)
        if values == (self.settings, self.problem):
            return False
        self.settings, self.problem = values
        self.listen = self.settings.get("CONNECTOR_LISTEN", "")
        return True

    def read_last_check(self):
        """The last check of any process of this user; True when it is
        another than the one read before."""
        from connector.core import last_check
        found = last_check.read(self.platform)
        if found == self.last_check:
            return False
        self.last_check = found
        return True

    def answered(self, found):
        """What a probe found: (record, identity), or None (or the error of a broken probe)."""
        self.record, self.identity = found if isinstance(found, tuple) else (None, None)

    def found_hub(self, found):
        self.hub = found if isinstance(found, tuple) else ("", str(found))
