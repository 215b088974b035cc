"""Updates from the hub's objects against the whole bundle, measured in one run.

    /usr/bin/python3.11 bench/delta.py build/release/stage/bin/tollvane-connector [SECTION...]

SECTION is bytes, time or time-link (all of them by default).

bytes: trees of 600 and 2,450 files (the reference tree and copies of
Debian's standard library, `bench/trees.py`) published as releases, each one
change from the last (one file, ten files, one directory renamed,
everything; VERSION changes with each), served by nginx over HTTPS on
loopback; one user's `update-apply` takes each release, another goes from
the first release straight to the fourth. From nginx's access log: the
requests and the bytes sent (headers included; TLS records not) for each
update, against the bundle's size, and the requests against
3 + (objects the change makes new: its files and the directories on their
paths). Every installed tree is compared, byte for byte, with the release.
Beside each release, the objects its publication wrote: the hub's only
work, once per release; the update straight from the first release to the
fourth is served from those same files, with none written for it.
BENCH_DELTA_FILES (600,2450) chooses the trees, BENCH_SHOW_REQUESTS=1
prints each update's requests.

time: the 2,450-file tree from a directory hub, median of BENCH_UPDATE_RUNS
alternating rounds (3 by default): a one-file release through the objects
and the same release as the tree on `main` takes it today (the whole
bundle, BENCH_BASELINE_REV names another revision); an everything-changed
release through the objects, against `sha256sum -c`, `tar -xzf`, `sync -f`,
the swap and `rm -rf` of the same bundle (bench/update.py's baseline).
time-link: the same updates (the tools left out: they read the bundle from
the disk) from nginx sending each answer at BENCH_DELTA_RATE bytes a second
(4,000,000 by default), as a link of that speed would.

The tree that runs an update is the installed one: the releases of the
objects rows carry this source's reference tree, those of the `main` row
that revision's. Needs root (the installation's environment file, naming the
hub, is mounted over the shell's fixed prefix in a private mount namespace)
and nginx.
"""

import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SHELL = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CODE_TREE = os.path.join(SOURCE, "examples", "code-tree")
sys.path[:0] = [CODE_TREE, os.path.join(CODE_TREE, "tests")]
from common import prefix_of_build  # noqa: E402
import hub_keys  # noqa: E402
import make_bundle  # noqa: E402
import nginx_hub  # noqa: E402
from https_hub import certificates  # noqa: E402
import trees  # noqa: E402

RUNS = int(os.environ.get("BENCH_UPDATE_RUNS", "3"))
SHOW_REQUESTS = os.environ.get("BENCH_SHOW_REQUESTS") == "1"  # each update's requests, as nginx logged them
BASELINE_REV = os.environ.get("BENCH_BASELINE_REV", "main")

# Each request's line, its status, what the body and the whole answer took,
# and which connection carried it.
_LOG_FORMAT = ('escape=json \'{"uri":"$uri","request":"$request","status":"$status","body":"$body_bytes_sent",'
               '"sent":"$bytes_sent","connection":"$connection","nth":"$connection_requests"}\'')


class LoggedHub(nginx_hub.NginxHub):
    """The tests' nginx hub, its access log counting bytes and connections."""

    def _write_config(self, *args):
        path = super()._write_config(*args)
        with open(path, encoding="ascii") as f:
            config = f.read()
        config, n = re.subn(r"log_format hub [^\n]*;\n", lambda _: f"log_format hub {_LOG_FORMAT};\n", config)
        assert n == 1, "the tests' nginx configuration has no log_format line to replace"
        with open(path, "w", encoding="ascii") as f:
            f.write(config)
        return path


class Rig:
    """A prefix with this source's reference tree at 1.0.0 as the bootstrap
    tree and the hub's root of trust, mounted over the build's prefix; an
    environment file there that names the hub of the next update."""

    def __init__(self, root):
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        shutil.copytree(os.path.join(CODE_TREE, "connector"), os.path.join(self.prefix, "connector"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(self.prefix, "connector", "VERSION"), "w") as f:
            f.write("1.0.0\n")
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        self.point_at(None)
        subprocess.run(["mount", "--bind", self.prefix, prefix_of_build(SHELL)], check=True)

    def close(self):
        subprocess.run(["umount", prefix_of_build(SHELL)], check=False)

    def point_at(self, hub):
        # Root takes every key from the installation's file, the hub too.
        with open(os.path.join(self.prefix, "connector.env"), "w") as f:
            if hub and hub.startswith("https:"):
                f.write(f"CONNECTOR_HUB={hub}\nCONNECTOR_HUB_CA={certificates().ca}\n")
            elif hub:
                f.write(f"CONNECTOR_HUB={hub}\n")

    def home(self, name):
        home = os.path.join(self.root, "homes", name)
        os.makedirs(home)
        return home

    def update(self, home, hub):
        """(status, output, wall seconds) of one `update-apply` of `home` from `hub`."""
        self.point_at(hub)
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        start = time.perf_counter()
        done = subprocess.run([SHELL, "update-apply"], env=env, capture_output=True, text=True)
        seconds = time.perf_counter() - start
        return done.returncode, (done.stdout + done.stderr).strip(), seconds

    def must_update(self, home, hub):
        status, output, seconds = self.update(home, hub)
        if status != 0:
            raise SystemExit(f"update-apply from {hub} failed ({status}):\n{output}")
        return output, seconds


def installed(home):
    return os.path.join(home, ".local", "share", "tollvane-connector", "connector")


def check(home, tree, version, what):
    """Ends the run unless the home's tree is `tree` at `version`, byte for byte."""
    want = dict(tree, VERSION=(version + "\n").encode())
    have = trees.code_files(installed(home))
    if have != want:
        missing, extra = sorted(set(want) - set(have)), sorted(set(have) - set(want))
        differ = sorted(p for p in set(want) & set(have) if want[p] != have[p])
        raise SystemExit(f"{what}: the installed tree is not {version}: missing {missing[:3]}, extra {extra[:3]},"
                         f" different {differ[:3]}")


def publish(tree, version, hub, work, with_objects=True):
    """Writes `tree` at `version` and publishes it into `hub`; the manifest's fields."""
    where = os.path.join(work, "connector")
    shutil.rmtree(where, ignore_errors=True)
    trees.write(tree, where, version)
    return make_bundle.publish(where, hub, [hub_keys.key("manifest")], with_objects=with_objects)


def bundle_size(hub, manifest):
    return os.path.getsize(os.path.join(hub, manifest["bundle"]))


def new_objects(old, new):
    """What a store of one object per file and per directory holds for `new`
    and not for `old`: (files, directories)."""
    def digests(tree):
        files = {hashlib.sha256(d).digest() for d in tree.values()}
        below = {}
        for path, data in sorted(tree.items()):
            parts = path.split("/")
            for i in range(len(parts)):
                below.setdefault("/".join(parts[:i]), []).append(("/".join(parts[i:]),
                                                                   hashlib.sha256(data).digest()))
        return files, {hashlib.sha256(repr(sorted(v)).encode()).digest() for v in below.values()}

    old_files, old_dirs = digests(old)
    new_files, new_dirs = digests(new)
    return len(new_files - old_files), len(new_dirs - old_dirs)


def stored_objects(hub):
    top = os.path.join(hub, make_bundle.objects.STORE)
    return sum(len(names) for _, _, names in os.walk(top))


def log_figures(entries):
    """(requests, bytes sent, body bytes, connections, the URIs asked that
    are neither the manifest, a root nor an object)."""
    others = [e["uri"] for e in entries
              if not (e["uri"] == "/manifest.json" or e["uri"].endswith(".root.json")
                      or e["uri"].startswith("/objects/"))]
    return (len(entries), sum(int(e["sent"]) for e in entries), sum(int(e["body"]) for e in entries),
            len({e["connection"] for e in entries}), others)


def bytes_section():
    print("updates through nginx over HTTPS: requests and bytes sent per update (from its access log)")
    print("| tree | update | bundle | requests (goal: at most) | bytes sent | of the bundle | connections"
          " | objects new to the release: files, directories | other files asked for | objects the publisher wrote |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for files in [int(n) for n in os.environ.get("BENCH_DELTA_FILES", "600,2450").split(",")]:
        root = tempfile.mkdtemp(prefix="connector-bench-")
        rig = None
        nginx = None
        try:
            rig = Rig(root)
            hub = os.path.join(root, "hub")
            os.makedirs(hub, 0o755)
            nginx = LoggedHub(hub, os.path.join(root, "nginx"))
            nginx.start()
            url = nginx.url()
            work = os.path.join(root, "publish")
            follows, straight = rig.home("follows"), rig.home("straight")
            versions = [(f"2.{files}.0", trees.base(files, os.path.join(CODE_TREE, "connector")), "first install")]
            for i, what in enumerate(trees.CHANGES, 1):
                versions.append((f"2.{files}.{i}", trees.change(versions[-1][1], what, i), what))
            rows = []
            for i, (version, tree, what) in enumerate(versions):
                before = stored_objects(hub)
                manifest = publish(tree, version, hub, work)
                written = stored_objects(hub) - before
                nginx.forget()
                rig.must_update(follows, url)
                rows.append((what, version, tree, versions[i - 1] if i else None, manifest, nginx.entries(),
                             str(written)))
                check(follows, tree, version, what)
                if i == 0:
                    rig.must_update(straight, url)
                if what == "directory renamed":
                    nginx.forget()
                    rig.must_update(straight, url)
                    what = f"{versions[0][0]} straight to {version}"
                    rows.append((what, version, tree, versions[0], manifest, nginx.entries(), "none"))
                    check(straight, tree, version, what)
            for what, version, tree, before, manifest, entries, written in rows:
                new_files, new_dirs = new_objects(
                    dict(before[1], VERSION=(before[0] + "\n").encode()) if before else {},
                    dict(tree, VERSION=(version + "\n").encode()))
                requests, sent, body, connections, others = log_figures(entries)
                size = bundle_size(hub, manifest)
                print(f"| {files:,} files | {what} | {size / 1e6:.2f} MB | {requests} ({3 + new_files + new_dirs})"
                      f" | {sent:,} | {100 * sent / size:.2f} % | {connections} | {new_files}, {new_dirs}"
                      f" | {', '.join(others) or '-'} | {written} |")
                if SHOW_REQUESTS:
                    for e in entries:
                        print(f"    {e['request']} {e['status']} {e['sent']} bytes, connection {e['connection']}")
        finally:
            _tear_down(nginx, rig, root)


def code_of(rev, where):
    """The reference tree of revision `rev`, unpacked at `where`."""
    os.makedirs(where)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", rev, "examples/code-tree/connector"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", where], input=archive, check=True)
    return os.path.join(where, "examples", "code-tree", "connector")


def time_section(rate=None):
    """With `rate`, the hubs are served by nginx at that many bytes a second
    for each answer, as over a link of that speed."""
    sys.path.insert(0, HERE)
    from update import baseline  # the tools' row, as bench/update.py measures it
    files = 2450
    root = tempfile.mkdtemp(prefix="connector-bench-")
    rig = nginx = None
    try:
        rig = Rig(root)
        work = os.path.join(root, "publish")
        hubs = os.path.join(root, "hubs")
        os.makedirs(hubs, 0o755)
        if rate:
            nginx = LoggedHub(hubs, os.path.join(root, "nginx"))
            nginx.start(rate, r"\.gz$")  # bundles and objects alike
        ours = trees.base(files, os.path.join(CODE_TREE, "connector"))
        today = trees.base(files, code_of(BASELINE_REV, os.path.join(root, "baseline-code")))
        # (name, tree, the change each round makes, hub, home)
        rows = [("one file, objects", ours, "one file"), (f"one file, {BASELINE_REV} (the whole bundle)", today,
                                                          "one file"),
                ("everything, objects", ours, "everything")]
        state = []
        for name, tree, what in rows:
            hub = os.path.join(hubs, "hub-" + str(len(state)))
            os.makedirs(hub, 0o755)
            state.append({"name": name, "tree": tree, "what": what, "hub": hub, "home": rig.home(str(len(state))),
                          "url": f"{nginx.url()}{os.path.basename(hub)}/" if nginx else hub, "times": []})
        tools_loose = os.path.join(root, "tools")
        os.makedirs(os.path.join(tools_loose, "connector"))
        tools = []
        where = f"nginx at {rate:,} bytes/s an answer" if rate else "a directory hub"
        print(f"\nthe {files:,}-file tree from {where} (median of {RUNS} alternating rounds)")
        for round_ in range(RUNS + 1):
            order = state if round_ % 2 else state[::-1]
            for row in order:
                if round_:
                    row["tree"] = trees.change(row["tree"], row["what"], round_)
                # Today's update is the whole bundle's, whichever revision's tree takes it.
                manifest = publish(row["tree"], f"3.{round_}.0", row["hub"], work,
                                   with_objects="whole bundle" not in row["name"])
                subprocess.run(["sync"])
                _, seconds = rig.must_update(row["home"], row["url"])
                if round_:
                    row["times"].append(seconds)
                if row["what"] == "everything" and not rate:  # the tools read the bundle from the disk
                    bundle = os.path.join(row["hub"], manifest["bundle"])
                    subprocess.run(["sync"])
                    seconds = baseline(bundle, manifest["sha256"], tools_loose)
                    if round_:
                        tools.append(seconds)
            for row in state:
                check(row["home"], row["tree"], f"3.{round_}.0", row["name"])
        medians = {row["name"]: statistics.median(row["times"]) for row in state}
        for name, seconds in medians.items():
            print(f"  {name:44} {seconds:7.2f} s")
        one, whole = medians["one file, objects"], medians[f"one file, {BASELINE_REV} (the whole bundle)"]
        if not rate:
            tools_median = statistics.median(tools)
            print(f"  {'sha256sum -c, tar -xzf, sync -f, swap, rm -rf':44} {tools_median:7.2f} s")
        print(f"  one file through the objects / the whole bundle today: {one / whole:.2f} (goal: at most 0.5)")
        if not rate:
            print(f"  everything through the objects / the tools: {medians['everything, objects'] / tools_median:.2f}"
                  f" (goal: at most 1.5)")
    finally:
        _tear_down(nginx, rig, root)


def _tear_down(nginx, rig, root):
    """Stops what a section started, either of them None when it never did."""
    if nginx:
        nginx.stop()
    if rig:
        rig.close()
    shutil.rmtree(root, ignore_errors=True)


LINK_RATE = int(os.environ.get("BENCH_DELTA_RATE", "4000000"))
SECTIONS = {"bytes": bytes_section, "time": time_section, "time-link": lambda: time_section(LINK_RATE)}

if __name__ == "__main__":
    if os.environ.get("BENCH_INSIDE") != "1":
        # One private mount namespace for the whole run.
        sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable, __file__,
                                 *sys.argv[1:]], env={**os.environ, "BENCH_INSIDE": "1"}).returncode)
    for name in sys.argv[2:] or ["bytes", "time", "time-link"]:
        SECTIONS[name]()
