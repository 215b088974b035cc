"""Update benchmarks: `update-apply` from a directory hub against the tools
doing the same work, and the cost of hostile bundles, measured in one run.

    /usr/bin/python3.11 bench/update.py build/release/stage/bin/tollvane-connector [SECTION...]

SECTION is speed, hostile or fixed (speed and hostile by default; speed
begins with fixed). fixed: `update-apply` when the hub offers nothing newer,
the cost every update pays. speed: for trees of several
sizes and shapes, the shell's `update-apply` against `sha256sum -c`,
`tar -xzf` into a staging directory, `sync -f`, the two renames of the swap
and `rm -rf` of the old tree (median of BENCH_UPDATE_RUNS alternating
rounds, 3 by default). hostile: peak memory and wall time of `update-apply`
for bundles made to break a reader.

Needs root: the installation's environment file, naming the hub, is mounted
over the shell's fixed prefix in a private mount namespace. GNU time
measures peak memory.
"""

import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

SHELL = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODE_TREE = os.path.join(SOURCE, "examples", "code-tree")
sys.path[:0] = [CODE_TREE, os.path.join(CODE_TREE, "tests")]
import bundles  # noqa: E402
from common import prefix_of_build  # noqa: E402
import hub_keys  # noqa: E402
import make_bundle  # noqa: E402

RUNS = int(os.environ.get("BENCH_UPDATE_RUNS", "3"))


class Place:
    """A prefix with the reference tree at 1.0.0, an environment file
    naming a directory hub and the hub's root of trust, mounted over the
    build's prefix; a home."""

    def __init__(self, root):
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        self.hub = os.path.join(root, "hub")
        self.home = os.path.join(root, "home")
        self.loose = os.path.join(self.home, ".local", "share", "tollvane-connector")
        os.makedirs(self.hub, 0o755)
        os.makedirs(self.home)
        shutil.copytree(os.path.join(CODE_TREE, "connector"), os.path.join(self.prefix, "connector"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(self.prefix, "connector", "VERSION"), "w") as f:
            f.write("1.0.0\n")
        with open(os.path.join(self.prefix, "connector.env"), "w") as f:
            f.write(f"CONNECTOR_HUB={self.hub}\n")
        hub_keys.write_root(os.path.join(self.prefix, "root.json"))
        subprocess.run(["mount", "--bind", self.prefix, prefix_of_build(SHELL)], check=True)
        self.env = {"HOME": self.home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}

    def publish_bytes(self, version, data):
        with open(os.path.join(self.hub, "b.tar.gz"), "wb") as f:
            f.write(data)
        make_bundle.write_manifest(self.hub, {"version": version, "sha256": hashlib.sha256(data).hexdigest(),
                                              "bundle": "b.tar.gz"}, [hub_keys.key("manifest")])

    def update_apply(self):
        """(status, last line, wall seconds, peak KiB) of one `update-apply`."""
        with tempfile.NamedTemporaryFile("r") as usage:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", usage.name, SHELL, "update-apply"],
                                  env=self.env, capture_output=True, text=True)
            seconds = time.perf_counter() - start
            peak = int(usage.read().split()[-1])
        lines = (done.stdout + done.stderr).strip().splitlines() or [""]
        return done.returncode, lines[-1], seconds, peak


def filler_tree(where, files, size, seed):
    """The reference tree with `files` more files of about `size` bytes, half of
    them random (as compressible as code is, roughly)."""
    shutil.copytree(os.path.join(CODE_TREE, "connector"), where, ignore=shutil.ignore_patterns("__pycache__"))
    rng = random.Random(seed)
    per_dir = 50
    for i in range(files):
        d = os.path.join(where, "data", f"d{i // per_dir}")
        os.makedirs(d, exist_ok=True)
        half = rng.randbytes(size // 4).hex()
        with open(os.path.join(d, f"f{i}.py"), "w") as f:
            f.write(half + "\n" + "x = 1\n" * (size // 12))


def baseline(bundle_path, digest, loose):
    """The same work by the system's tools, in seconds."""
    check = os.path.join(loose, "check.sha256")
    with open(check, "w") as f:
        f.write(f"{digest}  {bundle_path}\n")
    staging = os.path.join(loose, ".unpack")
    start = time.perf_counter()
    subprocess.run(["sha256sum", "-c", "--quiet", check], check=True)
    os.mkdir(staging)
    subprocess.run(["tar", "-xzf", bundle_path, "-C", staging], check=True)
    subprocess.run(["sync", "-f", staging], check=True)
    tree, old = os.path.join(loose, "connector"), os.path.join(loose, "connector.old")
    os.rename(tree, old)
    os.rename(os.path.join(staging, "connector"), tree)
    subprocess.run(["rm", "-rf", old, staging], check=True)
    seconds = time.perf_counter() - start
    os.unlink(check)
    return seconds


def nothing_to_do():
    """update-apply when the hub offers the installed version: the fixed cost."""
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        place = Place(root)
        place.publish_bytes("1.0.0", b"")
        place.update_apply()  # adopts the bootstrap tree
        times = [place.update_apply()[2] for _ in range(max(RUNS, 5))]
        print(f"update-apply with nothing to do (up to date): median {statistics.median(times) * 1000:.0f} ms")
    finally:
        subprocess.run(["umount", prefix_of_build(SHELL)], check=False)
        shutil.rmtree(root, ignore_errors=True)


def speed():
    nothing_to_do()
    shapes = [("20 MB, 2,450 small files", 2400, 8192), ("100 MB, 12,200 small files", 12_000, 8192),
              ("100 MB, 4 files", 4, 25_000_000), ("20 MB, 1 file", 1, 20_000_000)]
    print(f"update-apply from a directory hub against sha256sum -c, tar -xzf, sync -f, the swap and rm -rf"
          f" (median of {RUNS} alternating rounds)")
    print(f"  {'tree':30} {'bundle':>9} {'update-apply':>13} {'tools':>8} {'ratio':>6}")
    for label, files, size in shapes:
        root = tempfile.mkdtemp(prefix="connector-bench-")
        try:
            place = Place(root)
            base_loose = os.path.join(root, "baseline")
            os.makedirs(os.path.join(base_loose, "connector"))
            ours, theirs = [], []
            for round_ in range(RUNS + 1):
                version = f"2.{round_}.0"
                tree = os.path.join(root, "publish", "connector")
                shutil.rmtree(os.path.dirname(tree), ignore_errors=True)
                filler_tree(tree, files, size, round_)
                with open(os.path.join(tree, "VERSION"), "w") as f:
                    f.write(version + "\n")
                manifest = make_bundle.publish(tree, place.hub, [hub_keys.key("manifest")])
                bundle_path = os.path.join(place.hub, manifest["bundle"])
                subprocess.run(["sync"])
                if round_ == 0:
                    # The first start adopts the bootstrap tree; the rounds
                    # after it replace a tree of the same shape.
                    status, last, _, _ = place.update_apply()
                    baseline(bundle_path, manifest["sha256"], base_loose)
                    continue
                for first in ([0, 1] if round_ % 2 else [1, 0]):
                    if first == 0:
                        status, last, seconds, _ = place.update_apply()
                        if status != 0:
                            raise SystemExit(f"update-apply failed: {last}")
                        ours.append(seconds)
                    else:
                        theirs.append(baseline(bundle_path, manifest["sha256"], base_loose))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"  {label:30} {os.path.getsize(bundle_path) / 1e6:7.1f}MB {a:12.2f}s {b:7.2f}s {a / b:6.2f}")
        finally:
            subprocess.run(["umount", prefix_of_build(SHELL)], check=False)
            shutil.rmtree(root, ignore_errors=True)


def hostile_inputs():
    """(what, bundle) of each hostile bundle; those that pass the reader
    hold a tree at 9.0.0, the version they are published as."""
    d, f, h, s = b"5", b"0", b"1", b"2"

    def tree(*members):
        return bundles.tree(*members, version="9.0.0")

    zeros = 300 * 1024 * 1024

    def nested(depth):
        return b"".join(bundles.member("connector" + "/d" * k, d) for k in range(1, depth + 1))

    yield "1,000 nested directories", bundles.gz(tree(nested(1000)) + bundles.end())
    yield "2,000 nested directories", bundles.gz(tree(nested(2000)) + bundles.end())
    yield "sparse size not a number", bundles.gz(tree(bundles.member(
        "connector/x", records=[("GNU.sparse.realsize", "x")])) + bundles.end())
    yield "not an archive", b"<html>not found</html>\n" * 100
    # 300 MiB of zeros and three hard links to it, compressed as it is made.
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [z.compress(tree(bundles.header(b"connector/zero", f, zeros)))]
    chunk = bytes(1 << 20)
    parts += [z.compress(chunk) for _ in range(zeros // len(chunk))]
    parts.append(z.compress(b"".join(bundles.member(f"connector/h{i}", h, link="connector/zero") for i in range(3))
                            + bundles.end()))
    parts.append(z.flush())
    yield "300 MiB of zeros and 3 hard links to it", b"".join(parts)
    yield "global PAX header of 7,000 keys, 3,000 directories", bundles.gz(tree(
        bundles.pax([(f"key{i}", "v") for i in range(7000)], b"g"),
        *(bundles.member(f"connector/d{i}", d) for i in range(3000))) + bundles.end())
    yield "20,000 directories, 900 chained hard links", bundles.gz(tree(
        *(bundles.member(f"connector/d{i}", d) for i in range(20_000)),
        *(bundles.member(f"connector/h{i}", h, link=f"connector/h{i - 1}" if i else "connector/VERSION")
          for i in range(900))) + bundles.end())
    yield "41 chained links", bundles.gz(tree(*(bundles.member(
        f"connector/l{i}", s, link=f"l{i + 1}" if i < 40 else "VERSION") for i in range(41))) + bundles.end())
    # The most the limits let a bundle hold: 100,000 entries with long names,
    # and links each passing through others.
    long = "n" * 200
    yield "100,000 entries with 255-byte names", bundles.gz(tree(
        *(bundles.member(f"connector/{i:05d}{long}{i:050d}", f) for i in range(99_990))) + bundles.end())
    yield "100,000 links, each through the next 39", bundles.gz(tree(
        *(bundles.member(f"connector/l{i}", s, link=f"l{i + 1}" if i % 40 != 39 else "VERSION")
          for i in range(99_990))) + bundles.end())
    yield "100,000 links, names and targets near 8 MiB", bundles.gz(tree(
        *(bundles.member(f"connector/{i:040d}", s, link=f"{i + 1:040d}" if i % 40 != 39 else "VERSION")
          for i in range(99_990))) + bundles.end())
    yield "64 directories deep, 1,500 files in each", bundles.gz(tree(
        nested(64), *(bundles.member("connector" + "/d" * (1 + i % 63) + f"/f{i}", f) for i in range(96_000)))
        + bundles.end())


def hostile():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        place = Place(root)
        print("\nhostile bundles: update-apply, one run each")
        print(f"  {'bundle':52} {'size':>9} {'wall':>7} {'peak':>8}  last line")
        for label, data in hostile_inputs():
            # Each against the bootstrap tree, which the shell adopts again.
            shutil.rmtree(os.path.join(place.loose, "connector"), ignore_errors=True)
            place.publish_bytes("9.0.0", data)
            status, last, seconds, peak = place.update_apply()
            print(f"  {label:52} {len(data) / 1024:7.0f}KiB {seconds:6.2f}s {peak / 1024:6.1f}MiB  [{status}] {last[:110]}")
            # The trust state is kept on purpose: what this user has come to believe.
            leftovers = sorted(set(os.listdir(place.loose)) - {"connector", "connector.lock", "trust"})
            if leftovers:
                print(f"    left beside the tree: {leftovers}")
    finally:
        subprocess.run(["umount", prefix_of_build(SHELL)], check=False)
        shutil.rmtree(root, ignore_errors=True)


SECTIONS = {"speed": speed, "hostile": hostile, "fixed": nothing_to_do}

if __name__ == "__main__":
    if os.environ.get("BENCH_INSIDE") != "1":
        # One private mount namespace for the whole run.
        sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable, __file__,
                                 *sys.argv[1:]], env={**os.environ, "BENCH_INSIDE": "1"}).returncode)
    for name in sys.argv[2:] or ["speed", "hostile"]:
        SECTIONS[name]()
