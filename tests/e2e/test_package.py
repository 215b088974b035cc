"""The Debian package: built, installed with dpkg, used by a new user, upgraded, purged.

Everything runs as root, as on a real machine, but in a private mount
namespace where /etc, /usr, /var, /opt, /home and /root are overlays on a
scratch tmpfs: dpkg, useradd and the shell write there, and the machine
itself is left as it was.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import unittest

from harness import Case, free_port, run, wait_for

SOURCE_DIR = os.environ.get("CONNECTOR_SOURCE_DIR", "")
CMAKE = os.environ.get("CONNECTOR_CMAKE", "cmake")
PREFIX = "/opt/tollvane-connector"
UNIT = "/usr/lib/systemd/user/tollvane-connector.service"
DESKTOP = "/usr/share/applications/tollvane-connector.desktop"
OVERLAID = ("/etc", "/usr", "/var", "/opt", "/home", "/root")
USER = "connuser"
SECOND_USER = "connuser2"  # a second person on the same desktop machine
MANUAL = "/usr/share/man/man1/tollvane-connector.1.gz"
ICONS = ("/usr/share/icons/hicolor/scalable/apps/tollvane-connector.svg",
         "/usr/share/icons/hicolor/48x48/apps/tollvane-connector.png")
TOOLS = ("dpkg-deb", "dpkg-shlibdeps", "useradd", "setpriv", "systemd-analyze", "desktop-file-validate", "ninja",
         "man")
MISSING = [t for t in TOOLS if shutil.which(t) is None]
CLONE_NEWNS = 0x00020000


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


@unittest.skipIf(MISSING, f"no {', '.join(MISSING)} here (tools/setup installs them)")
@unittest.skipIf(os.geteuid() != 0 or not SOURCE_DIR, "the package test runs as root, from a CTest run")
class Package(Case):
    def build_packages(self):
        """Two packages from one release build: bootstrap tree 1.0.0, then 1.1.0."""
        build = os.path.join(self.root, "build")
        configure = [CMAKE, "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DCONNECTOR_BUILD_TESTS=OFF", "-DPython_EXECUTABLE=/usr/bin/python3.11",
                     "-DCONNECTOR_DEB_COMPRESSION=zstd"]  # xz would take most of the test's time
        newer = self.write_reference_tree(os.path.join(self.root, "newer", "connector"), "1.1.0")
        debs = []
        for extra in ([], [f"-DCONNECTOR_BOOTSTRAP_TREE={newer}"]):
            run(configure + extra)
            built = run([CMAKE, "--build", build, "--target", "deb"])
            debs.append(built.stdout.decode().strip().splitlines()[-1])
        return debs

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
        first, second = self.build_packages()
        depends = run(["dpkg-deb", "-f", first, "Depends"]).stdout.decode()
        for needed in ("libc6", "libssl3", "libsqlite3-0", "libffi8", "zlib1g", "libx11-6"):
            self.assertRegex(depends, rf"(^|, ){needed}\b")
        for bundled in ("libtcl8.6", "libtk8.6", "python3", "libpython3", "libstdc++6"):
            self.assertNotIn(bundled, depends)
        # What only modules the application never loads would need.
        for unneeded in ("libreadline", "libncursesw", "libdb5.3", "libnsl", "libtirpc"):
            self.assertNotIn(unneeded, depends)

        self.assertTrue(os.path.isdir("/opt"), "this machine has no /opt to overlay")
        opt_before = sorted(os.listdir("/opt"))
        written = private_overlays(os.path.join(self.root, "scratch"))

        run(["dpkg", "-i", first])
        self.assertTrue(os.access(f"{PREFIX}/bin/tollvane-connector", os.X_OK))
        self.assertEqual(os.readlink("/usr/bin/tollvane-connector"), f"{PREFIX}/bin/tollvane-connector")
        verified = run(["systemd-analyze", "verify", UNIT], check=False)
        self.assertEqual(verified.returncode, 0, verified.stderr.decode())
        self.assertNotIn(b"tollvane", verified.stderr)
        run(["desktop-file-validate", DESKTOP])
        for icon in ICONS:
            self.assertTrue(os.path.isfile(icon), icon)
        # The manual page: found by name, and rendered without a warning.
        self.assertEqual(run(["man", "-w", "tollvane-connector"]).stdout.decode().strip(), MANUAL)
        rendered = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", MANUAL], env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(rendered.stderr, b"")
        self.assertIn(b"ROOT AND USER COMMANDS", re.sub(rb".\x08", b"", rendered.stdout))
        self.assertTrue(os.path.islink("/etc/systemd/user/default.target.wants/tollvane-connector.service"))

        run(["useradd", "--create-home", "--user-group", "--shell", "/bin/sh", USER])
        self.user_home = os.path.expanduser(f"~{USER}")
        port = free_port()
        with open(f"{PREFIX}/connector.env", "a", encoding="utf-8") as f:
            f.write(f"CONNECTOR_LISTEN=127.0.0.1:{port}\n")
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

        # The root command touches no home: nothing new is written below them.
        homes = {top: self.snapshot(os.path.join(written, top), caches=True) for top in ("home", "root")}
        hub = os.path.join(self.root, "hub")
        self.publish(hub, "1.0.0")
        enrolled = run([f"{PREFIX}/bin/tollvane-connector", "enroll", f"file://{hub}", "-"],
                       input=b"a-token\n", stdin=None, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"})
        self.assertIn(b"every user's updates take it from /opt/tollvane-connector/hub.json", enrolled.stdout)
        self.assertEqual({top: self.snapshot(os.path.join(written, top), caches=True) for top in homes}, homes)
        after = self.snapshot("/opt", caches=True)
        self.assertEqual(sorted(set(after) - set(opt)),
                         ["tollvane-connector/enrollment.json", "tollvane-connector/hub.json"])
        # Nor was a compiled file rewritten: the package's are valid as unpacked.
        for entry in ("tollvane-connector/enrollment.json", "tollvane-connector/hub.json", "tollvane-connector"):
            after.pop(entry)
            opt.pop(entry, None)
        self.assertEqual(after, opt)

        # An upgrade brings a newer bootstrap tree, adopted at the next start.
        run(["dpkg", "-i", second])
        with open(f"{PREFIX}/connector.env", encoding="utf-8") as f:
            self.assertIn(f"127.0.0.1:{port}", f.read(), "the upgrade replaced the edited settings")
        self.check(run(self.as_user("tollvane-connector", "status"), check=False), 1, stdout="not connected\n")
        self.assertEqual(self.user_version(), "1.1.0")

        # Removed, then installed again: the unit is enabled for every user once more, not left masked.
        masked, enabled = "/etc/systemd/user/tollvane-connector.service", \
            "/etc/systemd/user/default.target.wants/tollvane-connector.service"
        run(["dpkg", "--remove", "tollvane-connector"])
        self.assertEqual(os.readlink(masked), "/dev/null")
        run(["dpkg", "-i", second])
        self.assertFalse(os.path.lexists(masked), "the unit stayed masked")
        self.assertTrue(os.path.islink(enabled))

        run(["dpkg", "--purge", "tollvane-connector"])
        self.assertEqual(sorted(os.listdir("/opt")), opt_before)
        for gone in ("/usr/bin/tollvane-connector", UNIT, DESKTOP, MANUAL, *ICONS,
                     "/etc/systemd/user/default.target.wants/tollvane-connector.service",
                     "/etc/systemd/user/tollvane-connector.service"):
            self.assertFalse(os.path.lexists(gone), gone)


if __name__ == "__main__":
    unittest.main()
