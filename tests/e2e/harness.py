"""Runs the built shell against code trees laid out in temporary directories.

Every case gets its own HOME and its own installation. The shell's Linux
bootstrap tree is fixed when it is built, so each run mounts the case's
installation over that fixed prefix in a private mount namespace (root, as
in CI, or a user namespace where the system allows one). Cases that need
root for more than that skip, saying so, when the run has none.
"""

import functools
import json
import os
import shutil
import stat
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SHELL = os.environ["CONNECTOR_SHELL"]
PREFIX = os.environ["CONNECTOR_TEST_PREFIX"]
CARRIED = os.environ.get("CONNECTOR_CARRIED_DIR", "")
CODE_TREE = os.environ["CONNECTOR_CODE_TREE"]  # the reference tree's folder, holding `connector`
ARTIFACTS = os.environ.get("CONNECTOR_ARTIFACT_DIR", "")

sys.path.insert(0, CODE_TREE)
sys.path.insert(0, os.path.join(CODE_TREE, "tests"))
import hub_keys  # noqa: E402  (the reference tree's signing keys, made with openssl)
import make_bundle  # noqa: E402  (the hub publisher beside the reference tree)

# The fixture package: every entry point prints one JSON record saying what
# it was called with and from which tree, so a case can check the hand-off.
FIXTURE = {
    "__init__.py": "",
    "_fixture.py": """
        import json, os, sys
        CASE_DIR = {case_dir!r}
        TREE = os.path.dirname(os.path.abspath(__file__))
        def record(entry, **fields):
            fields["entry"] = entry
            fields["tree"] = TREE
            print(json.dumps(fields), flush=True)
    """,
    "platform/__init__.py": """
        import os
        from connector import _fixture
        class Platform:
            def env_path(self):
                return os.path.join(_fixture.CASE_DIR, "connector.env")
        def detect_platform():
            return Platform()
    """,
    "core/__init__.py": "",
    "core/env_file.py": """
        def load_env(path):
            values = {}
            try:
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        line = line.strip()
                        if line and not line.startswith("#"):
                            key, _, value = line.partition("=")
                            values[key] = value
            except FileNotFoundError:
                pass
            return values
    """,
    "__main__.py": """
        import os
        from connector import _fixture
        def main(options):
            _fixture.record("run", options=options,
                            environ={k: v for k, v in os.environ.items() if k.startswith("CONNECTOR_")})
            return 0
    """,
    "gui/__init__.py": "",
    "gui/app.py": """
        from connector import _fixture
        def main():
            _fixture.record("app")
    """,
    "gui/controller.py": """
        import os
        from connector import _fixture
        class Controller:
            def run_update(self, progress):
                progress("checking")
                progress("up to date")
        def build_default_controller():
            return Controller()
        def _probe_cdp(listen):
            _fixture.record("probe", listen=listen, environ=os.environ.get("CONNECTOR_LISTEN"))
            return listen.startswith("ok")
    """,
    "core/enroll.py": """
        from connector import _fixture
        def main(words):
            _fixture.record("enroll", words=words)
            return 0
    """,
    "core/updater.py": """
        from connector import _fixture
        def main(words):
            _fixture.record("updater", words=words)
            return 0
    """,
    "platform/mac_tunnel.py": """
        from connector import _fixture
        def main(words):
            _fixture.record("tunnel", words=words)
            return 0
    """,
    "platform/mac_install.py": """
        from connector import _fixture
        def native_helper(path):
            _fixture.record("native_helper", type=type(path).__module__ + "." + type(path).__name__, path=str(path))
            return 0
        def postinstall(path):
            _fixture.record("postinstall", type=type(path).__module__ + "." + type(path).__name__, path=str(path))
            return 0
    """,
}


# The words whose start walks down to the per-user places (no word is `app`).
USER_WORDS = ("app", "gui", "run", "update", "update-apply", "status")

SANITIZER_VARS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def sanitizer_env(env):
    """env plus the sanitizer settings of the test run, for cases that give their own."""
    return {**env, **{k: os.environ[k] for k in SANITIZER_VARS if k in os.environ}}


def base_env(home):
    """An environment as a service manager or desktop would give it: no PYTHON*."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CONNECTOR_"))}
    env["HOME"] = home
    env["LANG"] = "C.UTF-8"
    env.pop("LC_ALL", None)
    return env


def built_facts():
    """The shell's built-in `_tollvane_build`, as the built shell offers it to a tree: the names it
    shares with the tree's updater and the lock's time-out come from there, not from a copy here."""
    with tempfile.TemporaryDirectory(prefix="connector-facts-") as home:
        tree = os.path.join(home, ".local", "share", "tollvane-connector", "connector")
        os.makedirs(os.path.join(tree, "gui"))
        for name, text in [("__init__.py", ""), ("gui/__init__.py", ""),
                           ("gui/app.py", "def main():\n    import _tollvane_build, json\n"
                                          "    print(json.dumps({k: v for k, v in vars(_tollvane_build).items()"
                                          " if k.isupper()}))\n")]:
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        done = run([SHELL, "app"], env=sanitizer_env(base_env(home)), cwd=home)
        return json.loads(done.stdout)


def run(command, check=True, **kwargs):
    """A helper command, its output kept; a failure (when checked) shows it."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    done = subprocess.run(command, capture_output=True, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} ended with {done.returncode}:\n{done.stdout.decode()}{done.stderr.decode()}")
    return done


# What the shell shares with the tree's updater: the names beside the per-user tree, the lock's time-out.
BUILT = built_facts()
TREE_NAME, STAGING_NAME, LOCK_NAME = BUILT["TREE_NAME"], BUILT["STAGING_NAME"], BUILT["LOCK_NAME"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


@functools.cache
def mount_namespace():
    """The command that makes a private mount namespace here, or None."""
    if os.geteuid() == 0:
        return ("unshare", "--mount", "--propagation", "private")
    # As an ordinary user: root inside a user namespace of one's own.
    userns = ("unshare", "--user", "--map-root-user", "--mount", "--propagation", "private")
    return userns if subprocess.run([*userns, "true"], capture_output=True).returncode == 0 else None


def hidden_from_others(path):
    """The topmost directory above path that other users cannot pass, or None."""
    top = os.path.dirname(os.path.abspath(path))
    ancestors = []
    while True:
        ancestors.append(top)
        if top == os.path.dirname(top):
            break
        top = os.path.dirname(top)
    for directory in reversed(ancestors):
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return directory
    return None


class Case(unittest.TestCase):
    """A temporary HOME, installation prefix and environment file per test."""

    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="connector-e2e-")
        os.chmod(self.root, 0o755)
        self.addCleanup(self._remove_root)
        self.home = os.path.join(self.root, "home")
        self.prefix = os.path.join(self.root, "prefix")
        os.makedirs(self.home)
        self.lay_out_prefix()
        self.bootstrap = os.path.join(PREFIX, "connector")  # as the shell sees it
        self.bootstrap_real = os.path.join(self.prefix, "connector")
        self.loose = os.path.join(self.home, ".local", "share", "tollvane-connector")
        self.user_tree = os.path.join(self.loose, "connector")
        self.env_file = os.path.join(self.root, "connector.env")

    def lay_out_prefix(self):
        """The case's installation, empty unless a case class lays one out."""
        os.makedirs(self.prefix)

    def _remove_root(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    try:
                        os.chmod(p, 0o755)
                    except OSError:
                        pass
        shutil.rmtree(self.root, ignore_errors=True)

    def write_tree(self, where, version="1.0.0", files=None, drop=()):
        """Lays out the fixture package at `where`; files override or add modules."""
        shutil.rmtree(where, ignore_errors=True)
        layout = dict(FIXTURE)
        layout.update(files or {})
        for rel in drop:
            layout.pop(rel, None)
        for rel, content in layout.items():
            path = os.path.join(where, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(content).lstrip("\n").format(case_dir=self.root)
                        if rel == "_fixture.py" else textwrap.dedent(content).lstrip("\n"))
        if version is not None:
            with open(os.path.join(where, "VERSION"), "w", encoding="utf-8") as f:
                f.write(version + "\n")
        return where

    def write_reference_tree(self, where, version):
        """The reference code tree at `where`, at `version`."""
        shutil.rmtree(where, ignore_errors=True)
        shutil.copytree(os.path.join(CODE_TREE, "connector"), where, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(where, "VERSION"), "w", encoding="utf-8") as f:
            f.write(version + "\n")
        return where

    def write_installation_env(self, text):
        """The environment file where the reference tree looks for it: in the installation."""
        with open(os.path.join(self.prefix, "connector.env"), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))

    def publish(self, hub, version):
        """Puts the reference tree at `version` on the hub, signed under
        hub_root(); returns the manifest's fields."""
        tree = self.write_reference_tree(os.path.join(self.root, "publish", version, "connector"), version)
        return make_bundle.publish(tree, hub, [hub_keys.key("manifest")])

    def hub_root(self, where=None):
        """The hub's root of trust, as its publisher hands it out, at `where`."""
        return hub_keys.write_root(where or os.path.join(self.root, "hub-root.json"))

    def write_env_file(self, text):
        with open(self.env_file, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))

    shell = SHELL

    def mounts(self):
        """(source, target) pairs bound in the shell's mount namespace."""
        return [(self.prefix, PREFIX)]

    def needs_root(self, why):
        if os.geteuid() != 0:
            self.skipTest(f"needs root: {why}")

    def reachable_by_others(self):
        """Mounts that let another user reach the built shell and the prefix.

        A clone under a directory others cannot pass (a 0700 `mktemp -d`,
        /root) hides both; a tree of open directories holding just those two
        places is mounted over that directory.
        """
        stage = os.path.dirname(os.path.dirname(SHELL))
        blocked = hidden_from_others(PREFIX)
        if blocked is None:
            return []
        mirror = os.path.join(self.root, "mirror")
        pairs = []
        for place in (stage, PREFIX):
            if hidden_from_others(place) != blocked:
                raise AssertionError(f"{place} is hidden from other users by another directory than {blocked}")
            inside = os.path.join(mirror, os.path.relpath(place, blocked))
            os.makedirs(inside, exist_ok=True)
            if place == stage:
                pairs.append((stage, inside))  # bound before its own directory is covered
        for dirpath, _, _ in os.walk(mirror):
            os.chmod(dirpath, 0o755)
        return [*pairs, (mirror, blocked)]

    def command(self, args, user=None):
        """The shell under a private mount of this case's installation."""
        namespace = mount_namespace()
        if namespace is None:
            self.skipTest("needs root, or user namespaces, to mount the case's installation at the built-in prefix")
        if os.geteuid() != 0 and (not args or args[0] in USER_WORDS):
            # Root is not mapped into a user namespace of one's own: / and /tmp show
            # the overflow owner there, and a user command refuses a place it owns.
            self.skipTest("needs root: a user command refuses the places that a user namespace shows unowned")
        inner = [self.shell, *args]
        pairs = self.mounts()
        if user is not None:
            self.needs_root("runs the shell as another user")
            inner = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *inner]
            pairs = self.reachable_by_others() + pairs
        # Recursive binds: the mirror carries the stage bound inside it.
        script = 'while [ "$1" != -- ]; do mount --rbind "$1" "$2" || exit 125; shift 2; done; shift; exec "$@"'
        return [*namespace, "--", "sh", "-c", script, "sh", *[p for pair in pairs for p in pair], "--", *inner]

    def repeated(self, args, count, user=None):
        """The shell started `count` times in a row in one mount namespace (one
        process per start, no interpreter of the test's in between); each start's
        output is followed by a line "::status N"."""
        loop = 'n=$1; shift; while [ "$n" -gt 0 ]; do "$@"; echo "::status $?"; n=$((n - 1)); done'
        command = self.command(list(args), user=user)
        at = command.index(self.shell)
        return [*command[:at], "sh", "-c", loop, "sh", str(count), *command[at:]]

    def starts(self, output):
        """(status, text) per start of a repeated run."""
        found, text = [], []
        for line in output.decode("utf-8", "surrogateescape").splitlines(keepends=True):
            if line.startswith("::status "):
                found.append((int(line.split()[1]), "".join(text)))
                text = []
            else:
                text.append(line)
        return found

    def readable_for(self, user, env):
        """env, with the leak checker's suppressions where another user can read them."""
        options = env.get("LSAN_OPTIONS", "")
        if user is None or "suppressions=" not in options:
            return env
        parts = []
        for part in options.split(":"):
            if part.startswith("suppressions="):
                copy = os.path.join(self.root, "lsan.supp")
                if not os.path.exists(copy):
                    shutil.copyfile(part.split("=", 1)[1], copy)
                    os.chmod(copy, 0o644)
                part = "suppressions=" + copy
            parts.append(part)
        return {**env, "LSAN_OPTIONS": ":".join(parts)}

    def run_shell(self, *args, env=None, extra_env=None, user=None, timeout=60, **kwargs):
        run_env = base_env(self.home) if env is None else sanitizer_env(env)
        if extra_env:
            run_env.update(extra_env)
        return subprocess.run(self.command(list(args), user=user), env=self.readable_for(user, run_env),
                              capture_output=True, timeout=timeout, cwd=self.root, **kwargs)

    def start_shell(self, *args, env=None, user=None, **kwargs):
        """The shell in the background; the process is the shell itself (nothing forks on the way)."""
        proc = subprocess.Popen(self.command(list(args), user=user),
                                env=self.readable_for(user, base_env(self.home) if env is None else env),
                                cwd=self.root, stdin=subprocess.DEVNULL, **kwargs)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(stop)
        return proc

    def check(self, result, status, stdout=None, stderr=None):
        """Checks all three outcomes, printing all three when one is off."""
        out = result.stdout.decode("utf-8", "surrogateescape")
        err = result.stderr.decode("utf-8", "surrogateescape")
        detail = f"\nstatus: {result.returncode}\nstdout:\n{out}\nstderr:\n{err}"
        self.assertEqual(result.returncode, status, detail)
        if stdout is not None:
            self.assertEqual(out, stdout, detail)
        if stderr is not None:
            self.assertEqual(err, stderr, detail)
        return out, err

    def records(self, result):
        out = result.stdout.decode("utf-8", "surrogateescape")
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def record(self, result, status=0):
        self.check(result, status)
        found = self.records(result)
        self.assertEqual(len(found), 1, result)
        return found[0]

    def snapshot(self, top, caches=False):
        """Names, contents, modes and times of everything below top.

        Byte-code caches that the run time writes as it imports are left out
        unless asked for, and with them the times of directories, which
        those writes move.
        """
        out = {}
        for dirpath, dirnames, filenames in os.walk(top):
            if not caches:
                dirnames[:] = [d for d in dirnames if d != "__pycache__"]
            for name in sorted(dirnames + filenames):
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                content = None
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        content = f.read()
                is_dir = os.path.isdir(p) and not os.path.islink(p)
                mtime = None if is_dir and not caches else st.st_mtime_ns
                out[os.path.relpath(p, top)] = (st.st_mode, mtime, content)
        return out
