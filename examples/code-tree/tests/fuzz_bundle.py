#!/usr/bin/python3.11
"""Fuzzing the bundle reader: valid bundles mutated at the tar level
(member types, names, links, PAX records, sizes, modes, times, order), at
the byte level (fields, blocks, truncation, trailing data) and at the gzip
level. Input I of seed S is rebuilt from (S, I) alone.

    fuzz_bundle.py [--seed S] [--start I] [--inputs N] [--write I FILE] [--objects]

Checked for every input: nothing outside the staging directory is created or
changed; either one refusal, a BundleError of one line naming the bundle,
with nothing left in the staging directory, or a complete tree of
directories, files and links only, every link leading inside, within the
limits, and the same tree as tarfile reads from the same bytes; peak memory
and processor time per input stay bounded. Prints one line per problem and
a summary; the status is 1 when there was a problem.

With --objects, the inputs are stores of the tree's directory and file
objects (core.objects), as the publisher writes them and mutated, read by the
updater's builder of a tree (core.object_client.build): either one refusal
of one line with nothing left, or the very tree the objects describe, each
object reached being what its name says, within the same bounds.
"""

import argparse
import bz2
import collections
import gzip
import importlib
import io
import os
import random
import resource
import shutil
import stat
import sys
import tarfile
import time
import traceback
import types
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [p for p in (HERE, os.path.dirname(HERE)) if p not in sys.path]

import bundles  # noqa: E402
from connector.core import bundle  # noqa: E402

# Small enough that inputs reach every bound.
LIMITS = bundle.Limits(unpacked_bytes=256 * 1024, members=64, header_bytes=4096, name_bytes=256, depth=8,
                       link_hops=8, names_bytes=2048)
MAX_PEAK_KIB = 64 * 1024
MAX_SECONDS = 2.0
PREFIXES = ("refusing the bundle 'b.tar.gz': ", "damaged bundle 'b.tar.gz': ", "cannot unpack the bundle 'b.tar.gz': ")
TOP = "connector"
PIECES = ["core", "gui", "a", "ü", "x" * 90, "data.py", "__init__.py", "sub", "d"]
KINDS = [b"0", b"1", b"2", b"5", b"\0", b"3", b"4", b"6", b"7", b"g", b"x", b"L", b"K", b"S", b"V", b"A", b"Z"]
PAX_KEYS = ["path", "linkpath", "size", "mtime", "uid", "gid", "uname", "gname", "atime", "ctime", "comment",
            "hdrcharset", "GNU.sparse.map", "GNU.sparse.realsize", "GNU.sparse.size", "SCHILY.xattr.user.x", "k"]
VALUES = [b"0", b"1", b"7", b"4096", b"-1", b"1.5", b"1e3", b"nan", b"inf", b"", b"x", b"9" * 40, b"0x10",
          b"connector/x", b"connector/../../x", b"/abs", b"\xff\xfe", b"BINARY", b"1600000000.123456789"]
# Header fields as (start, end).
FIELDS = [(0, 100), (100, 108), (108, 116), (116, 124), (124, 136), (136, 148), (156, 157), (157, 257),
          (257, 265), (265, 297), (297, 329), (329, 337), (337, 345), (345, 500)]


class Member:
    """One archive member as the fuzzer will write it."""
    def __init__(self, name, kind=b"0", data=b"", link="", mode=0o644):
        self.name, self.kind, self.data, self.link, self.mode = name, kind, data, link, mode
        self.mtime = bundles.MTIME
        self.records = []
        self.size = None  # the header's size, when it is not the data's


def _base(rng):
    members = [Member(TOP, b"5", mode=0o755), Member(TOP + "/VERSION", data=b"1.1.0\n")]
    dirs, files = [TOP], [TOP + "/VERSION"]
    for _ in range(rng.randrange(25)):
        parent = rng.choice(dirs)
        name = f"{parent}/{rng.choice(PIECES)}{rng.randrange(50)}"
        if name.count("/") > LIMITS.depth or any(s.name == name for s in members):
            continue
        r = rng.random()
        if r < 0.25:
            members.append(Member(name, b"5", mode=0o755))
            dirs.append(name)
        elif r < 0.7:
            size = rng.choice([0, 1, 10, 511, 512, 513, 3000, 20_000])
            members.append(Member(name, data=rng.randbytes(size), mode=rng.choice([0o644, 0o755])))
            files.append(name)
        elif r < 0.85:
            target = rng.choice(dirs + files)
            members.append(Member(name, b"2", link=os.path.relpath(target, parent)))
        else:
            members.append(Member(name, b"1", link=rng.choice(files)))
    return members


def _mutate_tree(rng, members):
    pick = rng.randrange(len(members))
    s = members[pick]
    what = rng.randrange(16)
    if what == 0:
        s.kind = rng.choice(KINDS)
    elif what == 1:
        s.name = rng.choice([
            "/" + s.name, s.name + "/../../x", "./" + s.name, s.name.replace("/", "//"), s.name + "/",
            s.name.replace("/", "\\"), s.name + "\0x", "other/" + s.name, TOP, s.name + "/" + "n" * 300,
            rng.choice(members).name, TOP + "/" + "/".join(["d"] * rng.randrange(6, 14)), "connector/./x",
            "./" * 3 + TOP + "/y"])
    elif what == 2:
        up = "../" * rng.randrange(1, 7)
        members.append(Member(f"{TOP}/up{rng.randrange(9)}", b"2",
                          link=rng.choice([up, up + "x", up + "outside/victim", up + "connector/VERSION", "",
                                           "/fuzz-outside/victim", "a/../../.."])))
    elif what == 3:
        count = rng.randrange(1, 14)
        members += [Member(f"{TOP}/c{i}", b"2", link=f"c{i + 1}" if i + 1 < count else rng.choice(["VERSION", "..", "c0"]))
                  for i in range(count)]
    elif what == 4:
        members.append(Member(f"{TOP}/h", b"1", link=rng.choice(
            [TOP + "/absent", members[-1].name, TOP, TOP + "/h", "/etc/passwd", "../x", TOP + "/VERSION/x"])))
    elif what == 5:
        depth = rng.randrange(1, 14)
        members += [Member(TOP + "/n" * k, b"5") for k in range(1, depth + 1)]
    elif what == 6:
        members += [Member(f"{TOP}/m{i}", data=b"m") for i in range(rng.randrange(40, 80))]
    elif what == 7:
        big = Member(f"{TOP}/big", data=bytes(rng.randrange(100_000, 1_000_000)))
        members.append(big)
        members += [Member(f"{TOP}/big{i}", b"1", link=big.name) for i in range(rng.randrange(4))]
    elif what == 8:
        for _ in range(rng.randrange(1, 4)):
            s.records.append((rng.choice(PAX_KEYS), rng.choice(VALUES)))
    elif what == 9:
        g = Member("././@PaxHeader", b"g", data=bundles.pax_records(
            [(rng.choice(PAX_KEYS), rng.choice(VALUES)) for _ in range(rng.randrange(1, 50))]))
        members.insert(rng.randrange(len(members) + 1), g)
    elif what == 10:
        s.size = rng.choice([0, 1, len(s.data) + 1, max(len(s.data) - 1, 0), 8 ** 11 - 1, 10 ** 9])
    elif what == 11:
        s.mode = rng.randrange(0o10000)
    elif what == 12:
        s.mtime = rng.choice([0, 8 ** 11 - 1, rng.randrange(8 ** 11)])
        s.records.append(("mtime", rng.choice(VALUES)))
    elif what == 13:
        members.append(Member(s.name, rng.choice([b"0", b"5", b"2"]), link="VERSION"))
    elif what == 14:
        j = rng.randrange(len(members))
        members[pick], members[j] = members[j], members[pick]
    else:
        # A PAX record carries a name or link that the ustar fields do not.
        s.records.append((rng.choice(["path", "linkpath"]), rng.choice(VALUES + [s.name.encode() + b"/z"])))


def _serialize(members):
    """The tar bytes and the offset of each header."""
    out, offsets = [], []
    pos = 0
    for s in members:
        records = list(s.records)
        raw_name, raw_link = s.name.encode("utf-8", "surrogateescape"), s.link.encode("utf-8", "surrogateescape")
        if len(raw_name) > 100 or not s.name.isascii():
            records.append(("path", raw_name))
        if len(raw_link) > 100 or not s.link.isascii():
            records.append(("linkpath", raw_link))
        if records and s.kind != b"g":
            piece = bundles.pax(records)
            out.append(piece)
            offsets.append(pos)
            pos += len(piece)
        size = len(s.data) if s.size is None else s.size
        piece = bundles.header(raw_name[:100], s.kind, size, s.mode, s.mtime, raw_link[:100]) + bundles.padded(s.data)
        out.append(piece)
        offsets.append(pos)
        pos += len(piece)
    return bytearray(b"".join(out) + bundles.end()), offsets


def _serialize_with_tarfile(members):
    """The same members as the publisher's own library writes them; None
    where it refuses them."""
    out = io.BytesIO()
    try:
        with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for s in members:
                info = tarfile.TarInfo(s.name)
                info.type, info.linkname, info.mode, info.mtime = s.kind, s.link, s.mode, s.mtime
                info.size = len(s.data)
                info.pax_headers = {k: v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else v
                                    for k, v in s.records}
                tar.addfile(info, io.BytesIO(s.data))
    except (ValueError, tarfile.TarError, UnicodeError):
        return None
    return bytearray(out.getvalue())


def _checksum(data, at):
    block = data[at:at + 512]
    block[148:156] = b" " * 8
    data[at + 148:at + 156] = b"%06o\0 " % sum(block)


def _mutate_bytes(rng, data, offsets):
    what = rng.randrange(7)
    if what == 0:
        for _ in range(rng.randrange(1, 4)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif what == 1 and offsets:
        at = rng.choice(offsets)
        start, stop = rng.choice(FIELDS)
        if rng.random() < 0.5:
            value = rng.randbytes(stop - start)
        else:
            value = rng.choice([b"%o" % rng.randrange(8 ** 11), b"7" * 12, b"\x80" + bytes(11), b" 12 ", b"",
                                b"0" * 12, b"ustar  \0", b"../../x", b"/etc/x"])[:stop - start].ljust(stop - start, b"\0")
        data[at + start:at + stop] = value
        _checksum(data, at)
    elif what == 2:
        del data[rng.randrange(len(data)):]
    elif what == 3:
        data += rng.choice([b"\0" * rng.randrange(1, 40_000), rng.randbytes(rng.randrange(1, 600))])
    elif what == 4:
        at = rng.randrange(len(data) // 512 + 1) * 512
        data[at:at] = rng.choice([bytes(512), rng.randbytes(512), data[:512]])
    elif what == 5 and len(data) > 1024:
        at = rng.randrange(len(data) // 512) * 512
        del data[at:at + 512]
    return data


def _compress(rng, data):
    what = rng.randrange(12)
    packed = gzip.compress(bytes(data), rng.choice([1, 6, 9]), mtime=0)
    if what == 0:
        return packed[:rng.randrange(len(packed))], False
    if what == 1:
        return packed + rng.choice([b"x", bytes(10), gzip.compress(b"more"), rng.randbytes(100)]), False
    if what == 2:
        flipped = bytearray(packed)
        flipped[rng.randrange(10, len(flipped))] ^= 1 << rng.randrange(8)
        return bytes(flipped), False
    if what == 3:
        return rng.choice([bytes(data), bz2.compress(bytes(data)), b"", b"\x1f\x8b", b"<html>not found</html>"]), False
    if what == 4:
        f = io.BytesIO()
        with gzip.GzipFile("connector.tar", "wb", fileobj=f, mtime=0) as g:
            g.write(data)
        return f.getvalue(), True
    return packed, True


def make_input(seed, index):
    """Input `index` of `seed`: (the bundle's bytes, whether it is a bundle
    as the publisher writes it, which the reader must take)."""
    rng = random.Random(f"{seed}:{index}")
    members = _base(rng)
    mutations = rng.choice([0, 1, 1, 2, 3])
    for _ in range(mutations):
        _mutate_tree(rng, members)
    data, offsets = _serialize(members)
    written = None
    if rng.random() < 0.25:
        written = _serialize_with_tarfile(members)
        data, offsets = written or data, []
    whole = rng.random() >= 0.3
    if not whole:
        data = _mutate_bytes(rng, data, offsets)
    packed, plain = _compress(rng, data)
    return packed, bool(written) and not mutations and whole and plain


def _snapshot(sandbox, skip):
    """Every entry of the sandbox but the staging directory, as lstat sees it."""
    out = {}
    stack = [sandbox]
    while stack:
        directory = stack.pop()
        for entry in os.scandir(directory):
            if entry.path == skip:
                continue
            st = entry.stat(follow_symlinks=False)
            out[entry.path] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_nlink)
            if entry.is_dir(follow_symlinks=False):
                stack.append(entry.path)
    return out


def _clean(name):
    while name.startswith("./"):
        name = name[2:]
    return name.rstrip("/")


def _check_tree(dest, data, limits):
    """What is wrong with the tree in `dest`: its shape, its bounds and,
    unless `data` is None, what tarfile reads from the bundle `data`."""
    problems = []
    top = os.path.join(dest, TOP)
    if os.listdir(dest) != [TOP] or not stat.S_ISDIR(os.lstat(top).st_mode):
        return [f"the staging directory holds {os.listdir(dest)!r}"]
    real_top = os.path.realpath(top)
    found, total = {TOP: "dir"}, 0
    stack = [top]
    while stack:
        directory = stack.pop()
        for entry in os.scandir(directory):
            st = entry.stat(follow_symlinks=False)
            rel = os.path.relpath(entry.path, dest).replace(os.sep, "/")
            if stat.S_ISDIR(st.st_mode):
                stack.append(entry.path)
                found[rel] = "dir"
            elif stat.S_ISREG(st.st_mode):
                total += st.st_size
                found[rel] = "file"
            elif stat.S_ISLNK(st.st_mode):
                found[rel] = "link"
                real = os.path.realpath(entry.path)
                if os.path.commonpath([real, real_top]) != real_top:
                    problems.append(f"link {rel!r} leads out, to {real!r}")
            else:
                problems.append(f"{rel!r} is neither a directory, a file nor a link")
    if total > limits.unpacked_bytes:
        problems.append(f"files of {total} bytes unpacked, more than the limit of {limits.unpacked_bytes}")
    if len(found) > limits.members:
        problems.append(f"{len(found)} entries unpacked, more than {limits.members}")
    if data is None:
        return problems
    # The same bytes as tarfile reads them.
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            members = tar.getmembers()
            expected = {}
            for m in members:
                name = _clean(m.name)
                if m.type not in (tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE):
                    problems.append(f"accepted {name!r}, a member of type {m.type!r}")
                    continue
                expected[name] = m
                if m.isreg():
                    path = os.path.join(dest, *name.split("/"))
                    content = tar.extractfile(m).read()
                    try:
                        with open(path, "rb") as f:
                            if f.read() != content:
                                problems.append(f"{name!r} holds other bytes than the archive's")
                    except OSError as e:
                        problems.append(f"{name!r} cannot be read: {e}")
                elif m.issym() and found.get(name) == "link":
                    if os.readlink(os.path.join(dest, *name.split("/"))) != m.linkname:
                        problems.append(f"link {name!r} has another target than {m.linkname!r}")
    except (tarfile.TarError, EOFError, OSError, ValueError, zlib.error):
        return problems
    kinds = {tarfile.REGTYPE: "file", tarfile.LNKTYPE: "file", tarfile.DIRTYPE: "dir", tarfile.SYMTYPE: "link"}
    for name, m in expected.items():
        if found.get(name) != kinds.get(m.type):
            problems.append(f"{name!r}, a {kinds.get(m.type)} in the archive, unpacked as {found.get(name)}")
    implied = {"/".join(name.split("/")[:i]) for name in expected for i in range(1, name.count("/") + 1)}
    for name in found:
        if name not in expected and name not in implied:
            problems.append(f"{name!r} unpacked, which the archive does not hold")
    return problems


class ReaderMemory:
    """The reader's peak memory in KiB for each input: the process's
    high-water mark (VmHWM), started afresh before each input, over what the
    process held when the run began. So whatever the reader keeps from one
    input to the next counts, but neither the rest of the process (a test
    run's other modules) nor an earlier input's peak does. Where the mark
    cannot be started afresh (before Linux 4.0, other systems), the whole
    process's peak."""

    def __init__(self):
        self.base = _status_kib("VmRSS") if _restart_peak() else None
        self.highest = 0

    def start(self):
        if self.base is not None:
            _restart_peak()

    def peak(self):
        if self.base is None:
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        peak = _status_kib("VmHWM") - self.base
        self.highest = max(self.highest, peak)
        return peak

    def process_peak(self):
        """The process's own peak so far (its ru_maxrss counts only from the
        mark's last start)."""
        if self.base is None:
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return max(self.base + self.highest, _status_kib("VmHWM"))


def _restart_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark becomes the resident size now
        return True
    except OSError:
        return False


def _status_kib(key):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise LookupError(f"no {key} in /proc/self/status")


def check(reader, data, sandbox, limits=LIMITS, must_take=False, memory=None):
    """What became of one input ("taken", "refused" or "failed") and its
    problems (a list of lines, empty when there is none)."""
    memory = memory or ReaderMemory()
    stage = os.path.join(sandbox, "stage")
    dest = os.path.join(stage, "d")
    os.mkdir(dest)
    archive = os.path.join(os.path.dirname(sandbox), "b.tar.gz")
    with open(archive, "wb") as f:
        f.write(data)
    before = _snapshot(sandbox, dest)
    problems = []
    memory.start()
    started = time.process_time()
    outcome = "taken"
    try:
        reader.unpack(archive, dest, limits=limits)
    except reader.BundleError as e:
        outcome = "refused"
        problems += _refusal_problems(str(e), dest, must_take, "bundle")
    except Exception:
        outcome = "failed"
        problems.append("an error that is no refusal: " + traceback.format_exc().strip().replace("\n", " | ")[-600:])
    else:
        problems += _check_tree(dest, data, limits)
    problems += _cost_problems(started, memory)
    os.unlink(archive)
    problems += _outside_problems(before, _snapshot(sandbox, dest))
    shutil.rmtree(dest)
    return outcome, problems


def _refusal_problems(message, dest, must_take, what):
    """What is wrong with a refusal of one input, a `what` ("bundle" or
    "store"): more than one line (for a bundle: one that does not name it),
    anything left in `dest`, or an input the publisher writes refused."""
    problems = []
    if "\n" in message or len(message) > 400 or not (message.startswith(PREFIXES) if what == "bundle" else message):
        problems.append(f"refusal not one line{' naming the bundle' if what == 'bundle' else ''}: {message[:400]!r}")
    if os.listdir(dest):
        problems.append(f"left after the refusal: {os.listdir(dest)!r}")
    if must_take:
        problems.append(f"refused a {what} as the publisher writes it: {message[:400]!r}")
    return problems


def _cost_problems(started, memory):
    """The processor time since `started` or the peak memory past their bounds."""
    problems = []
    seconds = time.process_time() - started
    if seconds > MAX_SECONDS:
        problems.append(f"took {seconds:.1f} s of processor time")
    peak = memory.peak()
    if peak > MAX_PEAK_KIB:
        problems.append(f"peak memory reached {peak // 1024} MiB")
    return problems


def _outside_problems(before, after):
    if after == before:
        return []
    return [f"changed outside the staging directory: {sorted(set(after.items()) ^ set(before.items()))[:3]!r}"]


def tree_listing(top, prefix="", leave_out=()):
    """{prefix + relative path, "/" between names: what it is} of the tree
    at `top`, without the directories named in `leave_out`."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if d not in leave_out]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = prefix + os.path.relpath(path, top).replace(os.sep, "/")
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("directory",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), bool(os.lstat(path).st_mode & 0o111))
    return out


def make_sandbox(root):
    """root/outside holds what an escape would touch; root/stage receives each input."""
    os.makedirs(os.path.join(root, "outside", "dir"))
    with open(os.path.join(root, "outside", "victim"), "wb") as f:
        f.write(b"untouched")
    os.mkdir(os.path.join(root, "stage"))
    return root


# The reader's modules, each after those it imports; and the builder of a tree from objects.
READER = ("connector.core.bundle_archive", "connector.core.bundle_links", "connector.core.bundle")
CLIENT = ("connector.core.objects", "connector.core.object_tree", "connector.core.object_client")


def weakened(*replacements, modules=READER):
    """A copy of the reader (or of other `modules`) with each (old, new)
    text replaced in the module that holds it: a fault put in on purpose.
    Each module is copied, and the copies import each other's, not the
    reader's own."""
    sources = {}
    for name in modules:
        with open(importlib.import_module(name).__file__, encoding="utf-8") as f:
            sources[name] = f.read()
    for old, new in replacements:
        holders = [name for name, source in sources.items() if old in source]
        if not holders:
            raise ValueError(f"the reader holds no {old!r}")
        for name in holders:
            sources[name] = sources[name].replace(old, new)
    real = {name: importlib.import_module(name) for name in modules}
    package = sys.modules["connector.core"]
    try:
        for name in modules:
            module = types.ModuleType(name)
            module.__file__ = real[name].__file__
            exec(compile(sources[name], module.__file__, "exec"), module.__dict__)
            # What the next copy's imports find: `from connector.core import x` takes the package's attribute.
            sys.modules[name] = module
            setattr(package, name.rsplit(".", 1)[1], module)
    finally:
        sys.modules.update(real)
        for name, kept in real.items():
            setattr(package, name.rsplit(".", 1)[1], kept)
    return module


def run(reader, seed, start, count, sandbox, report=print, stop_at_first=False, memory=None):
    """Fuzzes inputs start..start+count-1; returns the number of inputs with a
    problem, and how many were taken, refused, failed and were the publisher's."""
    memory = memory or ReaderMemory()

    def one(index):
        data, publishers = make_input(seed, index)
        # The publisher's bundles within the real limits; everything else within small ones.
        return publishers, check(reader, data, sandbox, reader.LIMITS if publishers else LIMITS, publishers, memory)
    return _run(seed, range(start, start + count), "input", one, report, stop_at_first)


def _run(seed, indexes, word, one, report, stop_at_first):
    """run()'s loop, with one(index) -> (whether it is the publisher's, check()'s answer)."""
    bad, counts = 0, collections.Counter()
    for index in indexes:
        publishers, (outcome, problems) = one(index)
        counts[outcome] += 1
        counts["the publisher's"] += publishers
        for problem in problems:
            report(f"seed {seed} {word} {index}: {problem}")
        if problems:
            bad += 1
            if stop_at_first:
                break
    return bad, counts


# Directory objects: stores of objects made as the publisher makes them, then
# mutated (entries, names, kinds, sizes, hashes, links, depth, counts, the
# bytes of an object and its gzip), each object named by its own hash unless
# the mutation forges one, read by the updater's builder of a tree.

class Store:
    """Objects in memory, read as a hub's store reads them (at most `limit`
    bytes of each, ObjectMissing for one it lacks): a stand-in for the
    transport, so that inputs cost no files or connections."""

    def __init__(self):
        self.packed = {}

    def chunks(self, name, limit):
        from connector.core import hub, hub_objects
        data = self.packed.get(name)
        if data is None:
            raise hub_objects.ObjectMissing(f"the hub has no {name}")
        for at in range(0, len(data), 4096):
            if at + 4096 > limit + 1 and len(data) > limit:
                raise hub.HubError(f"{name}: longer than {limit} bytes")
            yield data[at:at + 4096]


def _put(store, data, rng=None, name=None):
    from connector.core import objects
    name = name or objects.digest(data)
    packed = gzip.compress(data, rng.choice([1, 6, 9]) if rng else 9, mtime=0)
    store.packed[objects.path_of(name)] = packed
    return name


def _entries(rng, store, depth):
    from connector.core import objects
    out, names = [], set()
    for _ in range(rng.randrange(6 if depth else 10)):
        name = f"{rng.choice(PIECES)}{rng.randrange(20)}"
        if name in names:
            continue
        names.add(name)
        r = rng.random()
        if r < 0.25 and depth < 4:
            listing = _entries(rng, store, depth + 1)
            data = objects.encode_directory(listing)
            out.append(objects.Entry(name, objects.DIRECTORY, hash=_put(store, data, rng), size=len(data)))
        elif r < 0.8:
            data = rng.randbytes(rng.choice([0, 1, 10, 3000]))
            out.append(objects.Entry(name, objects.FILE, rng.random() < 0.3, _put(store, data, rng), len(data)))
        else:
            # Links as the publisher writes them lead inside the tree.
            up = "../" * (depth - 1)
            out.append(objects.Entry(name, objects.LINK, target=rng.choice(
                [up + "VERSION", up + "absent", "x/y", ".", up + "."] + ([".."] if depth > 1 else []))))
    return out


def _mutate_store(rng, store, listing):
    """A mutation of the top directory's `listing` (entries), or of an object in `store`."""
    from connector.core import objects
    what = rng.randrange(11)
    pick = rng.choice(listing) if listing else None
    if what == 0 and pick:
        pick.kind = rng.choice([objects.FILE, objects.DIRECTORY, objects.LINK])
        pick.hash, pick.size, pick.target = pick.hash or "0" * 64, pick.size or 0, pick.target or "x"
    elif what == 1 and pick:
        pick.name = rng.choice(["", ".", "..", "a/b", "a\\b", "n\0", "x" * 300, "ü", listing[0].name, "\ud800"])
    elif what == 2 and pick and pick.kind != objects.LINK:
        pick.size = rng.choice([0, max(pick.size - 1, 0), pick.size + 1, 10 ** 12])
    elif what == 3 and pick and pick.kind != objects.LINK:
        # Another object's name: a file read as a directory, a directory as a file, or none.
        pick.hash = rng.choice([k.rsplit("/", 1)[1][:-3] for k in store.packed] + ["f" * 64])
    elif what == 4:
        inner = []
        for _ in range(rng.randrange(4, 12)):
            data = objects.encode_directory(inner)
            inner = [objects.Entry("d", objects.DIRECTORY, hash=_put(store, data), size=len(data))]
        listing += inner
    elif what == 5:
        data = b"m"
        name = _put(store, data)
        listing += [objects.Entry(f"m{i:03d}", objects.FILE, False, name, 1) for i in range(rng.randrange(40, 80))]
    elif what == 6 and len(store.packed) > 1:
        # A shared subtree, many times over: its members count each time.
        dirs = [e for e in listing if e.kind == objects.DIRECTORY]
        if dirs:
            listing += [objects.Entry(f"s{i}", objects.DIRECTORY, hash=dirs[0].hash, size=dirs[0].size)
                        for i in range(rng.randrange(2, 40))]
    elif what == 7 and store.packed and min(len(d) for d in store.packed.values()) > 11:
        key = rng.choice(sorted(store.packed))
        data = store.packed[key]
        store.packed[key] = rng.choice([data[:len(data) // 2], data + b"\0", data[:10] + bytes([data[10] ^ 1])
                                        + data[11:], b"", data + gzip.compress(b"x"), data[:-8] + bytes(8)])
    elif what == 8 and store.packed:
        key = rng.choice(sorted(store.packed))
        del store.packed[key]
    elif what == 9:
        big = bytes(rng.randrange(100_000, 400_000))
        listing.append(objects.Entry("big", objects.FILE, False, _put(store, big), len(big)))
    else:
        listing.append(objects.Entry(f"up{rng.randrange(9)}", objects.LINK, target=rng.choice(
            ["../" * rng.randrange(1, 5), "../connector/VERSION", "up0", "c/../../..", "/x", "..",
             "../" * rng.randrange(1, 6) + "outside/victim", "/fuzz-outside/victim", "a/../.."])))


def _raw_directory(rng, listing, honest):
    """The top directory object's bytes: canonical, or (when not `honest`) some other JSON of its entries."""
    from connector.core import objects
    data = objects.encode_directory(listing) if all(isinstance(e.name, str) for e in listing) else b"[]"
    if honest:
        return data
    import json
    dicts = json.loads(data)
    return rng.choice([json.dumps(dicts).encode(), data.replace(b"}", b" }", 1), data + b"\n",
                       json.dumps(dicts, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(),
                       data.replace(b'"kind"', b'"kind":"x","kind"', 1), b"[" * 5000, b"{}", b"[1]", b"\xff"])


def make_store(seed, index):
    """Input `index` of `seed` for the tree builder: (a Store, its root, whether the
    publisher would have written it so)."""
    from connector.core import objects
    rng = random.Random(f"objects:{seed}:{index}")
    store = Store()
    version = b"1.1.0\n"
    listing = [objects.Entry("VERSION", objects.FILE, False, _put(store, version), len(version)),
               *_entries(rng, store, 1)]
    listing = list({e.name: e for e in listing}.values())
    mutations = rng.choice([0, 1, 1, 2, 3])
    for _ in range(mutations):
        _mutate_store(rng, store, listing)
    honest = rng.random() >= 0.2
    try:
        data = _raw_directory(rng, listing, honest)
    except (UnicodeError, ValueError):
        data, honest = b"[]", False
    forged = rng.random() < 0.05
    name = "ab" * 32 if forged else objects.digest(data)
    _put(store, data, rng, name)
    size = len(data) if rng.random() >= 0.05 else rng.choice([0, len(data) - 1, len(data) + 1])
    return store, objects.Root(name, size), not mutations and honest and not forged and size == len(data)


def _expected(store, root):
    """The tree the store's objects describe, read without the builder's checks: {name: what}, or None when
    an object it reaches is not what its name says."""
    from connector.core import objects
    import json
    out, queue = {}, [(TOP, root.hash, root.size)]
    while queue:
        path, name, size = queue.pop()
        packed = store.packed.get(objects.path_of(name))
        try:
            data = gzip.decompress(packed)
            entries = json.loads(data)
        except Exception:
            return None
        if objects.digest(data) != name or len(data) != size or objects.encode_directory(
                [objects.Entry(**e) for e in entries]) != data:
            return None
        for e in entries:
            sub = f"{path}/{e['name']}"
            if e["kind"] == "directory":
                out[sub] = ("directory",)
                queue.append((sub, e["hash"], e["size"]))
            elif e["kind"] == "link":
                out[sub] = ("link", e["target"])
            else:
                content = gzip.decompress(store.packed.get(objects.path_of(e["hash"]), b""))
                if objects.digest(content) != e["hash"] or len(content) != e["size"]:
                    return None
                out[sub] = ("file", content, e["exec"])
    return out


def check_store(client, store, root, sandbox, limits=LIMITS, must_take=False, memory=None):
    """What became of one object store ("taken", "refused" or "failed") and its problems."""
    from connector.core.updater_config import UpdaterConfig
    memory = memory or ReaderMemory()
    stage = os.path.join(sandbox, "stage")
    dest, loose = os.path.join(stage, "d"), os.path.join(stage, "loose")
    os.mkdir(dest)
    os.mkdir(loose)
    before = _snapshot(sandbox, stage)
    problems, outcome = [], "taken"
    memory.start()
    started = time.process_time()
    config = UpdaterConfig(bundle=limits, max_directory_bytes=64 * 1024)
    cache = client.Cache(loose)
    try:
        cache.sweep(1 << 30)
        staged = client.build(store, root, client.Local(), cache, dest, config)
    except (client.Refused, client.Unavailable) as e:
        outcome = "refused"
        problems += _refusal_problems(str(e), dest, must_take, "store")
    except Exception:
        outcome = "failed"
        problems.append("an error that is no refusal: " + traceback.format_exc().strip().replace("\n", " | ")[-600:])
    else:
        expected = _expected(store, root)
        if expected is None:
            problems.append("took a store with an object that is not what its name says")
        else:
            got = tree_listing(staged.tree, TOP + "/")
            if got != expected:
                problems.append(f"the tree written is not the objects': {sorted(set(got) ^ set(expected))[:3]!r}")
        problems += _check_tree(dest, None, limits)
    problems += _cost_problems(started, memory)
    problems += _outside_problems(before, _snapshot(sandbox, stage))
    shutil.rmtree(dest)
    shutil.rmtree(loose)
    return outcome, problems


def run_stores(client, seed, start, count, sandbox, report=print, stop_at_first=False, memory=None):
    """Fuzzes object stores start..start+count-1 as run() does bundles."""
    memory = memory or ReaderMemory()

    def one(index):
        store, root, publishers = make_store(seed, index)
        # As for bundles: the publisher's within the real limits, everything else within small ones.
        return publishers, check_store(client, store, root, sandbox, client.bundle.LIMITS if publishers else LIMITS,
                                       publishers, memory)
    return _run(seed, range(start, start + count), "store", one, report, stop_at_first)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--inputs", type=int, default=100_000)
    parser.add_argument("--write", nargs=2, metavar=("INDEX", "FILE"), help="write one input to FILE and stop")
    parser.add_argument("--objects", action="store_true",
                        help="fuzz stores of directory objects for the updater's builder of a tree instead")
    args = parser.parse_args(argv)
    import tempfile
    root = tempfile.mkdtemp(prefix="fuzz-bundle-")
    try:
        sandbox = make_sandbox(os.path.join(root, "sandbox"))
        if args.write:
            with open(args.write[1], "wb") as f:
                f.write(make_input(args.seed, int(args.write[0]))[0])
            return 0
        started = time.monotonic()
        memory = ReaderMemory()
        if args.objects:
            from connector.core import object_client
            bad, counts = run_stores(object_client, args.seed, args.start, args.inputs, sandbox, memory=memory)
        else:
            bad, counts = run(bundle, args.seed, args.start, args.inputs, sandbox, memory=memory)
        peak = memory.process_peak()
        print(f"{args.inputs} inputs (seed {args.seed}, from {args.start}) in {time.monotonic() - started:.0f} s: "
              f"{bad} with a problem; {', '.join(f'{n} {what}' for what, n in sorted(counts.items()))}; "
              f"peak memory {peak // 1024} MiB")
        return 1 if bad else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
