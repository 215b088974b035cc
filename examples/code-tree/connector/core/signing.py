"""Ed25519 signatures, made and checked by OpenSSL's libcrypto.

The run time's `ssl` and `hashlib` modules are built on the system's
libcrypto, which the system keeps patched; its EVP interface is called here
through ctypes, so no signature code is carried in the tree or written by
hand. Keys are what `openssl genpkey -algorithm ed25519` writes (PEM), or
their 32 raw bytes.

One check is done here, since libcrypto does not do it: a public key that
is not a canonical encoding of a point, or is a point of small order, is
refused. For a small-order key A, [k]A takes at most 8 values whatever the
message, so R and S exist (R = identity, S = 0 for the all-zero key, about
one message in four) that the cofactorless check accepts without any
private key: anyone could sign for it.
"""

import ctypes
import sys

from connector.core.errors import ConnectorError

PUBLIC_KEY_BYTES = 32
SIGNATURE_BYTES = 64
_NID_ED25519 = 1087  # EVP_PKEY_ED25519, fixed in OpenSSL's object table
# The names the run time's own modules link against, per system.
_LIBRARY_NAMES = {"win32": ("libcrypto-3.dll", "libcrypto-3-x64.dll"), "darwin": ("libcrypto.3.dylib",)}

_c = ctypes
_ptr = _c.c_void_p
_SIGNATURES = {
    "EVP_PKEY_new_raw_public_key": (_ptr, [_c.c_int, _ptr, _c.c_char_p, _c.c_size_t]),
    "EVP_PKEY_new_raw_private_key": (_ptr, [_c.c_int, _ptr, _c.c_char_p, _c.c_size_t]),
    "EVP_PKEY_get_raw_public_key": (_c.c_int, [_ptr, _c.c_char_p, _c.POINTER(_c.c_size_t)]),
    "EVP_PKEY_get_id": (_c.c_int, [_ptr]),
    "EVP_PKEY_free": (None, [_ptr]),
    "EVP_MD_CTX_new": (_ptr, []),
    "EVP_MD_CTX_free": (None, [_ptr]),
    "EVP_DigestVerifyInit": (_c.c_int, [_ptr, _ptr, _ptr, _ptr, _ptr]),
    "EVP_DigestVerify": (_c.c_int, [_ptr, _c.c_char_p, _c.c_size_t, _c.c_char_p, _c.c_size_t]),
    "EVP_DigestSignInit": (_c.c_int, [_ptr, _ptr, _ptr, _ptr, _ptr]),
    "EVP_DigestSign": (_c.c_int, [_ptr, _c.c_char_p, _c.POINTER(_c.c_size_t), _c.c_char_p, _c.c_size_t]),
    "BIO_new_mem_buf": (_ptr, [_c.c_char_p, _c.c_int]),
    "BIO_free": (_c.c_int, [_ptr]),
    "PEM_read_bio_PrivateKey": (_ptr, [_ptr, _ptr, _ptr, _c.c_char_p]),
    "PEM_read_bio_PUBKEY": (_ptr, [_ptr, _ptr, _ptr, _c.c_char_p]),
    "ERR_clear_error": (None, []),
}
_lib = None

# The curve in its twisted Edwards form (-x^2 + y^2 = 1 + d x^2 y^2 mod p),
# for decoding keys only: integer arithmetic on a few keys, nothing secret.
_P = 2 ** 255 - 19
_D = -121665 * pow(121666, _P - 2, _P) % _P
_SQRT_M1 = pow(2, (_P - 1) // 4, _P)


class SigningError(ConnectorError, OSError):
    """libcrypto that cannot be loaded or does not sign: the system's trouble,
    as an OSError is."""


class KeyFormatError(ConnectorError, ValueError):
    """A key that is not an Ed25519 key."""


def _decode_point(public):
    """(x, y) of the point a 32-byte key encodes, or None when it encodes
    none, or not in its one canonical form (y < p, no sign on x = 0)."""
    number = int.from_bytes(public, "little")
    sign, y = number >> 255, number & ((1 << 255) - 1)
    if y >= _P:
        return None
    u, v = (y * y - 1) % _P, (_D * y * y + 1) % _P
    x = u * pow(v, 3, _P) * pow(u * pow(v, 7, _P), (_P - 5) // 8, _P) % _P
    if v * x * x % _P == -u % _P:
        x = x * _SQRT_M1 % _P
    elif v * x * x % _P != u:
        return None
    if x == 0 and sign:
        return None
    return (_P - x if x & 1 != sign else x), y


def _double(point):
    # The curve's addition law is complete (d is not a square): no case is left out.
    x, y = point
    t = _D * x * x * y * y % _P
    return (2 * x * y * pow(1 + t, _P - 2, _P) % _P, (y * y + x * x) * pow(1 - t, _P - 2, _P) % _P)


def public_key_fault(public):
    """Why the raw public key `public` must not be used, or None."""
    if len(public) != PUBLIC_KEY_BYTES:
        return f"not {PUBLIC_KEY_BYTES} bytes"
    point = _decode_point(public)
    if point is None:
        return "not a point of the curve in its canonical encoding"
    if _double(_double(_double(point))) == (0, 1):
        return "a point of small order, for which anyone can sign"
    return None


def _libcrypto():
    global _lib
    if _lib is None:
        import _hashlib  # noqa: F401  (loads the run time's libcrypto first, so the name finds that copy)
        lib = None
        for name in _LIBRARY_NAMES.get(sys.platform, ("libcrypto.so.3",)):
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError:
                continue
        if lib is None:
            raise SigningError("cannot load OpenSSL's libcrypto for signatures")
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        _lib = lib
    return _lib


class _Key:
    """An EVP_PKEY, freed with this object."""

    def __init__(self, lib, handle):
        self.lib, self.handle = lib, handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.EVP_PKEY_free(self.handle)


def _context(lib):
    ctx = lib.EVP_MD_CTX_new()
    if not ctx:
        raise MemoryError("EVP_MD_CTX_new")
    return ctx


def verify(public, signature, message):
    """True when `signature` (bytes) is the Ed25519 signature of `message`
    under the raw public key `public`; False for any other input, and for
    a key that public_key_fault refuses."""
    if len(signature) != SIGNATURE_BYTES or public_key_fault(public):
        return False
    lib = _libcrypto()
    handle = lib.EVP_PKEY_new_raw_public_key(_NID_ED25519, None, bytes(public), PUBLIC_KEY_BYTES)
    if not handle:
        lib.ERR_clear_error()
        return False
    with _Key(lib, handle):
        ctx = _context(lib)
        try:
            ok = (lib.EVP_DigestVerifyInit(ctx, None, None, None, handle) == 1
                  and lib.EVP_DigestVerify(ctx, bytes(signature), SIGNATURE_BYTES, bytes(message), len(message)) == 1)
        finally:
            lib.EVP_MD_CTX_free(ctx)
            lib.ERR_clear_error()  # a failed check leaves errors that the ssl module would read as its own
    return ok


def _load(lib, pem, reader):
    bio = lib.BIO_new_mem_buf(pem, len(pem))
    if not bio:
        raise MemoryError("BIO_new_mem_buf")
    try:
        # An empty pass phrase: an encrypted key fails instead of prompting on the terminal.
        handle = reader(bio, None, None, b"")
    finally:
        lib.BIO_free(bio)
        lib.ERR_clear_error()
    if handle and lib.EVP_PKEY_get_id(handle) != _NID_ED25519:
        lib.EVP_PKEY_free(handle)
        raise KeyFormatError("not an Ed25519 key")
    return handle


def _raw_public(lib, handle):
    out = ctypes.create_string_buffer(PUBLIC_KEY_BYTES)
    size = ctypes.c_size_t(PUBLIC_KEY_BYTES)
    if lib.EVP_PKEY_get_raw_public_key(handle, out, ctypes.byref(size)) != 1 or size.value != PUBLIC_KEY_BYTES:
        lib.ERR_clear_error()
        raise KeyFormatError("not an Ed25519 key")
    return out.raw


class PrivateKey:
    """An Ed25519 private key from PEM (as `openssl genpkey -algorithm ed25519` writes it)."""

    def __init__(self, pem):
        lib = _libcrypto()
        handle = _load(lib, bytes(pem), lib.PEM_read_bio_PrivateKey)
        if not handle:
            raise KeyFormatError("not an unencrypted Ed25519 private key in PEM")
        self._key = _Key(lib, handle)
        self.public = _raw_public(lib, handle)

    def __del__(self):
        key = getattr(self, "_key", None)
        if key is not None:
            key.__exit__()

    def sign(self, message):
        lib = self._key.lib
        ctx = _context(lib)
        try:
            out = ctypes.create_string_buffer(SIGNATURE_BYTES)
            size = ctypes.c_size_t(SIGNATURE_BYTES)
            if (lib.EVP_DigestSignInit(ctx, None, None, None, self._key.handle) != 1
                    or lib.EVP_DigestSign(ctx, out, ctypes.byref(size), bytes(message), len(message)) != 1):
                raise SigningError("Ed25519 signing failed")
        finally:
            lib.EVP_MD_CTX_free(ctx)
            lib.ERR_clear_error()
        return out.raw[:size.value]


def public_key_of(pem):
    """The raw public key of a PEM private or public Ed25519 key."""
    lib = _libcrypto()
    for reader in (lib.PEM_read_bio_PrivateKey, lib.PEM_read_bio_PUBKEY):
        handle = _load(lib, bytes(pem), reader)
        if handle:
            with _Key(lib, handle):
                return _raw_public(lib, handle)
    raise KeyFormatError("not an Ed25519 key in PEM")
