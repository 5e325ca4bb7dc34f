"""kelm: a Python DB-API 2.0 (PEP 249) client for Kelm Server.

    import kelm

    conn = kelm.connect(host="127.0.0.1", port=12069, user="alice",
                        password="secret", database="shop.db")
    with conn:  # commits, or rolls back on an exception; stays open
        cur = conn.cursor()
        cur.execute("INSERT INTO items VALUES (?, ?)", (1, "O'Brien's"))
    cur.execute("SELECT id, name FROM items")
    for row in cur:
        print(row)
    conn.close()  # rolls back what is not committed

When the server offers the protocol's extension (every current one does),
parameters ("?" by position, ":name" from a mapping) are bound by the
server, values come back by their SQLite type (None for NULL, int, float,
str, bytes), ``cursor.description`` carries each column's declared type as
its type_code, ``rowcount`` and ``lastrowid`` come from the server, and
errors carry SQLite's own message (``message``) and extended result code
(``extended_code``). Against a server without it, or with
``extensions=False`` (or KELM_CLIENT_EXTENSIONS=off in the environment),
the client speaks the original protocol: parameters are written into the
SQL text as quoted literals, values come back as str and NULL reads as "".
Errors are the PEP 249 classes, also attributes of every connection, each
with ``code``: the server's status (an SQLite result code, 1020 for access
denied, 1060 for an unknown database handle) or a negative code for a
failure of the connection itself; 1070 (unknown outcome) for a request
whose connection was lost while it ran, and -10 once a lost connection took
a transaction with it (see connect()).

Built on the standard library alone. kelm.sqlalchemy is its SQLAlchemy
dialect (URL "kelm://user:password@host:port/database").
"""

import datetime
import time

from .connection import Connection, Cursor
from .errors import (
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
    status_text,
)

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks",
    "Binary", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "status_text",
]

__version__ = "0.11"

apilevel = "2.0"
threadsafety = 1  # threads may share the module, not connections
paramstyle = "qmark"

DEFAULT_PORT = 12069


def connect(host="127.0.0.1", port=DEFAULT_PORT, user="", password="", database="", *,
            compress=False, batch=1000, timeout=30.0, autocommit=False, extensions=None,
            tls=None, tls_ca=None, clear_password=True):
    """Connects to a kelmserver and opens `database` as `user`.

    host, port: where the server listens. host may list several servers
        that serve the same databases (the nodes of a cluster), each with
        its own port or `port`: "db1:12069,db2:12069"; see "Several
        servers" below. user, password, database: as the server's access
        table grants them; none may contain "|".
    compress: send request payloads gzip-compressed when that makes them
        smaller (replies are decompressed whenever the server compressed them).
    batch: rows asked for per FETCH while reading a result.
    timeout: seconds that connecting and each send or receive may take;
        None waits for ever.
    autocommit: False keeps changes in a transaction until commit(); True
        lets every statement commit on its own.
    extensions: True uses the server's extension when it offers it, False
        keeps to the original protocol; None (the default) is True unless
        the environment sets KELM_CLIENT_EXTENSIONS=off.
    tls: None or "off" (plain TCP: the password travels in the clear),
        "require" (TLS, any certificate accepted) or "verify-full" (TLS, the
        server's certificate chained to a trusted CA and naming `host`).
    tls_ca: the PEM file of the CAs to trust for "verify-full"; None: the
        system's.
    clear_password: when the server offers a SCRAM-SHA-256 login the
        password never crosses the network; False refuses to send it in the
        clear to a server that does not (NotSupportedError).

    Raises OperationalError for a failed connection (negative code) and for
    access denied (code 1020).

    Several servers: connecting tries them in order and keeps the first that
    opens the database (one that cannot be reached is passed over; a
    server's answer, such as access denied, is raised). Before each request
    the connection looks, without waiting, whether its server has ended the
    connection since the last reply (it died or restarted); outside a
    transaction it then connects to the next server in the list (round to
    the first, the lost one last) and opens the database again with the same
    arguments, and the request goes there unnoticed. Then:
      - a request whose connection ends before its reply comes raises
        OperationalError with code 1070 and the message "unknown outcome,
        the write may have committed": it may have run, or not. It is never
        sent again, not even a read; the next request connects again as
        above. Rows of a cursor read through a lost connection are gone
        (OperationalError, code -4).
      - inside a transaction (in_transaction: with autocommit false that is
        from the first write until commit or rollback) a lost connection
        takes the transaction with it: the database is not opened again, and
        every request, commit() and rollback() included, raises
        OperationalError with code -10 until close().
      - a server may itself answer 1070 (a cluster node whose leader changed
        while it ran the request), raised as any other failure.
    With one server the same holds: a lost connection is made again to it.
    """
    return Connection(host, port, user, password, database, compress, batch, timeout,
                      autocommit, extensions, tls, tls_ca, clear_password)


# Type constructors. Values of these types are written into SQL as ISO 8601
# texts, and bytes as blob literals.
Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*time.localtime(ticks)[:6])


class _TypeObject:
    """A PEP 249 type object. A description's type_code is the column's
    declared type (None where SQLite has none, and always through the
    original protocol); a type object equals the declared types whose
    SQLite affinity it stands for."""

    def __init__(self, name, matches):
        self.name = name
        self._matches = matches

    def __eq__(self, other):
        if isinstance(other, _TypeObject):
            return self is other
        return isinstance(other, str) and self._matches(other.upper())

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "kelm.%s" % self.name


def _is_string(declared):
    return "INT" not in declared and any(k in declared for k in ("CHAR", "CLOB", "TEXT"))


def _is_binary(declared):
    return "INT" not in declared and not _is_string(declared) and "BLOB" in declared


STRING = _TypeObject("STRING", _is_string)
BINARY = _TypeObject("BINARY", _is_binary)
NUMBER = _TypeObject("NUMBER", lambda d: d != "" and not _is_string(d) and not _is_binary(d))
DATETIME = _TypeObject("DATETIME", lambda d: "DATE" in d or "TIME" in d)
ROWID = _TypeObject("ROWID", lambda d: d == "ROWID")
