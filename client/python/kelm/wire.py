"""The wire format and one TCP connection to a kelmserver.

Every request and every reply is a 44-byte header of eleven little-endian
32-bit fields followed by PAYLOADLEN payload bytes, gzip-compressed when
COMPRESSED is 1. The server answers each request with exactly one reply, in
order. This module is the only one that knows the header's layout.

A Channel is used by one thread at a time. Requests may be sent ahead of
reading the replies of those before (a cursor keeps its next FETCH on its
way while it splits a batch); every reply is read in request order, and
call() first reads the replies still owed, handing each to the taker its
request named. After a failure of the connection itself (time-out, reset, a
reply whose framing is broken) the channel has closed its socket: a late
reply could otherwise be taken for the answer to a later request.
"""

import collections
import contextlib
import datetime
import select
import socket
import ssl
import struct
import zlib

from . import errors

CMD_FETCH = 1
CMD_FINALIZE = 2
CMD_ENDSESSION = 110
CMD_USE = 120
CMD_CLOSE = 130
CMD_EXEC = 150
CMD_SELECT = 160
CMD_VALIDATEUSER = 170
CMD_DISCONNECT = 180

# The extension's commands (docs/protocol.md): discovery, EXEC of one
# statement with parameters, the one-trip QUERY with typed rows, CANCEL, and
# EXEC of one statement over many parameter rows.
CMD_EXTENSIONS = 200
CMD_EXEC_ONE = 210
CMD_QUERY = 220
CMD_CANCEL = 230
CMD_EXEC_MANY = 240
CMD_SCRAM = 250
USE_PROVED = 1  # USE's RESERVED2: the grant was proved by SCRAM on this connection
EXTENSIONS_NEEDED = ("typed-values", "error-texts", "parameters", "one-trip-query")
# Named by EXTENSIONS when the server offers them, each on its own.
EXTENSION_EXEC_MANY = "execute-many"
EXTENSION_SCRAM = "scram-sha-256"
EXTENSION_TRANSACTION_STATE = "transaction-state"

# The transaction state that replies of EXEC (210), QUERY (220) and EXEC_MANY
# (240) carry in RESERVED1 when the server lists "transaction-state".
TRANSACTION_NONE = 0     # autocommit: no transaction is open
TRANSACTION_OPEN = 1
TRANSACTION_FAILED = 2   # open, and only a ROLLBACK can end it

STATUS_OK = 0
STATUS_END_OF_ROWS = 190

FIELD_SEPARATOR = b"|"
COLUMN_TERMINATOR = b"\xff"

# COMMAND, STATUS, DBHANDLE, ROWCOUNT, RESERVED1, COMPRESSED, PAYLOADLEN,
# RESERVED2, RESERVED3, QUERYHANDLE, OPENFLAG.
_HEADER = struct.Struct("<iiIiIiiIIIi")
HEADER_SIZE = _HEADER.size

# The largest payload the server takes or produces, before or after
# decompression; a reply announcing more is a broken peer and ends the
# connection before it is read.
MAX_PAYLOAD = 256 * 1024 * 1024
MAX_REPLY_PAYLOAD = MAX_PAYLOAD

# The most bytes asked of the socket at once while reading a reply.
_RECEIVE_CHUNK = 1 << 20

# Compression level of request payloads: gzip's usual balance of size and time.
_COMPRESS_LEVEL = 6


def encode_header(command=0, status=0, dbhandle=0, rowcount=0, compressed=0,
                  payloadlen=0, queryhandle=0, openflag=0, reserved2=0):
    """The 44 header bytes for the given fields; RESERVED1 and RESERVED3 are 0."""
    return _HEADER.pack(command, status, dbhandle, rowcount, 0, compressed,
                        payloadlen, reserved2, 0, queryhandle, openflag)


def decode_header(data):
    """The eleven fields of a 44-byte header, in wire order."""
    return _HEADER.unpack(data)


# The typed forms of the extension: every number little-endian.
TYPE_NULL, TYPE_INTEGER, TYPE_REAL, TYPE_TEXT, TYPE_BLOB = 0, 1, 2, 3, 4
_U32 = struct.Struct("<I")
_I64 = struct.Struct("<q")
_F64 = struct.Struct("<d")


def counted(data):
    """`data` with its length in front, as the typed forms write bytes."""
    return _U32.pack(len(data)) + data


# One positional parameter's prefix (an empty name) with its type and value.
_POSITIONAL_INTEGER = struct.Struct("<IBq").pack
_POSITIONAL_REAL = struct.Struct("<IBd").pack
_POSITIONAL_COUNTED = struct.Struct("<IBI").pack
_POSITIONAL_NULL = b"\0\0\0\0\0"
_ENCODING = "utf-8"
_ERRORS = "surrogateescape"


def _typed(value):
    """(type, bytes after the type byte) of one parameter value, by its
    Python type: bool as 0 and 1 (as SQLite stores them), datetimes as ISO
    8601 texts."""
    if value is None:
        return TYPE_NULL, b""
    if isinstance(value, int):
        return TYPE_INTEGER, _I64.pack(value)
    if isinstance(value, float):
        return TYPE_REAL, _F64.pack(value)
    if isinstance(value, str):
        data = value.encode(_ENCODING, _ERRORS)
        return TYPE_TEXT, _U32.pack(len(data)) + data
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        return TYPE_BLOB, _U32.pack(len(data)) + data
    if isinstance(value, datetime.datetime):
        return _typed(value.isoformat(" "))
    if isinstance(value, (datetime.date, datetime.time)):
        return _typed(value.isoformat())
    raise errors.ProgrammingError("a parameter of type %s cannot be bound" % type(value).__name__)


def _named_parameters(params):
    parts = [_U32.pack(len(params))]
    for key in params.keys():
        name = (key if key[:1] in (":", "@", "$", "?") else ":" + key).encode(_ENCODING, _ERRORS)
        kind, data = _typed(params[key])
        parts += (counted(name), bytes((kind,)), data)
    return b"".join(parts)


def encode_parameters(params):
    """The parameter section of a request: a sequence binds by position, a
    mapping by name (":name" unless the key brings its own prefix), None
    binds nothing. Raises ProgrammingError for a value of no SQLite type and
    DataError for one that the wire cannot carry."""
    if params is None:
        return b"\0\0\0\0"
    if isinstance(params, (str, bytes, bytearray)):
        raise errors.ProgrammingError("parameters must be a sequence or a mapping")
    try:
        if hasattr(params, "keys"):
            return _named_parameters(params)
        if not hasattr(params, "__len__"):
            params = list(params)
        parts = [_U32.pack(len(params))]
        append = parts.append
        # The common types in line, the rest through _typed.
        for value in params:
            kind = type(value)
            if kind is int:
                append(_POSITIONAL_INTEGER(0, TYPE_INTEGER, value))
            elif kind is str:
                data = value.encode(_ENCODING, _ERRORS)
                append(_POSITIONAL_COUNTED(0, TYPE_TEXT, len(data)))
                append(data)
            elif kind is float:
                append(_POSITIONAL_REAL(0, TYPE_REAL, value))
            elif value is None:
                append(_POSITIONAL_NULL)
            elif kind is bytes:
                append(_POSITIONAL_COUNTED(0, TYPE_BLOB, len(value)))
                append(value)
            else:
                kind, data = _typed(value)
                append(b"\0\0\0\0" + bytes((kind,)))
                append(data)
        return b"".join(parts)
    except struct.error:
        raise errors.DataError("an integer parameter does not fit in 64 bits") from None
    except UnicodeEncodeError as e:
        raise errors.DataError("a text parameter cannot be encoded as UTF-8: %s" % e.reason) from None
    except TypeError:
        raise errors.ProgrammingError("parameters must be a sequence or a mapping") from None


def encode_request(sql, params):
    """The payload of EXEC and QUERY: the statement (bytes), then its
    parameters as encode_parameters() writes them."""
    return counted(sql) + encode_parameters(params)


def encode_bulk(sql, sections):
    """The payload of EXEC_MANY: the statement, then the parameter
    sections of its rows, each as encode_parameters() made it."""
    return b"".join((counted(sql), _U32.pack(len(sections)), *sections))


class Decoder:
    """Reads the typed forms from a payload, front to back; raises
    InterfaceError for bytes that are not well formed."""

    __slots__ = ("data", "at")

    def __init__(self, data, at=0):
        self.data = data
        self.at = at

    def _fail(self):
        raise errors.InterfaceError("a typed reply is malformed", errors.ERROR_PROTOCOL)

    def u32(self):
        if self.at + 4 > len(self.data):
            self._fail()
        value = _U32.unpack_from(self.data, self.at)[0]
        self.at += 4
        return value

    def counted(self):
        length = self.u32()
        if self.at + length > len(self.data):
            self._fail()
        value = self.data[self.at:self.at + length]
        self.at += length
        return value

    def value(self):
        """(type, value): int, float, bytes (TEXT and BLOB) or None."""
        if self.at >= len(self.data):
            self._fail()
        kind = self.data[self.at]
        self.at += 1
        if kind == TYPE_NULL:
            return kind, None
        if kind in (TYPE_INTEGER, TYPE_REAL):
            if self.at + 8 > len(self.data):
                self._fail()
            value = (_I64 if kind == TYPE_INTEGER else _F64).unpack_from(self.data, self.at)[0]
            self.at += 8
            return kind, value
        if kind in (TYPE_TEXT, TYPE_BLOB):
            return kind, self.counted()
        self._fail()

    @property
    def at_end(self):
        return self.at >= len(self.data)


def decode_failure(payload):
    """(extended code, message) of a failed reply of the extension, or
    (None, None) when it carries none."""
    if not payload:
        return None, None
    try:
        decoder = Decoder(payload)
        code = decoder.u32()
        message = decoder.counted().decode("utf-8", "replace")
    except errors.Error:
        return None, None
    return code, message


def decode_extensions(payload):
    """(version, names) of an EXTENSIONS reply; (0, ()) for an empty one."""
    if not payload:
        return 0, ()
    decoder = Decoder(payload)
    version = decoder.u32()
    names = tuple(decoder.counted().decode("utf-8", "replace") for _ in range(decoder.u32()))
    return version, names


def gzip_compress(data):
    """One gzip member holding `data`, with no file name and time 0."""
    compressor = zlib.compressobj(_COMPRESS_LEVEL, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def gzip_decompress(data, limit):
    """The contents of one gzip member. Raises InterfaceError when `data` is
    not exactly one valid member or holds more than `limit` bytes."""
    decompressor = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        plain = decompressor.decompress(data, limit + 1)
    except zlib.error as e:
        raise errors.InterfaceError("compressed reply is not valid gzip: %s" % e,
                                    errors.ERROR_COMPRESSION) from None
    if len(plain) > limit:
        raise errors.InterfaceError("compressed reply holds more than %d bytes" % limit,
                                    errors.ERROR_COMPRESSION)
    if not decompressor.eof or decompressor.unused_data:
        raise errors.InterfaceError("compressed reply is not one whole gzip member",
                                    errors.ERROR_COMPRESSION)
    return plain


class Reply:
    """One reply: its status, the two handles it concerns, its RESERVED1
    field (the transaction state, where the command carries one) and its
    payload, still gzip-compressed while ``compressed`` is true (see
    Channel.inflate)."""

    __slots__ = ("status", "dbhandle", "queryhandle", "payload", "compressed", "reserved1")

    def __init__(self, status, dbhandle, queryhandle, payload, compressed=False, reserved1=0):
        self.status = status
        self.dbhandle = dbhandle
        self.queryhandle = queryhandle
        self.payload = payload
        self.compressed = compressed
        self.reserved1 = reserved1


def _start_tls(sock, host, mode, ca_file, peer):
    """`sock` inside TLS 1.2 or 1.3, as `mode` asks ("require" or
    "verify-full"); closes it and raises OperationalError when that fails."""
    if mode not in ("require", "verify-full"):
        sock.close()
        raise errors.ProgrammingError("tls must be 'off', 'require' or 'verify-full', not %r" % (mode,))
    try:
        context = ssl.create_default_context(cafile=ca_file)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if mode == "require":
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        return context.wrap_socket(sock, server_hostname=host)
    except (ssl.SSLError, ssl.CertificateError, OSError) as e:
        sock.close()
        raise errors.OperationalError("TLS with %s failed: %s" % (peer, _reason(e)),
                                      errors.ERROR_CONNECT) from None


class Channel:
    """One TCP connection to a server; call() sends a request and reads its
    reply."""

    def __init__(self, host, port, timeout, compress, tls=None, tls_ca=None):
        """Connects to `host` (a name or a dotted IPv4 address) on `port`.
        `timeout` bounds the connect and every later send or receive (None
        waits for ever). With `compress` true every request payload is sent
        gzip-compressed when that makes it smaller. `tls`: None or "off"
        for plain TCP, "require" for TLS accepting any certificate,
        "verify-full" for TLS with the certificate chained to `tls_ca` (a
        PEM file; the system's CAs when None) and naming `host`. Raises
        OperationalError when the connection cannot be made."""
        self.peer = "%s:%d" % (host, port)
        self.compress = compress
        self._timeout = timeout
        self._sock = None
        self._broken = None
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise errors.OperationalError("cannot connect to %s: timed out" % self.peer,
                                          errors.ERROR_TIMEOUT) from None
        except OSError as e:
            raise errors.OperationalError("cannot connect to %s: %s" % (self.peer, _reason(e)),
                                          errors.ERROR_CONNECT) from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls not in (None, "off"):
            sock = _start_tls(sock, host, tls, tls_ca, self.peer)
        self._sock = sock
        # One entry per request sent whose reply is not read yet, oldest
        # first: the callable that takes that reply when call() reads it on
        # the way to its own, or None.
        self._owed = collections.deque()

    @property
    def connected(self):
        return self._sock is not None

    def idle(self):
        """Whether the connection still stands, looked at without waiting,
        before a request: False, with the socket closed, when the server has
        ended it (or sent what nobody asked for) since its last reply. True
        while a reply is owed, which tells for itself."""
        if self._sock is None:
            return False
        if self._owed:
            return True
        sock = self._sock
        tls = isinstance(sock, ssl.SSLSocket)
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        if not poller.poll(0) and not (tls and sock.pending()):
            return True
        try:
            if tls:
                # Records the server sends unasked (session tickets) are
                # taken in and leave nothing to read; the end or data does.
                sock.setblocking(False)
                try:
                    sock.recv(1)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    return True
                finally:
                    sock.settimeout(self._timeout)
            else:
                sock.recv(1, socket.MSG_PEEK)
        except OSError:
            pass
        self.close()
        self._broken = "the server closed the connection"
        return False

    def close(self):
        """Closes the socket without telling the server. Idempotent."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None
            self._owed.clear()
            if self._broken is None:
                self._broken = "the connection was closed"

    def call(self, command, payload=b"", dbhandle=0, queryhandle=0, rowcount=0, openflag=0, reserved2=0):
        """Sends one request and returns its Reply, decompressed. The replies
        still owed to requests sent ahead are read first and handed to their
        takers. Raises OperationalError when the connection fails and
        InterfaceError when a reply is not well formed; the connection is
        closed in both cases, except for a compressed payload that is not
        valid gzip, whose framing was sound."""
        self.settle()
        self.send(command, payload, dbhandle, queryhandle, rowcount, openflag, reserved2=reserved2)
        return self.receive()

    def send(self, command, payload=b"", dbhandle=0, queryhandle=0, rowcount=0, openflag=0,
             taker=None, reserved2=0):
        """Sends one request without waiting for its reply. That reply is
        read by a later receive(), or by settle(), which hands it to `taker`
        (a callable taking the Reply, not yet decompressed), if any."""
        if self._sock is None:
            raise errors.OperationalError("not connected to %s: %s" % (self.peer, self._broken),
                                          errors.ERROR_NOT_CONNECTED)
        if len(payload) > MAX_PAYLOAD:
            raise errors.DataError("request of %d bytes exceeds the limit of %d bytes"
                                   % (len(payload), MAX_PAYLOAD))
        compressed = 0
        if self.compress and payload:
            packed = gzip_compress(payload)
            if len(packed) < len(payload):
                payload, compressed = packed, 1
        header = encode_header(command=command, dbhandle=dbhandle, rowcount=rowcount,
                               compressed=compressed, payloadlen=len(payload),
                               queryhandle=queryhandle, openflag=openflag, reserved2=reserved2)
        with self._transport():
            self._sock.sendall(header + payload)
        self._owed.append(taker)

    def receive(self, on_header=None, inflate=True):
        """Reads the reply to the oldest request whose reply is owed.
        `on_header`, if given, is called with the reply's status once its
        header is read, before its payload is: it may send the next request.
        With `inflate` false a compressed payload is kept as it came."""
        if self._sock is None:
            raise errors.OperationalError("not connected to %s: %s" % (self.peer, self._broken),
                                          errors.ERROR_NOT_CONNECTED)
        if not self._owed:
            raise errors.InterfaceError("%s: no request waits for a reply" % self.peer,
                                        errors.ERROR_PROTOCOL)
        self._owed.popleft()
        with self._transport():
            fields = decode_header(self._receive(HEADER_SIZE, start=True))
            status, dbhandle, reserved1, queryhandle = fields[1], fields[2], fields[4], fields[9]
            compressed, length = fields[5], fields[6]
            if length > MAX_REPLY_PAYLOAD:
                self._fail("reply announces %d payload bytes, more than the limit of %d"
                           % (length, MAX_REPLY_PAYLOAD))
            if on_header is not None:
                on_header(status)
            body = self._receive(length) if length > 0 else b""
        reply = Reply(status, dbhandle, queryhandle, body, compressed == 1 and bool(body), reserved1)
        return self.inflate(reply) if inflate else reply

    def settle(self):
        """Reads every reply still owed, in order, handing each to its
        request's taker."""
        while self._owed and self._sock is not None:
            taker = self._owed[0]
            reply = self.receive(inflate=False)
            if taker is not None:
                taker(reply)

    @staticmethod
    def inflate(reply):
        """Decompresses the reply's payload if it still is compressed;
        returns the reply. Raises InterfaceError for a payload that is not
        one valid gzip member of at most MAX_PAYLOAD bytes."""
        if reply.compressed:
            reply.payload = gzip_decompress(reply.payload, MAX_PAYLOAD)
            reply.compressed = False
        return reply

    @contextlib.contextmanager
    def _transport(self):
        """Turns the socket's failures into the client's errors, closing the
        connection."""
        try:
            yield
        except socket.timeout:
            self.close()
            self._broken = "timed out waiting for the server"
            raise errors.OperationalError("%s: timed out waiting for the server" % self.peer,
                                          errors.ERROR_TIMEOUT) from None
        except (ConnectionResetError, BrokenPipeError, ConnectionAbortedError):
            self._lost()
        except OSError as e:
            self.close()
            self._broken = _reason(e)
            raise errors.OperationalError("%s: %s" % (self.peer, self._broken),
                                          errors.ERROR_IO) from None

    def _receive(self, count, start=False):
        """Exactly `count` bytes from the socket. Memory grows as the bytes
        arrive, so a header that overstates its length costs nothing until
        the bytes are really there."""
        chunks = []
        left = count
        while left > 0:
            chunk = self._sock.recv(min(left, _RECEIVE_CHUNK))
            if not chunk:
                if start and left == count:
                    self._lost()
                self._fail("the server closed the connection in the middle of a reply")
            chunks.append(chunk)
            left -= len(chunk)
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)

    def _lost(self):
        self.close()
        self._broken = "the server closed the connection"
        raise errors.OperationalError("%s: the server closed the connection" % self.peer,
                                      errors.ERROR_CLOSED)

    def _fail(self, why):
        self.close()
        self._broken = why
        raise errors.InterfaceError("%s: %s" % (self.peer, why), errors.ERROR_PROTOCOL)


def _reason(error):
    return error.strerror or str(error)
