"""The client's side of a SCRAM-SHA-256 login (RFC 5802, RFC 7677).

The password never crosses the network: the client proves it knows it, and
the server proves in turn that it holds the password's verifier. Passwords
are used as their UTF-8 bytes, without SASLprep, as the server does.
"""

import base64
import hashlib
import hmac
import secrets

# The iterations a client accepts from a server: fewer make the proof cheap
# to guess from a recording, more let a server make the client spend seconds.
MIN_ITERATIONS = 4096
MAX_ITERATIONS = 1_000_000
MAX_MESSAGE_BYTES = 1024


class ScramError(Exception):
    """The server's messages do not make a valid exchange."""


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _escape_name(user):
    return user.replace("=", "=3D").replace(",", "=2C")


def _attributes(message, names):
    fields = message.split(",")
    if len(fields) < len(names):
        raise ScramError("the server's message has too few fields")
    values = []
    for field, name in zip(fields, names):
        if len(field) < 2 or field[0] != name or field[1] != "=":
            raise ScramError("the server's message lacks %s=" % name)
        values.append(field[2:])
    return values


class ClientExchange:
    """One exchange: start(user), then finish(server_first, password), then
    verify(server_final)."""

    def __init__(self, nonce=None):
        self._nonce = nonce if nonce is not None else _b64(secrets.token_bytes(18))
        self._first_bare = None
        self._server_signature = None

    def start(self, user):
        """The client's first message."""
        self._first_bare = "n=%s,r=%s" % (_escape_name(user), self._nonce)
        return "n,," + self._first_bare

    def finish(self, server_first, password):
        """The client's final message, proving `password`, for the server's
        first message."""
        if self._first_bare is None:
            raise ScramError("the exchange has not started")
        if len(server_first) > MAX_MESSAGE_BYTES:
            raise ScramError("the server's message is too long")
        nonce, salt_text, iterations_text = _attributes(server_first, "rsi")
        if len(nonce) <= len(self._nonce) or not nonce.startswith(self._nonce):
            raise ScramError("the server's nonce does not extend the client's")
        if not iterations_text.isdigit() or not MIN_ITERATIONS <= int(iterations_text) <= MAX_ITERATIONS:
            raise ScramError("the server asks for %s iterations" % iterations_text)
        try:
            salt = base64.b64decode(salt_text, validate=True)
        except ValueError as error:
            raise ScramError("the server's salt is not base64") from error
        if not salt:
            raise ScramError("the server's salt is empty")
        salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, int(iterations_text))
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        stored_key = hashlib.sha256(client_key).digest()
        without_proof = "c=%s,r=%s" % (_b64(b"n,,"), nonce)
        auth_message = ",".join((self._first_bare, server_first, without_proof)).encode("utf-8")
        signature = hmac.new(stored_key, auth_message, "sha256").digest()
        proof = bytes(a ^ b for a, b in zip(client_key, signature))
        server_key = hmac.new(salted, b"Server Key", "sha256").digest()
        self._server_signature = "v=" + _b64(hmac.new(server_key, auth_message, "sha256").digest())
        return without_proof + ",p=" + _b64(proof)

    def verify(self, server_final):
        """Whether the server's final message carries the signature only the
        holder of the verifier can make."""
        return self._server_signature is not None and hmac.compare_digest(server_final, self._server_signature)
