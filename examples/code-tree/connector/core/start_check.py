"""The start check: whether a new tree starts, asked before it is swapped in.

A child shell loads the unpacked tree's entry points (`update-apply
--check-tree`, which ends in check_tree below) in a home of its own whose
per-user tree it is for that while, within the check's deadline; meanwhile
the updater compiles the tree's byte code ahead of the child and makes the
tree durable on a thread beside it.
"""

import os
import sys
import time

from connector.core import storage
from connector.core.errors import SystemRefusal, refusals


# What a tree must offer the shell: (module, function), each loaded by the
# child shell before the tree is swapped in.
ENTRY_POINTS = (
    ("connector.platform", "detect_platform"), ("connector.core.env_file", "load_env"),
    ("connector.__main__", "main"), ("connector.gui.app", "main"),
    ("connector.gui.controller", "build_default_controller"), ("connector.gui.controller", "_probe_cdp"),
    ("connector.core.enroll", "main"), ("connector.core.updater", "main"),
    ("connector.platform.mac_tunnel", "main"), ("connector.platform.mac_install", "native_helper"),
    ("connector.platform.mac_install", "postinstall"),
)
CHECK_WORD = "--check-tree"


def _check_command(home, env):
    """The child that loads a tree laid out as `home`'s per-user tree under
    `env`: the shell itself, as it will start the tree; under a plain
    interpreter (the tree's own tests), that interpreter, isolated, with the
    tree first."""
    from connector import platform as places
    if "_tollvane_build" in sys.builtin_module_names:
        return [sys.executable, "update-apply", CHECK_WORD]
    loose = places.loose_parent(places.os_tag(), env, lambda: home)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); from connector.core.updater import main; "
            f"sys.exit(main(['apply', {CHECK_WORD!r}]))")
    return [sys.executable, "-I", "-c", code, loose]


def _last_line(path, most):
    """The child's last line, from at most the last `most` bytes it wrote."""
    with open(path, "rb") as f:
        f.seek(max(os.fstat(f.fileno()).st_size - most, 0))
        lines = [line for line in f.read().decode("utf-8", "replace").splitlines() if line.strip()]
    text = lines[-1].strip() if lines else "no output"
    return "".join(c if c.isprintable() else "?" for c in text)[:300]


def _wait(child, seconds):
    """The child's status, or None if it has not ended within `seconds`. A
    process descriptor where the system has one, so that the end is seen at
    once: Popen.wait with a time-out polls, up to 50 ms late."""
    import select
    import subprocess
    try:
        fd = os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        try:
            return child.wait(timeout=max(seconds, 0))
        except subprocess.TimeoutExpired:
            return None
    try:
        select.select([fd], [], [], max(seconds, 0))
    finally:
        os.close(fd)
    return child.poll()


def _kill(child):
    # The whole group: a tree that hangs may have started children of its own.
    import signal
    if os.name != "nt":
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
    child.kill()
    child.wait()


@refusals  # the lent home's files, the child's start and its output
def load_in_child(platform, tree, config, meanwhile):
    """The reason the tree at `tree` does not start, or None: its entry
    points are loaded by a child shell, bounded in time, with a home of its
    own whose per-user tree it is for that while (moved there and back), so
    the user's own tree stays the one that works until this one passed.
    meanwhile(where the tree is) runs while the child loads it, and the
    child's byte-code is compiled ahead beside it."""
    import subprocess
    with storage.lent_home(platform, tree) as (home, env, lent):
        argv = _check_command(home, env)
        output = os.path.join(home, "check.log")
        with open(output, "wb") as out:
            kwargs = {"start_new_session": True} if os.name != "nt" else {}
            deadline = time.monotonic() + config.check_timeout
            child = subprocess.Popen(argv, env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, **kwargs)
            try:
                _beside(lambda: meanwhile(lent), lambda: _compile_ahead(lent, child, deadline, config))
            except BaseException:
                _kill(child)
                raise
            status = _wait(child, deadline - time.monotonic())
            if status is None:
                _kill(child)
                return f"its entry points did not load within {config.check_timeout:g} s"
        return None if status == 0 else _last_line(output, config.max_check_output_bytes)


def _beside(waits, works):
    """Runs waits() on a thread of its own beside works(), the one waiting
    for the disk, the other for the processor; raises what either raised."""
    import threading
    failed = []

    def run():
        try:
            waits()
        except BaseException as e:
            failed.append(e)
    thread = threading.Thread(target=run, name="flush")
    try:
        thread.start()
    except RuntimeError as e:  # no thread to be had: the system's refusal, as a process would be
        raise SystemRefusal(str(e)) from e
    try:
        works()
    finally:
        thread.join()
    if failed:
        raise failed[0]


def _compile_ahead(tree, child, deadline, config):
    """Writes the byte-code of the new tree's packages into its cache while
    the child shell starts and loads them, from the last package the child
    loads towards the first, so that the two processes share the compiling
    (each module is compiled once, by whichever comes first; the cache is
    written as the import system writes it). The child still imports every
    module and runs its code, compiled from the tree's own source by the same
    interpreter; a module that does not compile is left to the child to
    report. Ends when the child does."""
    import py_compile
    from importlib.util import cache_from_source
    with os.scandir(tree) as entries:
        packages = [tree] + [e.path for e in entries if e.is_dir(follow_symlinks=False)
                             and os.path.isfile(os.path.join(e.path, "__init__.py"))]
    modules = []
    for package in sorted(packages, reverse=True):
        with os.scandir(package) as entries:
            modules += sorted((e.path for e in entries if e.name.endswith(".py") and e.is_file(follow_symlinks=False)
                               and e.stat(follow_symlinks=False).st_size <= config.ahead_max_bytes), reverse=True)
        if len(modules) >= config.ahead_max_files:
            break
    for path in modules[:config.ahead_max_files]:
        if _ended(child) or time.monotonic() >= deadline:
            return
        try:
            if not os.path.exists(cache_from_source(path)):  # else the child was first
                py_compile.compile(path, doraise=True, invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)
        except (py_compile.PyCompileError, OSError):
            pass


def _ended(child):
    """Whether the child has ended, without reaping it where the system can,
    so that its number stays its own for _wait and _kill."""
    if hasattr(os, "waitid"):
        try:
            return os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True
    return child.poll() is not None


def check_tree():
    """`update-apply --check-tree`, run by the updater in a child shell: loads
    every entry point of this tree; one line and 1 for the first that fails."""
    import importlib
    for module, function in ENTRY_POINTS:
        try:
            if not callable(getattr(importlib.import_module(module), function)):
                raise TypeError(f"{function} is not a function")
        except BaseException as e:  # a tree that cannot start fails in any way it likes
            print(f"{module}.{function}: {type(e).__name__}: {e}", flush=True)
            return 1
    print("entry points load", flush=True)
    return 0
