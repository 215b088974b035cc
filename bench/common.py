"""What the benchmarks share: ports, the processes they start, the build's prefix."""

import os
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    """Ends proc: SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def prefix_of_build(shell):
    """The CONNECTOR_LINUX_PREFIX of the build that holds shell."""
    build = os.path.dirname(shell)
    while not os.path.exists(os.path.join(build, "CMakeCache.txt")) and build != "/":
        build = os.path.dirname(build)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CONNECTOR_LINUX_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("no CONNECTOR_LINUX_PREFIX in the build's cache")


def tasks_of(pid):
    return [os.path.join(f"/proc/{pid}/task", t) for t in os.listdir(f"/proc/{pid}/task")]


def switches_and_cpu(pid, main_only=False):
    """Context switches of all the process's threads, or of its main thread
    (each wake-up of a sleeping thread is one), and its CPU seconds."""
    total = 0
    for task in [f"/proc/{pid}/task/{pid}"] if main_only else tasks_of(pid):
        try:
            with open(os.path.join(task, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return total, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
