"""Bundles made byte by byte: POSIX ustar headers and PAX records as the
publisher writes them, and anything else a hostile hub could send (fields
tarfile would never write, global headers, broken checksums)."""

import gzip

BLOCK = 512
MTIME = 1_600_000_000


def _octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, kind=b"0", size=0, mode=0o644, mtime=MTIME, link=b"", magic=b"ustar\x0000", checksum=None,
           prefix=b""):
    """One 512-byte header; names and links as bytes, cut to their fields."""
    block = bytearray(BLOCK)
    block[0:100] = name[:100].ljust(100, b"\0")
    block[100:108] = _octal(mode, 8)
    block[108:116] = _octal(0, 8)
    block[116:124] = _octal(0, 8)
    block[124:136] = _octal(size, 12)
    block[136:148] = _octal(mtime, 12) if isinstance(mtime, int) else mtime[:12].ljust(12, b"\0")
    block[148:156] = b" " * 8
    block[156:157] = kind[:1]
    block[157:257] = link[:100].ljust(100, b"\0")
    block[257:265] = magic
    block[345:500] = prefix[:155].ljust(155, b"\0")
    total = sum(block) if checksum is None else checksum
    block[148:156] = b"%06o\0 " % total
    return bytes(block)


def padded(data):
    return data + b"\0" * (-len(data) % BLOCK)


def pax_records(records):
    """PAX records [(key, value)] as text or bytes, each with its own length."""
    out = b""
    for key, value in records:
        key = key.encode() if isinstance(key, str) else key
        value = value.encode() if isinstance(value, str) else value
        body = b" " + key + b"=" + value + b"\n"
        length = len(body) + 1
        while len(str(length)) + len(body) != length:
            length += 1
        out += str(length).encode() + body
    return out


def pax(records, kind=b"x"):
    data = pax_records(records)
    return header(b"././@PaxHeader", kind, len(data)) + padded(data)


def member(name, kind=b"0", data=b"", link="", mode=0o644, mtime=MTIME, records=()):
    """A member as the publisher writes it: a PAX record first where the name
    or link does not fit its field as ASCII, or where others are given."""
    records = list(records)
    raw_name, raw_link = name.encode(), link.encode()
    if len(raw_name) > 100 or not name.isascii():
        records.append(("path", name))
        raw_name = raw_name[:100]
    if len(raw_link) > 100 or not link.isascii():
        records.append(("linkpath", link))
        raw_link = raw_link[:100]
    out = pax(records) if records else b""
    return out + header(raw_name, kind, len(data), mode, mtime, raw_link) + padded(data)


def end(records=2):
    """The end of the archive, padded to a record as tarfile pads it."""
    return b"\0" * (BLOCK * 20 if records else BLOCK * 2)


def tree(*members, version="1.1.0"):
    """An archive of the top directory, its VERSION and members."""
    return (member("connector", b"5", mode=0o755) + member("connector/VERSION", data=version.encode() + b"\n")
            + b"".join(members))


def gz(data, level=6):
    return gzip.compress(data, level, mtime=0)
