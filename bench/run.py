"""Start-up and adoption benchmarks, each against a baseline measured in the same run.

    /usr/bin/python3.11 bench/run.py build/release/tollvane-connector

Needs root (the bootstrap tree is mounted over the shell's fixed prefix in a
private mount namespace), valgrind and strace.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SHELL = os.path.abspath(sys.argv[1])
BUILD = os.path.dirname(SHELL)
PYTHON = "/usr/bin/python3.11"
RUNS = int(os.environ.get("BENCH_RUNS", "40"))

TREE = {
    "__init__.py": "",
    "VERSION": "1.0\n",
    "core/__init__.py": "",
    "core/env_file.py": "def load_env(path):\n    return {}\n",
    "platform/__init__.py": "class P:\n    def env_path(self):\n        return ''\ndef detect_platform():\n    return P()\n",
    "gui/__init__.py": "",
    "gui/app.py": "def main():\n    return 0\n",
    "gui/controller.py": "def _probe_cdp(listen):\n    return True\n",
}


def prefix_of_build():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CONNECTOR_LINUX_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("no CONNECTOR_LINUX_PREFIX in the build's cache")


def write_tree(where):
    for rel, content in TREE.items():
        path = os.path.join(where, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)


def in_namespace(prefix_dir, argv):
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", prefix_dir,
            prefix_of_build(), *argv]


def wall(argv, env, runs=RUNS):
    times, peak = [], 0
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
        peak = max(peak, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before)
    return statistics.median(times)


def max_rss_kib(argv, env):
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execve(argv[0], argv, env)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def instructions(argv, env):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=no",
                        f"--callgrind-out-file={out}/cg", *argv], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(f"{out}/cg") as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    return 0


def startup():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        home = os.path.join(root, "home")
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        write_tree(os.path.join(loose, "connector"))
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        stock = f"import sys; sys.path.insert(0, {loose!r}); import connector.gui.controller"
        stock_app = f"import sys; sys.path.insert(0, {loose!r}); import connector.gui.app"
        rows = [
            ("shell status", [SHELL, "status"]),
            ("python3.11 -I (site)", [PYTHON, "-I", "-c", stock]),
            ("python3.11 -I -S", [PYTHON, "-I", "-S", "-c", stock]),
            ("shell app", [SHELL, "app"]),
            ("python3.11 -I -S (app)", [PYTHON, "-I", "-S", "-c", stock_app]),
        ]
        print("start-up, per-user tree present, no adoption due (no bootstrap tree)")
        print(f"{'what':28} {'instructions':>14} {'median ms':>10} {'max RSS KiB':>12}")
        figures = {}
        for name, argv in rows:
            for _ in range(3):
                subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            figures[name] = (instructions(argv, env), wall(argv, env) * 1000, max_rss_kib(argv, env))
            ins, ms, rss = figures[name]
            print(f"{name:28} {ins:14,} {ms:10.2f} {rss:12,}")
        s, site, nosite = figures["shell status"], figures["python3.11 -I (site)"], figures["python3.11 -I -S"]
        print(f"ratio status/site: instructions {s[0] / site[0]:.3f}, wall {s[1] / site[1]:.3f}")
        print(f"ratio status/-S:   instructions {s[0] / nosite[0]:.3f}, wall {s[1] / nosite[1]:.3f}")
        a, an = figures["shell app"], figures["python3.11 -I -S (app)"]
        print(f"ratio app/-S:      instructions {a[0] / an[0]:.3f}, wall {a[1] / an[1]:.3f}")
        print(f"peak memory over site: {(s[2] - site[2]) / 1024:+.2f} MiB")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def not_due_syscalls():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        prefix = os.path.join(root, "prefix")
        write_tree(os.path.join(prefix, "connector"))
        home = os.path.join(root, "home")
        write_tree(os.path.join(home, ".local", "share", "tollvane-connector", "connector"))
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        log = os.path.join(root, "trace")
        subprocess.run(in_namespace(prefix, ["strace", "-qq", "-o", log, "-e", "trace=%file,write,read",
                                             SHELL, "status"]), env=env, stdout=subprocess.DEVNULL)
        shown = []
        with open(log) as f:
            for line in f:
                if "connector/__init__" in line:
                    break  # from here on the run time imports the tree
                if "/connector" in line or "VERSION" in line:
                    shown.append(line.rstrip())
        print("\nadoption not due: the shell's own file calls on the trees before the tree is imported")
        for line in shown:
            print("  " + line[:150])
        writes = [l for l in shown if any(w in l for w in ("O_CREAT", "O_WRONLY", "mkdir", "rename", "unlink"))]
        print(f"  writes: {len(writes)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def adoption():
    root = tempfile.mkdtemp(prefix="connector-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        prefix = os.path.join(root, "prefix")
        boot = os.path.join(prefix, "connector")
        shutil.copytree("/usr/lib/python3.11", boot, symlinks=False,
                        ignore=shutil.ignore_patterns("site-packages", "dist-packages"))
        with open(os.path.join(boot, "VERSION"), "w") as f:
            f.write("1.0\n")
        files = sum(len(f) for _, _, f in os.walk(boot))
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(boot) for n in fs)
        home = os.path.join(root, "home")
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        dest = os.path.join(root, "copy")

        def shell_once():
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            subprocess.run(["sync"])
            start = time.perf_counter()
            subprocess.run(in_namespace(prefix, [SHELL, "status"]), env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return time.perf_counter() - start

        def cp_once():
            shutil.rmtree(dest, ignore_errors=True)
            subprocess.run(["sync"])
            start = time.perf_counter()
            subprocess.run(["cp", "-a", boot, dest], check=True)
            subprocess.run(["sync", "-f", dest], check=True)
            return time.perf_counter() - start

        def copytree_once():
            shutil.rmtree(dest, ignore_errors=True)
            subprocess.run(["sync"])
            start = time.perf_counter()
            subprocess.run([PYTHON, "-I", "-c", f"import shutil; shutil.copytree({boot!r}, {dest!r})"], check=True)
            return time.perf_counter() - start

        runs = int(os.environ.get("BENCH_ADOPT_RUNS", "7"))
        results = {}
        for name, fn in [("shell adoption (status)", shell_once), ("cp -a + sync -f", cp_once),
                         ("shutil.copytree (no flush)", copytree_once)]:
            results[name] = statistics.median(fn() for _ in range(runs))
        print(f"\nadoption of a standard-library tree: {files} files, {size / 1e6:.1f} MB, median of {runs}")
        for name, t in results.items():
            print(f"  {name:28} {t * 1000:9.1f} ms")
        print(f"  ratio shell / (cp -a + sync -f): {results['shell adoption (status)'] / results['cp -a + sync -f']:.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    startup()
    not_due_syscalls()
    adoption()
