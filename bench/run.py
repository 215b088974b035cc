"""Start-up, installation size and adoption benchmarks, each against a baseline measured in the same run.

    /usr/bin/python3.11 bench/run.py build/release/stage/bin/tollvane-connector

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
while not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")) and BUILD != "/":
    BUILD = os.path.dirname(BUILD)
PYTHON = "/usr/bin/python3.11"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def install(root):
    """The build's installation in root/inst (release builds install stripped, as the package does)."""
    inst = os.path.join(root, "inst")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", inst, "--strip"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return inst


def disk_kib(paths):
    if not paths:
        return 0
    out = subprocess.run(["du", "-skc", *paths], capture_output=True, text=True, check=True).stdout
    return int(out.splitlines()[-1].split()[0])


def first_start():
    """A fresh installation's first start against its next: nothing left to compile."""
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        installed = os.path.join(install(root), "bin", "tollvane-connector")
        home = os.path.join(root, "home")
        ref = os.path.join(home, ".local", "share", "tollvane-connector", "connector")
        shutil.copytree(os.path.join(SOURCE, "examples", "code-tree", "connector"), ref,
                        ignore=shutil.ignore_patterns("__pycache__"))
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        # The per-user tree is compiled beforehand by the build-tree shell, so
        # only the installation's own files are new to the first start.
        subprocess.run([SHELL, "status"], env=env, stdout=subprocess.DEVNULL)
        first, second = instructions([installed, "status"], env), instructions([installed, "status"], env)
        print(f"\ninstalled status, reference tree: first start {first:,} instructions, next {second:,}"
              f" ({first / second:.3f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def installation_size():
    """What takes room in an installation, as du counts it on this file system."""
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        inst = install(root)
        lib = os.path.join(inst, "lib")
        std = os.path.join(lib, "python3.11")
        found = {"pyc": [], "py": []}
        for dirpath, dirnames, filenames in os.walk(std):
            if dirpath == std:
                dirnames.remove("lib-dynload")
            for name in filenames:
                found["pyc" if name.endswith(".pyc") else "py"].append(os.path.join(dirpath, name))
        parts = [
            ("executable (interpreter linked in)", [os.path.join(inst, "bin")]),
            ("standard library: sources and data", found["py"]),
            ("standard library: compiled files", found["pyc"]),
            ("lib-dynload (extension modules)", [os.path.join(std, "lib-dynload")]),
            ("carried packages", [os.path.join(lib, "carried")]),
            ("Tcl/Tk libraries", [os.path.join(lib, n) for n in os.listdir(lib) if ".so" in n]),
            ("Tcl/Tk scripts", [os.path.join(lib, "tcl8.6"), os.path.join(lib, "tk8.6")]),
            ("unit, desktop entry, README, env file",
             [os.path.join(inst, "share"), os.path.join(lib, "systemd"), os.path.join(inst, "connector.env")]),
            ("bootstrap tree (with compiled files)", [os.path.join(inst, "connector")]),
        ]
        total = disk_kib([inst])
        print("\ninstallation size on disk (du), stripped")
        for name, paths in parts:
            print(f"  {name:40} {disk_kib(paths) / 1024:7.1f} MiB")
        boot = disk_kib([os.path.join(inst, "connector")])
        print(f"  {'total':40} {total / 1024:7.1f} MiB")
        print(f"  {'total without the bootstrap tree':40} {(total - boot) / 1024:7.1f} MiB ({(total - boot) / 1000 * 1.024:.1f} MB)")
        big = sorted(((disk_kib([os.path.join(std, n)]), n) for n in os.listdir(std) if n != "lib-dynload"),
                     reverse=True)[:8]
        print("  largest entries of the standard library: " +
              ", ".join(f"{name} {kib / 1024:.1f}" for kib, name in big) + " (MiB, compiled files included)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def startup():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        installed = os.path.join(install(root), "bin", "tollvane-connector")
        home = os.path.join(root, "home")
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        write_tree(os.path.join(loose, "connector"))
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        # The reference tree's own status (its probe finds nothing listening).
        ref_home = os.path.join(root, "ref-home")
        shutil.copytree(os.path.join(SOURCE, "examples", "code-tree", "connector"),
                        os.path.join(ref_home, ".local", "share", "tollvane-connector", "connector"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        ref_env = {**env, "HOME": ref_home}
        stock = f"import sys; sys.path.insert(0, {loose!r}); import connector.gui.controller"
        stock_app = f"import sys; sys.path.insert(0, {loose!r}); import connector.gui.app"
        rows = [
            ("shell status", [SHELL, "status"]),
            ("installed shell status", [installed, "status"]),
            ("python3.11 -I (site)", [PYTHON, "-I", "-c", stock]),
            ("python3.11 -I -S", [PYTHON, "-I", "-S", "-c", stock]),
            ("shell app", [SHELL, "app"]),
            ("python3.11 -I -S (app)", [PYTHON, "-I", "-S", "-c", stock_app]),
            ("shell status, reference tree", [SHELL, "status"], ref_env),
            ("installed, reference tree", [installed, "status"], ref_env),
        ]
        print("start-up, per-user tree present, no adoption due (no bootstrap tree)")
        print(f"{'what':28} {'instructions':>14} {'median ms':>10} {'max RSS KiB':>12}")
        figures = {}
        for name, argv, *own_env in rows:
            run_env = own_env[0] if own_env else env
            for _ in range(3):
                subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            figures[name] = (instructions(argv, run_env), wall(argv, run_env) * 1000, max_rss_kib(argv, run_env))
            ins, ms, rss = figures[name]
            print(f"{name:28} {ins:14,} {ms:10.2f} {rss:12,}")
        s, site, nosite = figures["shell status"], figures["python3.11 -I (site)"], figures["python3.11 -I -S"]
        i = figures["installed shell status"]
        print(f"ratio installed/build-tree status: instructions {i[0] / s[0]:.3f}, wall {i[1] / s[1]:.3f}")
        i, r = figures["installed, reference tree"], figures["shell status, reference tree"]
        print(f"ratio installed/build-tree status, reference tree: instructions {i[0] / r[0]:.3f}, wall {i[1] / r[1]:.3f}")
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
    first_start()
    installation_size()
    not_due_syscalls()
    adoption()
