"""The desktop window at rest: wake-ups a minute and CPU an hour of the shell's
`app` with the reference tree, beside `sleep infinity` and an idle Tk window
measured in the same run, and what one change costs it.

    /usr/bin/python3.11 bench/window.py build/release/stage/bin/tollvane-connector

Wake-ups are context switches (each return of a sleeping thread is one),
read from /proc for every thread of the process and for its main thread;
CPU is its user and system time. BENCH_IDLE_SECONDS (default 60) is the length of each idle window,
BENCH_CHANGES (default 20) the number of changes, one a second;
BENCH_TREE names another code tree to run instead of the reference tree.
Needs root (the installation's file is mounted over the build's prefix in a
private mount namespace) and Xvfb.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import free_port, prefix_of_build, stop, switches_and_cpu  # noqa: E402
from run import PYTHON, SHELL, SOURCE  # noqa: E402  (the start-up benchmarks' places)
sys.path.insert(0, os.path.join(SOURCE, "examples", "code-tree"))
from connector.gui import instance  # noqa: E402  (the window's own client of its socket)

SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
CHANGES = int(os.environ.get("BENCH_CHANGES", "20"))
TREE = os.environ.get("BENCH_TREE") or os.path.join(SOURCE, "examples", "code-tree", "connector")
IDLE_TK = ("import tkinter\nfrom tkinter import ttk\nroot = tkinter.Tk()\nttk.Label(root, text='idle').pack()\n"
           "ttk.Button(root, text='button').pack()\nroot.mainloop()\n")


def at_rest(pid, seconds=SECONDS):
    """Wake-ups a minute (all threads, main thread) and CPU seconds an hour over `seconds` of doing nothing."""
    before, cpu_before = switches_and_cpu(pid)
    main_before, _ = switches_and_cpu(pid, True)
    time.sleep(seconds)
    after, cpu_after = switches_and_cpu(pid)
    main_after, _ = switches_and_cpu(pid, True)
    return ((after - before) * 60 / seconds, (main_after - main_before) * 60 / seconds,
            (cpu_after - cpu_before) * 3600 / seconds)


def per_change(pid, change):
    """Wake-ups (all threads, main thread) per call of change(), one a second."""
    before, _ = switches_and_cpu(pid)
    main_before, _ = switches_and_cpu(pid, True)
    for _ in range(CHANGES):
        change()
        time.sleep(1)
    after, _ = switches_and_cpu(pid)
    main_after, _ = switches_and_cpu(pid, True)
    return (after - before) / CHANGES, (main_after - main_before) / CHANGES


def window_state(path):
    try:
        return json.loads(instance.ask_window(path, b"state", 10) or b"")
    except ValueError:
        return None


def until(predicate, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"{proc.args[:3]} ended or never got ready")
        time.sleep(0.05)


def measure():
    root = tempfile.mkdtemp(prefix="connector-bench-")
    started = []
    try:
        prefix = os.path.join(root, "prefix")
        os.makedirs(prefix)
        listen = f"127.0.0.1:{free_port()}"
        with open(os.path.join(prefix, "connector.env"), "w") as f:
            f.write(f"CONNECTOR_LISTEN={listen}\nCONNECTOR_PROFILE=default\n")
        subprocess.run(["mount", "--bind", prefix, prefix_of_build(SHELL)], check=True)
        home = os.path.join(root, "home")
        loose = os.path.join(home, ".local", "share", "tollvane-connector")
        shutil.copytree(TREE, os.path.join(loose, "connector"), ignore=shutil.ignore_patterns("__pycache__"))
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x400x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stderr=subprocess.DEVNULL)
        started.append(xvfb)
        os.close(write)
        display = ":" + os.read(read, 64).decode().strip()
        os.close(read)
        env = {"HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin", "DISPLAY": display}
        subprocess.run([SHELL, "status"], env=env, stdout=subprocess.DEVNULL)  # compiles the tree

        def start(argv):
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            started.append(proc)
            return proc

        rows = []
        print(f"\nat rest, {SECONDS:g} s each; wake-ups a minute (all threads / main thread), CPU s an hour")
        sleeper = start(["sleep", "infinity"])
        time.sleep(1)  # past its start
        rows.append(("sleep infinity", at_rest(sleeper.pid)))
        idle_tk = start([PYTHON, "-I", "-c", IDLE_TK])
        time.sleep(3)  # its window is up and has painted
        rows.append(("idle Tk window (python3.11, ttk label and button)", at_rest(idle_tk.pid)))
        stop(idle_tk)

        sock = os.path.join(loose, f"app-_{display[1:]}.sock")

        def shows(status, proc):
            if os.environ.get("BENCH_TREE"):
                time.sleep(5)  # another tree's window need not say what it shows
                if proc.poll() is not None:
                    raise SystemExit(f"{proc.args[:2]} ended with {proc.returncode}")
            else:
                until(lambda: (window_state(sock) or {}).get("status") == status, proc)
            time.sleep(2)

        app = start([SHELL, "app"])
        shows("Not connected", app)
        rows.append(("shell app, runtime not running", at_rest(app.pid)))
        runtime = start([SHELL, "run"])
        shows("Connected", app)
        rows.append(("shell app, runtime connected", at_rest(app.pid)))
        for name, all_threads, main, cpu in ((n, *r) for n, r in rows):
            print(f"  {name:52} {all_threads:8.1f} {main:8.1f} {cpu:8.2f}")

        record = os.path.join(loose, "runtime.json")

        def rewrite_record():
            # The runtime's record replaced as the runtime replaces it: the window probes again.
            with open(record, "rb") as f:
                data = f.read()
            with open(record + ".bench", "wb") as f:
                f.write(data)
            os.chmod(record + ".bench", 0o600)
            os.replace(record + ".bench", record)

        def unrelated_file():
            with open(os.path.join(loose, "unrelated.txt"), "w") as f:
                f.write("x")

        print(f"\nper change, {CHANGES} changes a second apart; wake-ups (all threads / main thread)")
        for name, change in (("runtime's record replaced (the window probes)", rewrite_record),
                             ("another file written in the user's directory", unrelated_file)):
            all_threads, main = per_change(app.pid, change)
            print(f"  {name:52} {all_threads:8.1f} {main:8.1f}")
        stop(runtime)
        stop(app)
    finally:
        for proc in reversed(started):
            if proc.poll() is None:
                stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get("BENCH_INSIDE") != "1":
        # A private mount namespace: the installation's file over the fixed prefix.
        sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "--", PYTHON, __file__, SHELL],
                                env={**os.environ, "BENCH_INSIDE": "1"}).returncode)
    measure()
