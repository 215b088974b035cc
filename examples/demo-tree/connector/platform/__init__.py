import os
import sys


class Platform:
    """The demonstration's places: the environment file sits beside the installed tree."""

    def __init__(self):
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(here, "INSTALL_PREFIX"), encoding="utf-8") as f:
            self.prefix = f.read().strip()

    def env_path(self):
        return os.path.join(self.prefix, "connector.env")


def detect_platform():
    return Platform()
