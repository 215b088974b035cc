"""The enrolment token as a hub checks it: HTTP Basic credentials.

A token NAME:SECRET is the user NAME with the password SECRET (split at its
first colon, as Basic itself splits them); a token without a colon is the
password of the user "connector". So a hub's operator writes the line of
each token with a static server's own means (an htpasswd file, made with
`openssl passwd -apr1`), and nothing but such a server has to check it.
"""

import base64
import hashlib

USER = "connector"
MAX_CHARS = 4096


def check(token):
    """The token when it is one: one word of printable characters, at
    most MAX_CHARS; ValueError (naming no part of it) otherwise."""
    if not token:
        raise ValueError("no token was given: give it after the hub, or on standard input with -")
    if len(token) > MAX_CHARS or not token.isprintable() or any(c.isspace() for c in token):
        raise ValueError("the token must be one word of printable characters")
    name, colon, secret = token.partition(":")
    if colon and not (name and secret):
        raise ValueError("a token NAME:SECRET needs both a name and a secret")
    return token


def credentials(token):
    """(user, password) of the token."""
    name, colon, secret = token.partition(":")
    return (name, secret) if colon else (USER, token)


def authorization(token):
    """The Authorization header's value that carries the token."""
    return basic(*credentials(token))


def basic(user, password):
    """The value of HTTP Basic credentials, for a hub or a proxy."""
    # UTF-8, as a server that announces charset="UTF-8" takes it; an htpasswd line compares the same bytes.
    return "Basic " + base64.b64encode(f"{user}:{password}".encode("utf-8")).decode("ascii")


def fingerprint(token):
    """What root's record keeps of a token: its SHA-256, which tells tokens apart."""
    return hashlib.sha256(token.encode("utf-8")).hexdigest()
