"""The Debian package: built with debhelper, checked by lintian, installed over a package of the
earlier layout, used by new users, verified, upgraded, removed, installed again and purged.

Everything runs as root, as on a real machine, but in a private mount
namespace where /etc, /usr, /var, /opt, /home and /root are overlays on a
scratch tmpfs: dpkg, useradd and the shell write there, and the machine
itself is left as it was.
"""

import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import Case, free_port, run, wait_for
import hub_keys  # noqa: E402  (the harness puts the reference tree's tests on the path)

SOURCE_DIR = os.environ.get("CONNECTOR_SOURCE_DIR", "")
PREFIX = "/opt/tollvane-connector"
ENV_FILE = "/etc/opt/tollvane-connector/connector.env"
STATE_DIR = "/var/opt/tollvane-connector"
README = "/usr/share/doc/tollvane-connector/README.md"
COMPLETION = "/usr/share/bash-completion/completions/tollvane-connector"
UNIT = "/usr/lib/systemd/user/tollvane-connector.service"
DESKTOP = "/usr/share/applications/tollvane-connector.desktop"
OVERLAID = ("/etc", "/usr", "/var", "/opt", "/home", "/root")
USER = "connuser"
SECOND_USER = "connuser2"  # a second person on the same desktop machine
MANUAL = "/usr/share/man/man1/tollvane-connector.1.gz"
ICONS = ("/usr/share/icons/hicolor/scalable/apps/tollvane-connector.svg",
         "/usr/share/icons/hicolor/48x48/apps/tollvane-connector.png")
TOOLS = ("dpkg-buildpackage", "dh", "lintian", "useradd", "setpriv", "systemd-analyze", "desktop-file-validate",
         "ninja", "man")
# Root's own PATH: an ordinary user's has no sbin, where useradd lies.
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
MISSING = [t for t in TOOLS if shutil.which(t, path=ROOT_PATH) is None]
CLONE_NEWNS = 0x00020000
STAGES = os.environ.get("CONNECTOR_TEST_STAGES", "")
PUBLISHER = "/usr/bin/tollvane-connector-publisher"


def private_overlays(scratch):
    """Moves this process into its own mount namespace with the system's writable trees overlaid.

    Returns the overlays' upper directory: whatever is written below an
    overlaid tree, and only that, shows up there.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    run(["mount", "--make-rprivate", "/"])
    os.makedirs(scratch)
    run(["mount", "-t", "tmpfs", "scratch", scratch])
    for top in OVERLAID:
        name = top.strip("/")
        upper, work = os.path.join(scratch, "up", name), os.path.join(scratch, "work", name)
        os.makedirs(upper)
        os.makedirs(work)
        run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={top},upperdir={upper},workdir={work}", top])
    return os.path.join(scratch, "up")


def source(*parts):
    with open(os.path.join(SOURCE_DIR, *parts), encoding="utf-8") as f:
        return f.read()


@unittest.skipIf(not SOURCE_DIR, "reads the sources, from a CTest run")
class Sources(unittest.TestCase):
    """What the packaging lists in more than one place agrees with its one source."""

    def test_carried_packages_and_the_run_time_are_build_dependencies_and_set_up(self):
        carried = [line.split()[0] for line in source("cmake", "carried-packages.txt").splitlines()
                   if line.strip() and not line.startswith("#")]
        python = f"python{sys.version_info.major}.{sys.version_info.minor}"
        wanted = [*carried, python, f"lib{python}-dev", "python3-tk"]
        build_depends = re.search(r"^Build-Depends:(.*?)^\S", source("debian", "control"), re.M | re.S).group(1)
        # debhelper-compat is debhelper's, at a compatibility level.
        declared = [entry.split()[0].removesuffix("-compat") for entry in build_depends.split(",") if entry.strip()]
        set_up = source("tools", "packages.txt").split()
        self.assertEqual([p for p in wanted if p not in declared], [], "missing from debian/control's Build-Depends")
        self.assertEqual([p for p in wanted if p not in set_up], [], "missing from tools/packages.txt")
        self.assertEqual([p for p in declared if p not in set_up], [], "built with, but not set up by tools/setup")

    def test_every_key_of_the_installations_file_is_shipped_and_documented_as_the_table_says(self):
        from connector.core import config  # the reference tree's table, found where the harness put it
        names = [key.name for key in config.KEYS]
        # The shipped file: each key with the table's line of meaning, set or left as a comment.
        shipped = source("packaging", "connector.env")
        self.assertEqual(re.findall(r"^#?(CONNECTOR_\w+)=", shipped, re.M), names)
        for key in config.KEYS:
            self.assertIn(f"# {key.name} ({key.source}): {key.meaning}\n", shipped)
        # The manual page: each key with who may set it.
        manual = source("packaging", "tollvane-connector.1")
        section = manual.split('.SH "ENVIRONMENT FILE"', 1)[1].split(".SH ", 1)[0]
        self.assertEqual(re.findall(r'^\.BR (CONNECTOR_\w+) " \((\w+);', section, re.M),
                         [(key.name, key.source) for key in config.KEYS])
        # The README's table: the key, who may set it, and the table's meaning.
        rows = re.findall(r"^\| `(CONNECTOR_\w+)` \| (\w+) \| [^|]+ \| ([^|]+) \|$", source("README.md"), re.M)
        self.assertEqual([(name, who) for name, who, _ in rows], [(key.name, key.source) for key in config.KEYS])
        for (_, _, meaning), key in zip(rows, config.KEYS):
            self.assertTrue(meaning.startswith(key.meaning.split(";")[0]), (meaning, key.meaning))

    def test_completion_offers_the_command_words_that_serve_here(self):
        table = re.findall(r'X\("([a-z-]+)"', source("src", "commands.h"))
        self.assertIn("update-apply", table)
        offered = re.search(r'compgen -W "([^"]*)"', source("packaging", "tollvane-connector.bash-completion")).group(1)
        mac_only = ["tunnel-daemon", "native-helper", "postinstall"]
        self.assertEqual(offered.split(), [word for word in table if word not in mac_only])

    def test_completion_after_each_word(self):
        script = os.path.join(SOURCE_DIR, "packaging", "tollvane-connector.bash-completion")
        d = self.enterContext(tempfile.TemporaryDirectory())
        open(os.path.join(d, "root.json"), "w").close()
        rows = {
            "the options of update-apply": (["update-apply", ""], ["--check-tree", "--hub"]),
            "a location after --hub": (["update-apply", "--hub", ""], []),
            "nothing for the hub": (["enroll", ""], []),
            "after the hub": (["enroll", "https://127.0.0.1/", ""], ["-", "--root"]),
            "after the token": (["enroll", "https://127.0.0.1/", "tok", "--r"], ["--root"]),
            "a file after --root": (["enroll", "https://127.0.0.1/", "--root", f"{d}/r"], [f"{d}/root.json"]),
            "nothing after status": (["status", ""], []),
        }
        for name, (words, expected) in rows.items():
            with self.subTest(name):
                quoted = " ".join(shlex.quote(w) for w in ["tollvane-connector", *words])
                done = run(["bash", "-c", f'. {shlex.quote(script)}; COMP_WORDS=({quoted}); '
                            f'COMP_CWORD={len(words)}; _tollvane_connector; printf "%s\\n" "${{COMPREPLY[@]}}"'])
                self.assertEqual(sorted(done.stdout.decode().split()), expected)


@unittest.skipIf(MISSING, f"no {', '.join(MISSING)} here (tools/setup installs them)")
@unittest.skipIf(os.geteuid() != 0 or not SOURCE_DIR, "needs root: installs the package (as CI does), from a CTest run")
class Package(Case):
    def setUp(self):
        super().setUp()
        old = os.environ["PATH"]
        os.environ["PATH"] = f"{ROOT_PATH}:{old}"
        self.addCleanup(os.environ.__setitem__, "PATH", old)

    def stage(self, what):
        """A line per stage: the whole case takes a minute or two. CTest holds
        a test's output until it ends, so the line also goes to the file
        that tools/test shows as it grows."""
        line = f"package test: {what}"
        print(line, file=sys.stderr, flush=True)
        if STAGES:
            with open(STAGES, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def build_packages(self):
        """Two packages built by debhelper: bootstrap tree 1.0.0, then 1.1.0 under a newer version."""
        out = os.path.join(self.root, "packages")
        # gzip: quicker than xz, and lintian reads it (not zstd).
        build = [os.path.join(SOURCE_DIR, "packaging", "build-deb"), out, "--compression", "gzip"]
        newer = self.write_reference_tree(os.path.join(self.root, "newer", "connector"), "1.1.0")
        # The first with the unit tests the build runs, the second without (nocheck).
        publisher, first = run(build).stdout.decode().strip().splitlines()[-2:]
        second = run(build + ["--tree", newer, "--version", "0.2.0+tree1.1.0"],
                     env={**os.environ, "DEB_BUILD_OPTIONS": "nocheck"}).stdout.decode().strip().splitlines()[-1]
        return publisher, first, second

    def publish_with_command(self, hub, version):
        """The reference tree at `version` on the hub, as its operator publishes it with the installed command."""
        tree = self.write_reference_tree(os.path.join(self.root, "publish", version, "connector"), version)
        done = run([PUBLISHER, tree, hub, "--key", hub_keys.key_paths()["manifest"]], env={"PATH": ROOT_PATH})
        self.assertEqual(json.loads(done.stdout)["version"], version)

    def earlier_layout_package(self):
        """A package of the layout before this one: its environment file a conffile under /opt."""
        root = os.path.join(self.root, "earlier")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, PREFIX.lstrip("/")))
        shutil.copy(os.path.join(SOURCE_DIR, "packaging", "connector.env"), os.path.join(root, PREFIX.lstrip("/")))
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write("Package: tollvane-connector\nVersion: 0.1.0+tree1.0.0\nArchitecture: all\n"
                    "Maintainer: Tollvane Connector packagers <packaging@tollvane.invalid>\n"
                    "Description: desktop connector\n the layout of 0.1.0\n")
        with open(os.path.join(root, "DEBIAN", "conffiles"), "w", encoding="utf-8") as f:
            f.write(f"{PREFIX}/connector.env\n")
        deb = os.path.join(self.root, "earlier.deb")
        run(["dpkg-deb", "--root-owner-group", "--build", root, deb])
        return deb

    def verify(self):
        """dpkg --verify's lines for the package (what differs from its checksums)."""
        return run(["dpkg", "--verify", "tollvane-connector"], check=False).stdout.decode().splitlines()

    def as_user(self, *args, user=USER):
        """As the new user, with only what the service manager or a login gives."""
        return ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--reset-env", "--", *args]

    def status_of(self, user):
        return run(self.as_user("tollvane-connector", "status", user=user), check=False).stdout

    def user_version(self):
        with open(os.path.join(self.user_home, ".local/share/tollvane-connector/connector/VERSION"),
                  encoding="utf-8") as f:
            return f.read().strip()

    def test_install_use_upgrade_purge(self):
        self.stage("building the packages with debhelper")
        publisher, first, second = self.build_packages()
        self.assertEqual(run(["dpkg-deb", "-f", publisher, "Architecture"]).stdout, b"all\n")
        depends = run(["dpkg-deb", "-f", first, "Depends"]).stdout.decode()
        for needed in ("libc6", "libssl3", "libsqlite3-0", "libffi8", "zlib1g", "libx11-6"):
            self.assertRegex(depends, rf"(^|, ){needed}\b")
        for bundled in ("libtcl8.6", "libtk8.6", "python3", "libpython3", "libstdc++6"):
            self.assertNotIn(bundled, depends)
        # What only modules the application never loads would need.
        for unneeded in ("libreadline", "libncursesw", "libdb5.3", "libnsl", "libtirpc"):
            self.assertNotIn(unneeded, depends)
        self.stage("lintian --pedantic")
        # Every error and warning lintian finds is one the package overrides, with its reason.
        for package in (first, publisher):
            linted = run(["lintian", "--pedantic", package], check=False)
            found = [line for line in linted.stdout.decode().splitlines() if line[:2] in ("E:", "W:", "P:")]
            self.assertEqual(found, [], linted.stderr.decode()[-2000:])

        self.assertTrue(os.path.isdir("/opt"), "this machine has no /opt to overlay")
        opt_before = sorted(os.listdir("/opt"))
        written = private_overlays(os.path.join(self.root, "scratch"))
        # Detached before the case's directory goes, which a mount point would outlive.
        self.addCleanup(run, ["umount", "--lazy", os.path.join(self.root, "scratch")])

        self.stage("installing over a package of the earlier layout")
        # Installed over the earlier layout: the edited environment file moves to /etc/opt, edit and all.
        run(["dpkg", "-i", self.earlier_layout_package()])
        port = free_port()
        with open(f"{PREFIX}/connector.env", "a", encoding="utf-8") as f:
            f.write(f"CONNECTOR_LISTEN=127.0.0.1:{port}\n")
        # What that layout's enrolment wrote into the installation moves to /var/opt.
        earlier = {"hub.json": '{"hub": "file:///srv/earlier"}\n', "root.json": '{"signed": "earlier"}\n'}
        for record, text in earlier.items():
            with open(f"{PREFIX}/{record}", "w", encoding="utf-8") as f:
                f.write(text)
        run(["dpkg", "-i", first])
        for record, text in earlier.items():
            self.assertFalse(os.path.lexists(f"{PREFIX}/{record}"), record)
            with open(f"{STATE_DIR}/{record}", encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
            os.unlink(f"{STATE_DIR}/{record}")
        with open(ENV_FILE, encoding="utf-8") as f:
            self.assertTrue(f.read().endswith(f"CONNECTOR_LISTEN=127.0.0.1:{port}\n"))
        self.assertFalse(os.path.lexists(f"{PREFIX}/connector.env"))
        self.assertIn(ENV_FILE, run(["dpkg-query", "--showformat=${Conffiles}", "-W", "tollvane-connector"]).stdout.decode())
        # The checksums: only the edited settings differ (and the earlier place, which dpkg keeps as an
        # obsolete conffile after a move); a changed file is seen.
        self.assertEqual(self.verify(), ["??5?????? c " + ENV_FILE, f"missing   c {PREFIX}/connector.env"])
        readme = README
        with open(readme, "rb") as f:
            kept = f.read()
        with open(readme, "ab") as f:
            f.write(b"changed\n")
        self.assertIn(readme, [line.split()[-1] for line in self.verify()])
        with open(readme, "wb") as f:
            f.write(kept)

        self.assertTrue(os.access(f"{PREFIX}/bin/tollvane-connector", os.X_OK))
        self.assertEqual(os.readlink("/usr/bin/tollvane-connector"), f"{PREFIX}/bin/tollvane-connector")
        verified = run(["systemd-analyze", "verify", UNIT], check=False)
        self.assertEqual(verified.returncode, 0, verified.stderr.decode())
        self.assertNotIn(b"tollvane", verified.stderr)
        run(["desktop-file-validate", DESKTOP])
        for icon in ICONS:
            self.assertTrue(os.path.isfile(icon), icon)
        with open(UNIT, encoding="utf-8") as f:
            self.assertIn(f"file://{README}", f.read())
        # The command words complete, as bash-completion loads the file for the command.
        completed = run(["bash", "-c", f'. {COMPLETION}; COMP_WORDS=(tollvane-connector up); COMP_CWORD=1; '
                         '_tollvane_connector; printf "%s\\n" "${COMPREPLY[@]}"'])
        self.assertEqual(completed.stdout.decode().split(), ["update", "update-apply"])
        # The manual page: found by name, and rendered without a warning.
        self.assertEqual(run(["man", "-w", "tollvane-connector"]).stdout.decode().strip(), MANUAL)
        rendered = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", MANUAL], env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(rendered.stderr, b"")
        self.assertIn(b"ROOT AND USER COMMANDS", re.sub(rb".\x08", b"", rendered.stdout))
        self.assertIn(b": \"tollvane-connector - ", run(["lexgrog", MANUAL]).stdout)  # what whatis and apropos read
        self.assertTrue(os.path.islink("/etc/systemd/user/default.target.wants/tollvane-connector.service"))

        self.stage("new users: adoption, two runtimes on one address")
        run(["useradd", "--create-home", "--user-group", "--shell", "/bin/sh", USER])
        self.user_home = os.path.expanduser(f"~{USER}")
        opt = self.snapshot("/opt", caches=True)

        # User commands: the bootstrap tree is adopted into the user's home.
        self.check(run(self.as_user("tollvane-connector", "status"), check=False), 1, stdout="not connected\n")
        self.assertEqual(self.user_version(), "1.0.0")
        tree_owner = os.stat(os.path.join(self.user_home, ".local/share/tollvane-connector/connector/VERSION"))
        self.assertEqual(tree_owner.st_uid, int(run(["id", "-u", USER]).stdout))
        # Two users at once, with the package's one listen address: each runtime is its user's own.
        run(["useradd", "--create-home", "--user-group", "--shell", "/bin/sh", SECOND_USER])
        runtimes = {}
        for user in (USER, SECOND_USER):
            runtimes[user] = subprocess.Popen(self.as_user("tollvane-connector", "run", user=user),
                                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda p=runtimes[user]: p.poll() is None and p.kill())
            self.assertTrue(wait_for(lambda: runtimes[user].poll() is not None or self.status_of(user) == b"connected\n"))
            if runtimes[user].poll() is not None:
                self.fail(f"the runtime of {user} ended: {runtimes[user].communicate()}")
        runtimes[USER].send_signal(signal.SIGTERM)
        self.assertEqual(runtimes[USER].wait(timeout=30), 0)
        self.assertEqual(self.status_of(USER), b"not connected\n")
        self.assertEqual(self.status_of(SECOND_USER), b"connected\n")
        runtimes[SECOND_USER].send_signal(signal.SIGTERM)
        self.assertEqual(runtimes[SECOND_USER].wait(timeout=30), 0)
        for user in (USER, SECOND_USER):
            self.assertIn(b"tollvane-connector run: listening on 127.0.0.1:", runtimes[user].communicate()[1])
        self.assertEqual(self.snapshot("/opt", caches=True), opt, "a user command wrote under /opt")

        self.stage("enrolment")
        # The root command touches no home: nothing new is written below them.
        homes = {top: self.snapshot(os.path.join(written, top), caches=True) for top in ("home", "root")}
        hub = os.path.join(self.root, "hub")
        self.publish(hub, "1.0.0")
        enrolled = run([f"{PREFIX}/bin/tollvane-connector", "enroll", f"file://{hub}", "-", "--root", self.hub_root()],
                       input=b"a-token\n", stdin=None, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"})
        self.assertIn(f"every user's updates take it from {STATE_DIR}/hub.json".encode(), enrolled.stdout)
        self.assertEqual({top: self.snapshot(os.path.join(written, top), caches=True) for top in homes}, homes)
        # Enrolment wrote its records to /var/opt, and nothing into the installation: not even a
        # compiled file was rewritten, the package's are valid as unpacked.
        self.assertEqual(sorted(os.listdir(STATE_DIR)), ["enrollment.json", "hub.json", "root.json"])
        self.assertEqual(self.snapshot("/opt", caches=True), opt)
        # The hub's operator installs the publisher; root's update, as sudo or su starts it, installs what
        # it published into root's own copy, and says that it did.
        run(["dpkg", "-i", publisher])
        self.assertEqual(run(["man", "-w", "tollvane-connector-publisher"]).stdout.decode().strip(),
                         "/usr/share/man/man1/tollvane-connector-publisher.1.gz")
        for words in ([], ["root"]):
            self.assertIn(b"usage: tollvane-connector-publisher", run([PUBLISHER, *words, "--help"]).stdout)
        self.publish_with_command(hub, "1.0.5")
        updated = run(["tollvane-connector", "update"], env={"PATH": ROOT_PATH, "HOME": "/root"})
        self.assertIn(b"installed 1.0.5\n(that is root's own copy, in /root/.local/share/tollvane-connector/connector;",
                      updated.stdout)

        self.stage("upgrade, removal, purge, installation again")
        # An upgrade brings a newer bootstrap tree, adopted at the next start.
        run(["dpkg", "-i", second])
        with open(ENV_FILE, encoding="utf-8") as f:
            self.assertIn(f"127.0.0.1:{port}", f.read(), "the upgrade replaced the edited settings")
        self.check(run(self.as_user("tollvane-connector", "status"), check=False), 1, stdout="not connected\n")
        self.assertEqual(self.user_version(), "1.1.0")
        self.assertEqual(self.verify(), ["??5?????? c " + ENV_FILE], "the earlier place outlived the next upgrade")

        # Removed, then installed again: the unit is enabled for every user once more, not left masked.
        masked, enabled = "/etc/systemd/user/tollvane-connector.service", \
            "/etc/systemd/user/default.target.wants/tollvane-connector.service"
        # A user's runtime, started before the removal, ends by itself with the program gone.
        runtime = subprocess.Popen(self.as_user("tollvane-connector", "run"), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: runtime.poll() is None and runtime.kill())
        self.assertTrue(wait_for(lambda: runtime.poll() is not None or self.status_of(USER) == b"connected\n"))
        run(["dpkg", "--remove", "tollvane-connector"])
        self.assertFalse(os.path.lexists(UNIT))
        _, err = runtime.communicate(timeout=60)
        self.assertEqual(runtime.returncode, 0, err)
        self.assertIn(b"the installation was removed; stopping\n", err)
        run(["dpkg", "-i", second])
        self.assertFalse(os.path.lexists(masked), "the unit stayed masked")
        self.assertTrue(os.path.islink(enabled))

        run(["dpkg", "--purge", "tollvane-connector", "tollvane-connector-publisher"])
        self.assertEqual(sorted(os.listdir("/opt")), opt_before)
        # The publisher, run as root, left no byte code beside its library.
        self.assertFalse(os.path.lexists("/usr/share/tollvane-connector-publisher"))
        self.assertFalse(os.path.lexists(PUBLISHER))
        for gone in ("/usr/bin/tollvane-connector", UNIT, DESKTOP, MANUAL, *ICONS, os.path.dirname(ENV_FILE), STATE_DIR,
                     "/etc/systemd/user/default.target.wants/tollvane-connector.service",
                     "/etc/systemd/user/tollvane-connector.service"):
            self.assertFalse(os.path.lexists(gone), gone)

        # A fresh installation: every file as the checksums have it.
        run(["dpkg", "-i", second])
        self.assertEqual(self.verify(), [])
        run(["dpkg", "--purge", "tollvane-connector"])


if __name__ == "__main__":
    unittest.main()
