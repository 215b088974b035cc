"""The background runtime: a small HTTP endpoint on loopback that answers probes.

One thread serves from one selector: the listening socket, every
connection, a wake-up socket for the signals and the change notification of
the trees. Nothing wakes it while nothing happens. The hub check alone has a
thread of its own, which sleeps on the stopping event until its time.
Answers are made in the loop itself (a probe's answer is an HMAC and a few
bytes of JSON), so no client can hold a thread; each connection has an
absolute deadline, and the number of connections stays below the process's
descriptor limit, the oldest closed first, so that the owner's probe always
finds room. What it answers to a request head, and which requests it
refuses for naming another site, is `core.answers`.
"""

import errno
import logging
import os
import selectors
import signal
import socket
import threading
import time

from connector.core import answers

# From accept to the last byte of the answer, whatever the client does:
# a probe sends its request at once and waits a second at most.
REQUEST_SECONDS = 2.0
# What the requests already accepted get to finish at a stop or a move;
# the rest of the second a stop may take is the interpreter's own end.
FINISH_SECONDS = 0.5
# A request head larger than this is no probe.
MAX_HEAD = 16 * 1024
# Descriptors kept free for everything else (logs, the hub check, the
# updater it starts, the record's replacement).
RESERVED_DESCRIPTORS = 64
MAX_CONNECTIONS = 4096
# How often a warning that repeats under load reaches the log.
WARN_EVERY_SECONDS = 60.0
# The descriptor number an inheriting process finds its listening socket
# at, and the variables that say so (the service manager's own protocol
# for sockets it passes on).
LISTEN_FD = 3
_LISTEN_VARS = ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES")

log = logging.getLogger("connector.runtime")


class Server:
    """The listening socket and what the answers say."""

    def __init__(self, sock):
        self.socket = sock
        self._handler = answers.handler_class()
        self.identity = {}
        self.secret = ""
        self.request_log = lambda message: None
        # Host names it is also named by: the listen setting's own.
        self.names = frozenset()

    @property
    def server_address(self):
        return self.socket.getsockname()

    def fileno(self):
        return self.socket.fileno()

    def answer(self, head, peer, local):
        """The answer to a request head that came from peer to the local address."""
        return self._handler((head, local), peer, self).answer

    def close(self):
        self.socket.close()


def _listen(family, sockaddr):
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if os.name != "nt":
            # A runtime that restarts finds its port free of the last one's closed connections.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(sockaddr)
        # The kernel's own limit when it is lower: probes wait there, not dropped.
        sock.listen(max(socket.SOMAXCONN, 128))
    except BaseException:
        sock.close()
        raise
    return Server(sock)


def bind(family, sockaddr):
    """(server, taken): a server on sockaddr, or, when another process holds
    that port (another user's runtime, say), on a free port of the same host."""
    try:
        return _listen(family, sockaddr), False
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
    return _listen(family, (sockaddr[0], 0, *sockaddr[2:])), True


def inherited():
    """The listening socket a former image of this process left at
    LISTEN_FD (its pid in LISTEN_PID), or None. The variables go either
    way, so that nothing this process starts mistakes them for its own."""
    meant = os.environ.get("LISTEN_PID") == str(os.getpid()) and os.environ.get("LISTEN_FDS") == "1"
    for name in _LISTEN_VARS:
        os.environ.pop(name, None)
    if not meant:
        return None
    try:
        sock = socket.socket(fileno=LISTEN_FD)
    except OSError:
        return None
    try:
        listening = sock.type == socket.SOCK_STREAM and sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
    except OSError:
        listening = False
    if not listening:
        sock.close()
        return None
    sock.set_inheritable(False)
    return Server(sock)


def hand_on(server):
    """Makes server's socket the next image's: at LISTEN_FD, inherited,
    named by the variables inherited() reads."""
    fd = server.fileno()
    if fd == LISTEN_FD:
        os.set_inheritable(fd, True)
    else:
        os.dup2(fd, LISTEN_FD, inheritable=True)
    os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")


class RequestLog:
    """Request lines with a time stamp, appended to the chrome log."""

    def __init__(self, path):
        from connector.core import files
        # Never through a link, a FIFO or a file another user put at its place.
        self._file = files.open_log(path) if path else None
        self._lock = threading.Lock()

    def __call__(self, message):
        if self._file is None:
            return
        with self._lock:
            self._file.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S%z')} {message}\n")

    def close(self):
        if self._file is not None:
            self._file.close()


def connection_limit():
    """How many connections the runtime keeps at once: below the process's
    descriptor limit, with room for everything else."""
    try:
        import resource
    except ImportError:
        soft = 512  # what select() takes on Windows
    else:
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY:
            soft = MAX_CONNECTIONS + RESERVED_DESCRIPTORS
    return max(min(soft - RESERVED_DESCRIPTORS, MAX_CONNECTIONS), 8)


class _Connection:
    __slots__ = ("sock", "peer", "deadline", "head", "answer")

    def __init__(self, sock, peer, deadline):
        self.sock, self.peer, self.deadline = sock, peer, deadline
        self.head = bytearray()
        self.answer = None


class _Warnings:
    """One line per kind of trouble a minute, however often it happens."""

    def __init__(self, clock):
        self._clock = clock
        self._last = {}

    def __call__(self, kind, message, *args):
        now = self._clock()
        if now - self._last.get(kind, -WARN_EVERY_SECONDS) >= WARN_EVERY_SECONDS:
            self._last[kind] = now
            log.warning(message, *args)


class _Loop:
    def __init__(self, server, watch, limit, clock):
        self.server, self.watch, self.limit, self.clock = server, watch, limit, clock
        self.selector = selectors.DefaultSelector()
        self.connections = {}  # socket -> _Connection, oldest first
        self.signals = []
        self.accepting = False
        self.resume_accepting_at = None
        self.warn = _Warnings(clock)

    # The listener

    def accept(self, on=True):
        if on != self.accepting:
            if on:
                self.selector.register(self.server.socket, selectors.EVENT_READ, self._accept)
            else:
                self.selector.unregister(self.server.socket)
            self.accepting = on

    def _accept(self):
        # A batch at a time, so that a flood of connections cannot starve the answers.
        for _ in range(64):
            try:
                sock, peer = self.server.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    self.warn("descriptors", "cannot take a connection: %s; closing the oldest", e.strerror)
                    if self.connections:
                        self._close(next(iter(self.connections)))
                    else:
                        self.accept(False)
                        self.resume_accepting_at = self.clock() + 0.1
                    return
                continue  # that connection is gone (reset before it was accepted)
            if len(self.connections) >= self.limit:
                self.warn("limit", "%d connections at once, the most this runtime keeps; closing the oldest",
                          len(self.connections))
                self._close(next(iter(self.connections)))
            sock.setblocking(False)
            conn = _Connection(sock, peer, self.clock() + REQUEST_SECONDS)
            self.connections[sock] = conn
            self.selector.register(sock, selectors.EVENT_READ, conn)
            self._read(conn)  # the request is often there already

    # Connections

    def _close(self, sock):
        self.connections.pop(sock, None)
        try:
            self.selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    def _read(self, conn):
        try:
            data = conn.sock.recv(MAX_HEAD)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:  # the client gave up
            self._close(conn.sock)
            return
        conn.head += data
        if b"\r\n\r\n" not in conn.head and b"\n\n" not in conn.head:
            if len(conn.head) > MAX_HEAD:
                self._close(conn.sock)
            return
        try:
            conn.answer = memoryview(self.server.answer(bytes(conn.head), conn.peer, conn.sock.getsockname()))
        except Exception as e:  # one line, never a traceback per request
            log.error("cannot answer %s: %s", conn.peer[0], e)
            self._close(conn.sock)
            return
        self.selector.modify(conn.sock, selectors.EVENT_WRITE, conn)
        self._write(conn)

    def _write(self, conn):
        try:
            sent = conn.sock.send(conn.answer)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._close(conn.sock)
            return
        conn.answer = conn.answer[sent:]
        if not conn.answer:
            self._close(conn.sock)

    def _expire(self):
        now = self.clock()
        for sock, conn in list(self.connections.items()):
            if conn.deadline > now:
                break  # the rest came later
            self._close(sock)

    # The loop

    def _next_wake(self):
        times = [t for t in (self.watch.wake_at() if self.watch else None, self.resume_accepting_at) if t is not None]
        if self.connections:
            times.append(next(iter(self.connections.values())).deadline)
        return min(times) - self.clock() if times else None

    def turn(self, timeout):
        for key, _ in self.selector.select(timeout):
            if callable(key.data):
                key.data()
            elif key.data.answer is None:
                self._read(key.data)
            else:
                self._write(key.data)
        self._expire()
        if self.resume_accepting_at is not None and self.clock() >= self.resume_accepting_at:
            self.resume_accepting_at = None
            self.accept(True)

    def run(self):
        """Until a signal (None) or a version to move onto."""
        self.accept(True)
        while not self.signals:
            timeout = self._next_wake()
            self.turn(None if timeout is None else max(timeout, 0))
            if self.watch is not None and not self.signals:
                version = self.watch.due()
                if version:
                    return version
                if getattr(self.watch, "gone", False):
                    log.info("the installation was removed; stopping")
                    return None
        return None

    def finish(self):
        """Answers what was accepted, for FINISH_SECONDS at most; closes the rest."""
        if self.accepting:
            self.accept(False)
        self.resume_accepting_at = None
        end = self.clock() + FINISH_SECONDS
        while self.connections and self.clock() < end:
            self.turn(max(min(end, next(iter(self.connections.values())).deadline) - self.clock(), 0))
        for sock in list(self.connections):
            self._close(sock)


class StopSignals:
    """SIGTERM and SIGINT, noted instead of ending the process, from before
    the runtime listens to the end of the process: a stop at any moment then
    ends it as a stop, its record removed. A former image of this process
    holds them blocked across its exec; one that came meanwhile is pending
    and arrives as soon as they are taken again."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT)

    def __init__(self):
        self.received = []
        for s in self.SIGNALS:
            signal.signal(s, self._note)
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, self.SIGNALS)

    def _note(self, signum, frame):
        self.received.append(signum)

    def hold(self):
        """Blocks them until the next image takes them: the mask and what is
        pending outlast an exec, a handler does not. Then True, unless one
        came before (the caller stops rather than starts again)."""
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)
        return not self.received

    def start_thread(self, target, *args):
        """Starts a daemon thread that never takes a stop. The system hands
        a process's signal to any thread that does not block it: one taken
        by another thread while the main thread holds them would be noted
        too late for the exec, and lost with it."""
        held = hasattr(signal, "pthread_sigmask")
        if held:
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)  # the new thread's, from birth
        try:
            threading.Thread(target=target, args=args, daemon=True).start()
        finally:
            if held:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def serve(server, signals, watch=None, on_start=None):
    """Serves until `signals` (a StopSignals) notes a stop (returns None) or
    until `watch` names a version to move onto (returns it; the listening
    socket stays open for the next image). `watch`: fileno(), readable(),
    wake_at() and due(), as core.watch.TreeWatch has them."""
    server.socket.setblocking(False)
    loop = _Loop(server, watch, connection_limit(), time.monotonic)
    loop.signals = signals.received
    # Signals reach the selector through this socket: the handler only notes them.
    wake_read, wake_write = socket.socketpair()
    for s in (wake_read, wake_write):
        s.setblocking(False)
    loop.selector.register(wake_read, selectors.EVENT_READ, lambda: _drain(wake_read))
    if watch is not None and watch.fileno() is not None:
        loop.selector.register(watch.fileno(), selectors.EVENT_READ, watch.readable)
    previous_wakeup = signal.set_wakeup_fd(wake_write.fileno(), warn_on_full_buffer=False)
    try:
        if on_start is not None:
            on_start()
        moving_to = loop.run()
        if moving_to is None:
            # Whoever connects from now on is told at once that nobody listens.
            loop.accept(False)
            server.close()
        loop.finish()
        if moving_to is not None and loop.signals:
            server.close()  # told to stop while it was about to move
            moving_to = None
    finally:
        signal.set_wakeup_fd(previous_wakeup)
        loop.selector.close()
        wake_read.close()
        wake_write.close()
    return moving_to


def _drain(sock):
    try:
        while sock.recv(512):
            pass
    except (BlockingIOError, InterruptedError):
        pass
