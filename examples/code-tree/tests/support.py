"""An installation in a temporary directory, as the tree sees it under the shell:
its own prefix (through the build's module), its own HOME."""

import os
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest

from connector.core import config

HERE = os.path.dirname(os.path.abspath(__file__))
CODE_TREE = os.path.join(os.path.dirname(HERE), "connector")
PYTHON = "/usr/bin/python3.11"


def wait_for(predicate, seconds=10):
    """True once predicate() is, polled until `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def accepts(where):
    """True when a server at where (host, port) takes a connection."""
    try:
        socket.create_connection(where, timeout=1).close()
    except OSError:
        return False
    return True


def read_until(stream, text, seconds=30):
    """True once a line of stream (a pipe) holds text; reads no further."""
    deadline, line = time.monotonic() + seconds, b""
    while time.monotonic() < deadline:
        if not select.select([stream], [], [], max(deadline - time.monotonic(), 0))[0]:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line = b"" if byte == b"\n" else line + byte
        if text.encode() in line:
            return True
    return False


def remove_tree(path):
    """Removes `path` whole, read-only directories a case made included
    (only root may remove what they hold as they are)."""
    def writable(function, name, exc_info):
        try:
            os.chmod(os.path.dirname(name), 0o700)
            function(name)
        except OSError:
            pass
    shutil.rmtree(path, onerror=writable)


class InstallationCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-tree-")
        self.addCleanup(remove_tree, self.root)
        self.addCleanup(config.forget)
        self.prefix = os.path.join(self.root, "prefix")
        self.home = os.path.join(self.root, "home")
        self.build = os.path.join(self.root, "build")
        for d in (self.prefix, self.home, self.build):
            os.makedirs(d)
        with open(os.path.join(self.build, "_tollvane_build.py"), "w", encoding="utf-8") as f:
            f.write(f"LINUX_PREFIX = {self.prefix!r}\n")
        sys.path.insert(0, self.build)
        sys.modules.pop("_tollvane_build", None)
        old_home = os.environ.get("HOME")
        os.environ["HOME"] = self.home
        self.addCleanup(self._restore, old_home)
        self.bootstrap = os.path.join(self.prefix, "connector")
        self.loose = os.path.join(self.home, ".local", "share", "tollvane-connector")
        self.user_tree = os.path.join(self.loose, "connector")

    def _restore(self, old_home):
        sys.path.remove(self.build)
        sys.modules.pop("_tollvane_build", None)
        if old_home is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = old_home

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        # This process stands for many: the next one reads the installation's file afresh.
        config.forget()
        return path

    def copy_tree(self, dest, version):
        shutil.copytree(CODE_TREE, dest, ignore=shutil.ignore_patterns("__pycache__"))
        self.write(os.path.join(dest, "VERSION"), version + "\n")
        return dest

    def env_for_another_user(self, **extra):
        """env() for a child that runs as another user: a copy of the tree
        where that user can read it (the checkout may lie under a directory
        it cannot enter)."""
        lib = os.path.join(self.root, "lib")
        if not os.path.isdir(lib):
            shutil.copytree(CODE_TREE, os.path.join(lib, "connector"), ignore=shutil.ignore_patterns("__pycache__"))
            os.chmod(self.root, 0o755)
        env = self.env(**extra)
        env["PYTHONPATH"] = os.pathsep.join([self.build, lib])
        return env

    def env(self, **extra):
        """A child's environment: this installation, the tree and the carried packages."""
        path = [self.build, os.path.dirname(CODE_TREE), os.environ.get("CONNECTOR_CARRIED_DIR", "")]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CONNECTOR_"))}
        env.update(HOME=self.home, PYTHONPATH=os.pathsep.join(p for p in path if p), PYTHONDONTWRITEBYTECODE="1")
        env.update(extra)
        return env
