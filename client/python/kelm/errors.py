"""The DB-API exception classes and the texts of the server's status codes.

Every exception carries ``code``: the status the server answered (an SQLite
result code, 1020, 1060 or 1070), a negative code for a failure of the connection
itself (the same codes as the C++ client library), or None for a mistake
found before anything was sent. The classes follow PEP 249; which class a
status raises follows Python's own ``sqlite3`` module.
"""

STATUS_ACCESS_DENIED = 1020
STATUS_NO_DATABASE = 1060  # also answers FETCH of a query handle that is not open
# The connection to the server (or, on a cluster node, to its leader) ended
# while the request was in flight: it may have run and committed, or not.
STATUS_UNKNOWN_OUTCOME = 1070
UNKNOWN_OUTCOME_TEXT = "unknown outcome, the write may have committed"

# Failures on the client's side; the server never sends these codes.
ERROR_NOT_CONNECTED = -1  # no connection: it failed earlier or was closed
ERROR_CONNECT = -2        # host lookup or connect failed
ERROR_TIMEOUT = -3        # connect, send or receive took too long
ERROR_CLOSED = -4         # the server closed or reset the connection
ERROR_IO = -5             # another socket error
ERROR_PROTOCOL = -6       # a reply that is not well formed
ERROR_COMPRESSION = -7    # a compressed reply that is not valid gzip
ERROR_TRANSACTION_LOST = -10  # the connection was lost inside a transaction, which is gone with it


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    """Important warnings; this module raises none of its own."""


class Error(Exception):
    """The base class of every error this module raises.

    ``code`` is the status code (see the module's documentation) and
    ``message`` the text without the code.
    """

    def __init__(self, message, code=None, extended_code=None):
        self.message = message
        self.code = code
        # SQLite's extended result code, when the server sent one (the
        # protocol's extension); None otherwise.
        self.extended_code = extended_code
        super().__init__(message if code is None else "%s (%d)" % (message, code))


class InterfaceError(Error):
    """The client itself failed: a malformed reply, a misuse of the API."""


class DatabaseError(Error):
    """The database answered with an error."""


class DataError(DatabaseError):
    """A value could not be carried: too big, or not representable."""


class OperationalError(DatabaseError):
    """The operation failed for reasons outside the program's control: the
    connection, access rights, locks, the disk."""


class IntegrityError(DatabaseError):
    """A constraint of the database refused the change."""


class InternalError(DatabaseError):
    """The database reported an internal fault."""


class ProgrammingError(DatabaseError):
    """The statement or the use of the API is wrong: bad SQL, a wrong number
    of parameters, a closed cursor or connection, an unknown handle."""


class NotSupportedError(DatabaseError):
    """The operation is not offered by this server or client."""


# SQLite's own text for each primary result code, as sqlite3_errstr gives it.
_SQLITE_TEXTS = {
    0: "not an error",
    1: "SQL logic error",
    2: "unknown error",
    3: "access permission denied",
    4: "query aborted",
    5: "database is locked",
    6: "database table is locked",
    7: "out of memory",
    8: "attempt to write a readonly database",
    9: "interrupted",
    10: "disk I/O error",
    11: "database disk image is malformed",
    12: "unknown operation",
    13: "database or disk is full",
    14: "unable to open database file",
    15: "locking protocol",
    16: "unknown error",
    17: "database schema has changed",
    18: "string or blob too big",
    19: "constraint failed",
    20: "datatype mismatch",
    21: "bad parameter or other API misuse",
    22: "unknown error",
    23: "authorization denied",
    24: "unknown error",
    25: "column index out of range",
    26: "file is not a database",
    27: "notification message",
    28: "warning message",
    100: "another row available",
    101: "no more rows available",
}
_SQLITE_ABORT_ROLLBACK = 516

# The class each primary SQLite result code raises, as in Python's sqlite3.
_SQLITE_CLASSES = {
    1: OperationalError,    # ERROR: bad SQL, a missing table, ...
    2: InternalError,       # INTERNAL
    3: OperationalError,    # PERM
    4: OperationalError,    # ABORT
    5: OperationalError,    # BUSY
    6: OperationalError,    # LOCKED
    7: OperationalError,    # NOMEM
    8: OperationalError,    # READONLY
    9: OperationalError,    # INTERRUPT
    10: OperationalError,   # IOERR
    11: DatabaseError,      # CORRUPT
    12: InternalError,      # NOTFOUND
    13: OperationalError,   # FULL
    14: OperationalError,   # CANTOPEN
    15: OperationalError,   # PROTOCOL
    16: OperationalError,   # EMPTY
    17: OperationalError,   # SCHEMA
    18: DataError,          # TOOBIG
    19: IntegrityError,     # CONSTRAINT
    20: IntegrityError,     # MISMATCH
    21: InterfaceError,     # MISUSE
    23: OperationalError,   # AUTH
    25: InterfaceError,     # RANGE
    26: DatabaseError,      # NOTADB
}


def status_text(code):
    """The readable text of a status code the server sends: "access denied"
    (1020), "no such database handle" (1060), "unknown outcome, the write may
    have committed" (1070), "end of rows" (190), SQLite's
    text for SQLite result codes (extended codes read as their primary one)
    and "unknown error" for any other code."""
    if code == STATUS_ACCESS_DENIED:
        return "access denied"
    if code == STATUS_NO_DATABASE:
        return "no such database handle"
    if code == STATUS_UNKNOWN_OUTCOME:
        return UNKNOWN_OUTCOME_TEXT
    if code == 190:
        return "end of rows"
    if code == _SQLITE_ABORT_ROLLBACK:
        return "abort due to ROLLBACK"
    if code < 0:
        return "unknown error"
    return _SQLITE_TEXTS.get(code & 0xFF, "unknown error")


def error_for_status(code, message=None, extended_code=None):
    """The exception for a failing status the server answered; `message`,
    SQLite's own text when the server sent one, takes the place of the
    general text for the code."""
    if code in (STATUS_ACCESS_DENIED, STATUS_UNKNOWN_OUTCOME):
        cls = OperationalError
    elif code == STATUS_NO_DATABASE:
        cls = ProgrammingError
    else:
        cls = _SQLITE_CLASSES.get(code & 0xFF, DatabaseError)
    return cls(message or status_text(code), code, extended_code)
