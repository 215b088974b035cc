"""Start-up, installation size and adoption benchmarks, each against a baseline measured in the same run.

    /usr/bin/python3.11 bench/run.py build/release/stage/bin/tollvane-connector [SECTION...]

SECTION is one of startup, reference, first-start, size, not-due, adoption
(all of them by default).

Needs root (the bootstrap tree and an environment file are mounted over the
shell's fixed prefix in a private mount namespace), valgrind, strace, GNU time,
Xvfb and xwininfo.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from common import free_port, prefix_of_build, stop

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


def write_tree(where):
    for rel, content in TREE.items():
        path = os.path.join(where, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)


def in_namespace(prefix_dir, argv):
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", prefix_dir,
            prefix_of_build(SHELL), *argv]


def wall(argv, env, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def max_rss_kib(argv, env):
    """Peak memory of the command alone: GNU time forks it from a small
    native process, so nothing of this benchmark's own memory is counted."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *argv], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return int(out.read().split()[-1])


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


# The stock interpreter doing what the shell's hand-offs do, step by step:
# the environment step (variables set as the shell sets them, without os),
# then the entry point.
# The shell's built-in module of build settings, as the tree finds it there.
STOCK_PRELUDE = """\
import sys
build = type(sys)("_tollvane_build")
build.LINUX_PREFIX = {prefix!r}
sys.modules["_tollvane_build"] = build
sys.path.insert(0, {loose!r})
"""
STOCK_ENV_STEP = STOCK_PRELUDE + """\
from connector.core.env_file import load_env
from connector.platform import detect_platform
env = load_env(detect_platform().env_path())
if env:
    import posix
    for k, v in env.items():
        if k.encode() not in posix.environ:
            posix.putenv(k, v)
            posix.environ[k.encode()] = v.encode()
"""
STOCK = {
    "status": STOCK_ENV_STEP + """\
from connector.gui.controller import _probe_cdp
ok = _probe_cdp(env.get("CONNECTOR_LISTEN", ""))
print("connected" if ok else "not connected")
raise SystemExit(0 if ok else 1)
""",
    "app": STOCK_PRELUDE + """\
from connector.gui.app import main
raise SystemExit(main())
""",
    "run": STOCK_ENV_STEP + """\
from connector.__main__ import main
raise SystemExit(main(["--listen", env.get("CONNECTOR_LISTEN", ""), "--profile", env.get("CONNECTOR_PROFILE", "")]))
""",
}


def stock(command, loose):
    return [PYTHON, "-I", "-S", "-c", STOCK[command].format(loose=loose, prefix=prefix_of_build(SHELL))]


def measure_rows(rows, env):
    """Each row: (name, argv[, env]); instructions, median wall ms, peak RSS KiB."""
    print(f"{'what':44} {'instructions':>14} {'median ms':>10} {'max RSS KiB':>12}")
    figures = {}
    for name, argv, *own_env in rows:
        run_env = own_env[0] if own_env else env
        for _ in range(3):
            subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        figures[name] = (instructions(argv, run_env), wall(argv, run_env) * 1000, max_rss_kib(argv, run_env))
        ins, ms, rss = figures[name]
        print(f"{name:44} {ins:14,} {ms:10.2f} {rss:12,}")
    return figures


def ratio(figures, a, b):
    x, y = figures[a], figures[b]
    print(f"  {a} / {b}: instructions {x[0] / y[0]:.3f}, wall {x[1] / y[1]:.3f},"
          f" peak memory {(x[2] - y[2]) / 1024:+.2f} MiB")


def startup():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    try:
        installed = os.path.join(install(root), "bin", "tollvane-connector")
        home = os.path.join(root, "home")
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        write_tree(os.path.join(loose, "connector"))
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
        rows = [
            ("python3.11 -I -S -c pass", [PYTHON, "-I", "-S", "-c", "pass"]),
            ("shell status", [SHELL, "status"]),
            ("installed shell status", [installed, "status"]),
            ("python3.11 -I -S, the same as status", stock("status", loose)),
            ("shell app", [SHELL, "app"]),
            ("python3.11 -I -S, the same as app", stock("app", loose)),
        ]
        print("start-up, small tree, per-user tree present, no adoption due (no bootstrap tree)")
        figures = measure_rows(rows, env)
        ratio(figures, "installed shell status", "shell status")
        ratio(figures, "shell status", "python3.11 -I -S, the same as status")
        ratio(figures, "shell app", "python3.11 -I -S, the same as app")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def until(argv, env, ready, seconds=120):
    """Starts argv, waits until ready() is true; returns (process, seconds taken)."""
    errors = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=errors)
    while not ready():
        if proc.poll() is not None or time.perf_counter() - start > seconds:
            proc.kill()
            proc.wait()
            errors.seek(0)
            raise SystemExit(f"{argv[-1][:60]!r}... ended or hung before it was ready:\n"
                             f"{errors.read().decode(errors='replace')[-2000:]}")
        time.sleep(0.001)
    errors.close()
    return proc, time.perf_counter() - start


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def measure_until(name, argv, env, ready, runs, dump_after=None):
    """A command that keeps running: instructions, wall time and peak memory
    up to the moment ready() turns true. With dump_after (a C function the
    process calls once, at that moment) the count stops exactly there; else
    it is asked for once ready() is seen, and the least of three counts is
    taken (the process idles meanwhile, but not always quite)."""
    stop(until(argv, env, ready)[0])  # whatever the start compiles is compiled before it is counted
    counts = []
    for _ in range(1 if dump_after else 3):
        with tempfile.TemporaryDirectory() as out:
            cg = os.path.join(out, "cg")
            options = [f"--dump-after={dump_after}"] if dump_after else []
            proc, _ = until(["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}", *options, *argv], env,
                            ready, 600)
            if not dump_after:
                subprocess.run(["callgrind_control", "-d", str(proc.pid)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
            while not os.path.exists(cg + ".1"):
                time.sleep(0.05)
            time.sleep(0.5)
            stop(proc)
            with open(cg + ".1") as f:
                counts.append(next(int(l.split()[1]) for l in f if l.startswith("summary:")))
    ins = min(counts)
    times, peak = [], 0
    for _ in range(runs):
        proc, seconds = until(argv, env, ready)
        peak = max(peak, peak_kib(proc.pid))
        times.append(seconds)
        stop(proc)
    print(f"{name:44} {ins:14,} {statistics.median(times) * 1000:10.2f} {peak:12,}")
    return ins, statistics.median(times) * 1000, peak


def reference_tree():
    """The reference tree's status, run and app, with an environment file as the package ships it, by the
    installed shell: the build's reaches the system's library through a link, so every module it reads
    from there has its code's file names rewritten, which neither the stock interpreter nor an
    installed shell does."""
    if os.environ.get("BENCH_INSIDE") != "1":
        # One private mount namespace for the whole section: the installation's
        # file is mounted over the fixed prefix, and no start pays for a mount.
        subprocess.run(["unshare", "--mount", "--propagation", "private", "--", PYTHON, __file__, SHELL,
                        "reference"], env={**os.environ, "BENCH_INSIDE": "1"}, check=True)
        return
    root = tempfile.mkdtemp(prefix="connector-bench-")
    xvfb = None
    try:
        prefix = os.path.join(root, "prefix")
        os.makedirs(prefix)
        port = free_port()
        with open(os.path.join(prefix, "connector.env"), "w") as f:
            f.write(f"CONNECTOR_LISTEN=127.0.0.1:{port}\nCONNECTOR_PROFILE=default\n")
        subprocess.run(["mount", "--bind", prefix, prefix_of_build(SHELL)], check=True)
        shell = os.path.join(install(root), "bin", "tollvane-connector")
        home = os.path.join(root, "home")
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        shutil.copytree(os.path.join(SOURCE, "examples", "code-tree", "connector"), os.path.join(loose, "connector"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "480x240x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        display = ":" + os.read(read, 64).decode().strip()
        os.close(read)
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin", "DISPLAY": display}
        subprocess.run([shell, "status"], env=env, stdout=subprocess.DEVNULL)  # compiles the tree

        print("\nreference tree, an environment file naming a loopback address")
        figures = measure_rows([
            ("shell status, nothing running", [shell, "status"]),
            ("python3.11 -I -S, the same", stock("status", loose)),
        ], env)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        def window():
            tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True,
                                  text=True).stdout
            return '"Tollvane Connector (' in tree

        runs = max(RUNS // 4, 5)
        # The runtime calls listen() once, when it starts to listen.
        figures["shell run until listening"] = measure_until("shell run until listening", [shell, "run"], env,
                                                             listening, runs, "listen")
        figures["python3.11 -I -S, the same (run)"] = measure_until("python3.11 -I -S, the same (run)",
                                                                    stock("run", loose), env, listening, runs, "listen")
        runtime, _ = until([shell, "run"], env, listening)
        try:
            figures.update(measure_rows([
                ("shell status, connected", [shell, "status"]),
                ("python3.11 -I -S, the same (connected)", stock("status", loose)),
            ], env))
        finally:
            stop(runtime)
        figures["shell app until its first frame"] = measure_until("shell app until its first frame", [shell, "app"],
                                                                   env, window, runs)
        figures["python3.11 -I -S, the same (app)"] = measure_until("python3.11 -I -S, the same (app)",
                                                                    stock("app", loose), env, window, runs)
        ratio(figures, "shell status, nothing running", "python3.11 -I -S, the same")
        ratio(figures, "shell status, connected", "python3.11 -I -S, the same (connected)")
        ratio(figures, "shell run until listening", "python3.11 -I -S, the same (run)")
        ratio(figures, "shell app until its first frame", "python3.11 -I -S, the same (app)")
    finally:
        if xvfb is not None:
            xvfb.kill()
            xvfb.wait()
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


SECTIONS = {"startup": startup, "reference": reference_tree, "first-start": first_start,
            "size": installation_size, "not-due": not_due_syscalls, "adoption": adoption}

if __name__ == "__main__":
    for name in sys.argv[2:] or SECTIONS:
        SECTIONS[name]()
