"""Connections and cursors: the PEP 249 objects over one Channel.

Through the server's extension (when it lists it), a statement that may
return rows runs as one QUERY, which brings the column header and the first
batch of rows at once (FETCH and FINALIZE follow only when more rows
remain): one whose first keyword is SELECT, WITH, VALUES, PRAGMA or EXPLAIN,
and an INSERT, UPDATE, DELETE or REPLACE with RETURNING. Any other
statement runs as one EXEC with its parameters bound by the server. Values
arrive typed: None, int, float, str (decoded as below) and bytes.
executemany sends its rows together through EXEC_MANY when the server
offers it.

Through the original protocol, a query (also a PRAGMA or EXPLAIN that reads)
runs as SELECT, then FETCH in batches as rows are asked for, then FINALIZE;
any other statement runs through EXEC, and a write with RETURNING is
refused (NotSupportedError), since SELECT runs nothing that writes. While
rows remain, a cursor keeps its next FETCH on its way as soon as a reply's
header says so, so the server gathers the next batch while this one is
split into rows; a request of anyone else on the connection first reads
that reply and keeps it for the cursor, so nothing is lost and every reply
meets its own request. Values arrive as text: str decoded from UTF-8 with
"surrogateescape" (so undecodable bytes survive as
``value.encode("utf-8", "surrogateescape")``), and NULL arrives as "" like
the empty text, since the server sends them alike.

Transactions: the server runs every statement in autocommit unless the SQL
itself begins a transaction. With ``autocommit`` false (the default, as
PEP 249 asks) the connection sends BEGIN before an INSERT, UPDATE, DELETE or
REPLACE when it has no transaction open, as Python's sqlite3 module does;
commit() and rollback() end the open transaction, and close() rolls it
back. With ``autocommit`` true nothing is added: every statement commits
when it has run. In both modes a transaction that the program opens with
its own statements is followed too (see Connection.in_transaction). A
connection that is dropped without close() is rolled back and closed when
it is collected or at exit, since the server would otherwise keep its
database (and locks) open, and commit what is open when it closes it.

Threads: a connection and its cursors are used by one thread at a time
(threadsafety 1); separate connections may be used from separate threads.
"""

import contextlib
import os
import struct
import weakref

from . import errors
from . import scram
from . import sqltext
from . import wire

_QUERY_KEYWORDS = frozenset(("SELECT", "WITH", "VALUES"))
# Statements that return rows whatever they write, besides queries.
_ROW_KEYWORDS = _QUERY_KEYWORDS | {"PRAGMA", "EXPLAIN"}
_WRITE_KEYWORDS = frozenset(("INSERT", "UPDATE", "DELETE", "REPLACE"))

# The failures of a connection itself: it was lost, or could not be made.
_CONNECTION_FAILURES = frozenset((errors.ERROR_CONNECT, errors.ERROR_TIMEOUT, errors.ERROR_CLOSED,
                                  errors.ERROR_IO))
# Of those, the ones that can end a request in flight, leaving its outcome unknown.
_LOST_IN_FLIGHT = frozenset((errors.ERROR_TIMEOUT, errors.ERROR_CLOSED, errors.ERROR_IO))

# The commands whose replies carry the transaction state.
_STATE_COMMANDS = frozenset((wire.CMD_EXEC_ONE, wire.CMD_QUERY, wire.CMD_EXEC_MANY))

_SQLITE_ERROR = 1

_CHANGES = struct.Struct("<qq")
_CHANGES_QUERY = wire.encode_request(b"SELECT changes(), last_insert_rowid()", None)

# The most SQL text that executemany puts into one EXEC request, and the
# most parameter bytes into one EXEC_MANY request.
_EXECMANY_PAYLOAD = 1 << 20
_BULK_PAYLOAD = 4 << 20

# The savepoint under which executemany runs its requests when they are
# more than one, so that a failing row undoes every row.
_SAVEPOINT = b"kelm_executemany"

_ENCODING = "utf-8"
_ERRORS = "surrogateescape"
# The column terminator 0xFF as it decodes with surrogateescape: it is never
# part of valid UTF-8, so one decode of a whole reply followed by a split at
# this character gives the same values as splitting the bytes first.
_TERMINATOR_CHAR = wire.COLUMN_TERMINATOR.decode(_ENCODING, _ERRORS)


def _encode(text, what):
    try:
        return text.encode(_ENCODING, _ERRORS)
    except UnicodeEncodeError as e:
        raise errors.DataError("%s cannot be encoded as UTF-8: %s" % (what, e.reason)) from None


def _check_field(value, name):
    if not isinstance(value, str):
        raise errors.ProgrammingError("%s must be a str" % name)
    data = _encode(value, name)
    if wire.FIELD_SEPARATOR in data:
        raise errors.ProgrammingError("%s cannot contain '|'" % name)
    return data


def _servers(host, port):
    """[(host, port), ...] of `host`: one server, or a comma list of them,
    each "host" (on `port`) or "host:port"."""
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise errors.ProgrammingError("port must be a number from 1 to 65535")
    if not isinstance(host, str):
        raise errors.ProgrammingError("host must be a str")
    servers = []
    for item in host.split(","):
        item = item.strip()
        name, colon, digits = item.rpartition(":")
        if not colon:
            name, number = item, port
        elif digits.isdigit() and digits.isascii() and 0 < int(digits) < 65536:
            name, number = name.strip(), int(digits)
        else:
            raise errors.ProgrammingError("the port of %r must be a number from 1 to 65535" % item)
        if not name:
            raise errors.ProgrammingError("host %r names a server without a host" % host)
        servers.append((name, number))
    return servers


def _parse_column_header(payload):
    """The column names of a SELECT reply's payload: a 32-bit little-endian
    count, then as many names each ended by 0xFF, and nothing after."""
    if len(payload) < 4:
        raise errors.InterfaceError("column header of %d bytes is too short" % len(payload),
                                    errors.ERROR_PROTOCOL)
    count = int.from_bytes(payload[:4], "little", signed=True)
    names = payload[4:].split(wire.COLUMN_TERMINATOR)
    if count < 0 or names[-1] != b"" or len(names) - 1 != count:
        raise errors.InterfaceError("column header does not hold %d terminated names" % count,
                                    errors.ERROR_PROTOCOL)
    return [name.decode(_ENCODING, _ERRORS) for name in names[:-1]]


def _parse_typed_header(decoder):
    """The columns of a QUERY reply: (name, declared type or None) each."""
    columns = []
    for _ in range(decoder.u32()):
        name = decoder.counted().decode(_ENCODING, _ERRORS)
        declared = decoder.counted().decode(_ENCODING, _ERRORS)
        columns.append((name, declared or None))
    return columns


def _typed_rows(decoder, width):
    """The rows that follow in a typed payload: TEXT as str, BLOB as bytes."""
    rows = []
    text = wire.TYPE_TEXT
    while not decoder.at_end:
        row = []
        for _ in range(width):
            kind, value = decoder.value()
            if kind == text:
                value = value.decode(_ENCODING, _ERRORS)
            row.append(value)
        rows.append(tuple(row))
    return rows


def _changes(reply):
    """(changes, last insert rowid) of an EXEC or EXEC_MANY reply."""
    if len(reply.payload) != 16:
        raise errors.InterfaceError("EXEC's reply carries no changes and rowid",
                                    errors.ERROR_PROTOCOL)
    return _CHANGES.unpack(reply.payload)


def _abandon(channel, db):
    """Ends a connection that was dropped without close(): rolls back what it
    left uncommitted (the server would commit it when it closes the
    database) and closes the database. Runs from the garbage collector or at
    exit, so it raises nothing; a ROLLBACK with no transaction open fails
    harmlessly."""
    try:
        if channel.connected:
            channel.call(wire.CMD_EXEC, b"ROLLBACK", dbhandle=db)
            channel.call(wire.CMD_DISCONNECT, dbhandle=db)
    except errors.Error:
        pass
    finally:
        channel.close()


@contextlib.contextmanager
def _in_flight():
    """Around a request that was sent, or was being sent: when its
    connection fails before the reply came, nobody knows whether it ran."""
    try:
        yield
    except errors.OperationalError as e:
        if e.code in _LOST_IN_FLIGHT:
            raise errors.OperationalError(errors.UNKNOWN_OUTCOME_TEXT, errors.STATUS_UNKNOWN_OUTCOME) from e
        raise


class Connection:
    """An open database on a server. Made by kelm.connect()."""

    # The PEP 249 exceptions, also reachable from the connection.
    Warning = errors.Warning
    Error = errors.Error
    InterfaceError = errors.InterfaceError
    DatabaseError = errors.DatabaseError
    DataError = errors.DataError
    OperationalError = errors.OperationalError
    IntegrityError = errors.IntegrityError
    InternalError = errors.InternalError
    ProgrammingError = errors.ProgrammingError
    NotSupportedError = errors.NotSupportedError

    def __init__(self, host, port, user, password, database, compress, batch, timeout,
                 autocommit, extensions=None, tls=None, tls_ca=None, clear_password=True):
        for value, name in ((user, "user"), (password, "password"), (database, "database")):
            _check_field(value, name)
        if isinstance(batch, bool) or not isinstance(batch, int) or not 1 <= batch <= 0x7FFFFFFF:
            raise errors.ProgrammingError("batch must be a whole number of rows from 1 up")
        self._servers = _servers(host, port)
        if timeout is not None and not (isinstance(timeout, (int, float)) and timeout > 0):
            raise errors.ProgrammingError("timeout must be a number of seconds above 0, or None")
        self.batch = batch
        self._autocommit = bool(autocommit)
        # Whether a transaction is open: from the server's replies when it
        # reports the state, else as far as this connection can follow it.
        self._in_transaction = False
        self._cursors = weakref.WeakSet()
        self._closed = False
        if extensions is None:
            extensions = os.environ.get("KELM_CLIENT_EXTENSIONS", "") not in ("off", "0")
        # What every opening of the database uses, on whichever server.
        self._login = (user, password, database, compress, timeout, bool(extensions), tls, tls_ca,
                       clear_password)
        self._at = 0               # the server in use, in self._servers
        self._opened = 0           # counts the openings: a cursor's query belongs to one
        self._lost = False         # the connection was lost inside a transaction
        self._channel = None
        self._finalizer = None
        self._open_any(0)

    def _open_any(self, first):
        """Opens the database on the first of the servers, from
        self._servers[first] on (round to the start), that does. One that
        cannot be reached is passed over; a server's answer (access denied,
        say) is raised."""
        failures = []
        count = len(self._servers)
        for i in range(count):
            at = (first + i) % count
            try:
                self._open_on(at)
                return
            except errors.OperationalError as e:
                if e.code not in _CONNECTION_FAILURES:
                    raise
                failures.append(e)
        if count == 1:
            raise failures[0]
        raise errors.OperationalError(
            "no server could be reached: " + "; ".join(
                "%s:%d: %s" % (host, port, e.message) for (host, port), e in zip(
                    self._servers[first:] + self._servers[:first], failures)),
            failures[-1].code)

    def _open_on(self, at):
        """Connects to self._servers[at], asks what it offers and opens the
        database there."""
        user, password, database, compress, timeout, extensions, tls, tls_ca, clear_password = self._login
        host, port = self._servers[at]
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        if self._channel is not None:
            self._channel.close()
        self._db = 0
        self._typed = False
        self._bulk = False         # the server offers EXEC_MANY
        self._state_known = False  # its replies carry the transaction state
        self._channel = wire.Channel(host, port, timeout, compress, tls, tls_ca)
        try:
            names = ()
            if extensions:
                # A server without the extension answers with nothing.
                version, names = wire.decode_extensions(
                    self._channel.call(wire.CMD_EXTENSIONS).payload)
                self._typed = version >= 1 and all(n in names for n in wire.EXTENSIONS_NEEDED)
                self._bulk = self._typed and wire.EXTENSION_EXEC_MANY in names
                self._state_known = self._typed and wire.EXTENSION_TRANSACTION_STATE in names
            if wire.EXTENSION_SCRAM in names:
                # The password proves itself without crossing the network.
                self._prove_by_scram(user, password, database)
                reply = self._channel.call(wire.CMD_USE, wire.FIELD_SEPARATOR.join(
                    (_check_field(user, "user"), b"", _check_field(database, "database"))),
                    reserved2=wire.USE_PROVED)
            elif not clear_password:
                raise errors.NotSupportedError(
                    "the server offers no SCRAM login, and clear_password=False forbids sending the password")
            else:
                reply = self._channel.call(wire.CMD_USE, wire.FIELD_SEPARATOR.join((
                    _check_field(user, "user"),
                    _check_field(password, "password"),
                    _check_field(database, "database"))))
            if reply.status != wire.STATUS_OK:
                raise errors.error_for_status(reply.status)
            if reply.dbhandle == 0:
                raise errors.InterfaceError("the server opened the database but sent no handle",
                                            errors.ERROR_PROTOCOL)
        except BaseException:
            self._channel.close()
            raise
        self._db = reply.dbhandle
        self._at = at
        self._opened += 1
        self._in_transaction = False
        # A connection dropped without close() would leave its database,
        # and any transaction in it, open on the server.
        self._finalizer = weakref.finalize(self, _abandon, self._channel, self._db)

    def _prove_by_scram(self, user, password, database):
        """A SCRAM-SHA-256 exchange that proves the grant of `database` to
        `user`; raises OperationalError when the server refuses it, or when
        it cannot prove that it holds the grant's verifier."""
        exchange = scram.ClientExchange()
        first = wire.counted(database.encode("utf-8")) + wire.counted(exchange.start(user).encode("utf-8"))
        reply = self._channel.call(wire.CMD_SCRAM, first, rowcount=1)
        if reply.status != wire.STATUS_OK:
            raise errors.error_for_status(reply.status)
        try:
            server_first = wire.Decoder(reply.payload).counted().decode("utf-8")
            final = exchange.finish(server_first, password)
        except (scram.ScramError, errors.InterfaceError, UnicodeDecodeError) as e:
            raise errors.OperationalError("SCRAM login refused: %s" % e, errors.ERROR_PROTOCOL) from None
        reply = self._channel.call(wire.CMD_SCRAM, wire.counted(final.encode("utf-8")), rowcount=2)
        if reply.status != wire.STATUS_OK:
            raise errors.error_for_status(reply.status)
        if not exchange.verify(wire.Decoder(reply.payload).counted().decode("utf-8", "replace")):
            raise errors.OperationalError("the server did not prove that it holds the password's verifier",
                                          errors.ERROR_PROTOCOL)

    # --- PEP 249

    def close(self):
        """Releases the open result sets, rolls back the open transaction
        (uncommitted changes are lost, as PEP 249 asks), closes the database
        on the server and the connection. A second close does nothing.
        Errors of the server's answers are raised after the connection is
        closed."""
        if self._closed:
            return
        self._closed = True
        if self._finalizer is not None:
            self._finalizer.detach()
        error = None
        try:
            # A connection lost since the last reply is not made again to
            # close: nothing of it is left to close.
            if not self._lost and self._channel.idle():
                try:
                    for cursor in list(self._cursors):
                        cursor._release()
                    # The server commits what is open when the database
                    # closes. Unless its replies tell the state, a
                    # transaction begun inside a text of several statements
                    # is not seen here, so a ROLLBACK is sent regardless; its
                    # failure then tells nothing.
                    if self._in_transaction:
                        self._end_transaction(b"ROLLBACK")
                    elif not self._state_known:
                        try:
                            self._end_transaction(b"ROLLBACK")
                        except errors.DatabaseError:
                            pass
                except errors.Error as e:
                    error = e
            # Whatever failed above, the database is closed on the server: a
            # connection that ends without DISCONNECT leaves it open there.
            if self._channel.connected:
                self._channel.call(wire.CMD_DISCONNECT, dbhandle=self._db)
        finally:
            self._channel.close()
        if error is not None:
            raise error

    def commit(self):
        """Commits the open transaction; nothing when none is open."""
        self._check_open()
        if self._in_transaction:
            self._end_transaction(b"COMMIT")

    def rollback(self):
        """Rolls back the open transaction; nothing when none is open."""
        self._check_open()
        if self._in_transaction:
            self._end_transaction(b"ROLLBACK")

    def cursor(self):
        """A new cursor on this connection."""
        self._check_open()
        cursor = Cursor(self)
        self._cursors.add(cursor)
        return cursor

    # --- Extensions

    def execute(self, sql, params=None):
        """A new cursor with `sql` executed on it."""
        return self.cursor().execute(sql, params)

    def executemany(self, sql, seq_of_params):
        """A new cursor with `sql` executed on it once per parameter row."""
        return self.cursor().executemany(sql, seq_of_params)

    @property
    def autocommit(self):
        """False: changes are kept in a transaction until commit(); True:
        every statement commits on its own. Turning it on commits an open
        transaction first."""
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value):
        if value and not self._autocommit:
            self.commit()
        self._autocommit = bool(value)

    @property
    def in_transaction(self):
        """True while a transaction is open on the connection (also one that
        failed and awaits its ROLLBACK). When the server reports the state
        in its replies (it lists "transaction-state"), this is the state
        after the last statement. Otherwise it is followed on this side:
        the implicit BEGIN, and BEGIN, SAVEPOINT, COMMIT, END and ROLLBACK
        at the start of a statement text; a transaction begun or ended
        inside a text of several statements, or ended by the RELEASE of its
        first savepoint, is not seen."""
        return self._in_transaction

    @property
    def closed(self):
        return self._closed

    @property
    def typed(self):
        """True when the server's extension is in use: typed values, bound
        parameters, SQLite's error texts."""
        return self._typed

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        """Ends a with-block as Python's sqlite3 does: commits when it ended
        normally, rolls back when it raised (or when the commit failed), and
        leaves the connection open."""
        if kind is not None:
            self.rollback()
            return False
        try:
            self.commit()
        except BaseException:
            try:
                self.rollback()
            except errors.Error:
                pass
            raise
        return False

    # --- For cursors

    def _check_open(self):
        if self._closed:
            raise errors.ProgrammingError("the connection is closed")

    def _ready(self):
        """Before a request: raises once a lost connection took a
        transaction with it; opens the database again, on the next server,
        when the connection was lost outside one."""
        if self._lost:
            raise errors.OperationalError(
                "the connection to the server was lost inside a transaction, which is gone with it: "
                "close the connection", errors.ERROR_TRANSACTION_LOST)
        if self._channel.idle():
            return
        if self._in_transaction:
            self._lost = True
            self._ready()
        self._open_any((self._at + 1) % len(self._servers))

    def _run(self, command, payload=b"", queryhandle=0, rowcount=0):
        """Sends one request for this connection's database and returns the
        reply; raises the exception for a failing status."""
        try:
            # The replies owed to FETCHes sent ahead, first: when their
            # connection is lost, so are their rows, but not this request.
            self._channel.settle()
        except errors.OperationalError as e:
            if e.code not in _LOST_IN_FLIGHT:
                raise
        self._ready()
        with _in_flight():
            reply = self._channel.call(command, payload, dbhandle=self._db,
                                       queryhandle=queryhandle, rowcount=rowcount)
        if self._state_known and command in _STATE_COMMANDS:
            self._in_transaction = reply.reserved1 != wire.TRANSACTION_NONE
        if reply.status not in (wire.STATUS_OK, wire.STATUS_END_OF_ROWS):
            extended, message = wire.decode_failure(reply.payload)
            raise errors.error_for_status(reply.status, message, extended)
        return reply

    def _run_text(self, sql):
        """Runs one statement of this client's own (bytes, no parameters)."""
        if self._typed:
            return self._run(wire.CMD_EXEC_ONE, wire.encode_request(sql, None))
        return self._run(wire.CMD_EXEC, sql)

    def _end_transaction(self, verb):
        """COMMIT or ROLLBACK. SQLITE_ERROR here says that no transaction is
        open: it ended where this side could not see it (see
        in_transaction), which is what was asked."""
        try:
            self._run_text(verb)
        except errors.OperationalError as e:
            if e.code != _SQLITE_ERROR:
                raise
        self._in_transaction = False

    def _before_statement(self, keyword):
        """Opens the implicit transaction a write statement needs."""
        if not self._autocommit and not self._in_transaction and keyword in _WRITE_KEYWORDS:
            try:
                self._run_text(b"BEGIN")
            except errors.OperationalError as e:
                # SQLITE_ERROR: a transaction is open already, one begun
                # where this side could not see it.
                if e.code != _SQLITE_ERROR:
                    raise
            self._in_transaction = True

    def _after_statement(self, sql):
        """Follows the transaction statements the program ran itself, when
        the server does not report the state."""
        if not self._state_known:
            effect = sqltext.transaction_effect(sql)
            if effect is not None:
                self._in_transaction = effect

    def _undo_savepoint(self):
        """Rolls back to this client's savepoint and releases it. A failure
        is not raised: the failure that led here is the one that tells (and
        may itself have ended the transaction, savepoint and all)."""
        try:
            self._run_text(b"ROLLBACK TO " + _SAVEPOINT)
            self._run_text(b"RELEASE " + _SAVEPOINT)
        except errors.Error:
            pass


class Cursor:
    """Runs statements and reads their rows. Made by Connection.cursor()."""

    def __init__(self, connection):
        self.connection = connection
        self.arraysize = 1
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self._closed = False
        self._typed = False    # the current result's rows are in the typed form
        self._query = 0        # the open query's handle on the server, 0 for none
        self._width = 0        # its number of columns
        self._rows = []        # the fetched rows not yet handed out, from _next on
        self._next = 0
        self._done = True      # no further FETCH is needed
        self._fetched = 0      # rows received so far for the current query
        self._ahead = False    # a FETCH of this cursor is on its way, its reply unread
        self._kept = None      # that reply, when another request read it first
        self._opened = 0       # the connection's opening the query belongs to

    # --- PEP 249

    def close(self):
        """Releases the open result set; the cursor is unusable afterwards."""
        if self._closed:
            return
        self._closed = True
        if not self.connection.closed:
            self._release()

    def execute(self, sql, params=None):
        """Runs one statement with its parameters ("?" by position from a
        sequence, ":name" from a mapping). Returns the cursor. A statement
        that returns rows (a query, a PRAGMA, EXPLAIN, INSERT, UPDATE or
        DELETE with RETURNING) has a description and its rows to fetch."""
        self._check_open()
        if not isinstance(sql, str):
            raise errors.ProgrammingError("the statement must be a str")
        keyword = sqltext.first_keyword(sql)
        rows = keyword in _ROW_KEYWORDS or (
            keyword in _WRITE_KEYWORDS and sqltext.has_returning(sql))
        connection = self.connection
        if connection._typed:
            payload = wire.encode_request(_encode(sql, "statement"), params)
            self._reset()
            if rows:
                self._query_typed(payload, keyword)
            else:
                self._exec_typed(payload, keyword, sql)
            return self
        if rows and keyword in _WRITE_KEYWORDS:
            raise errors.NotSupportedError(
                "%s ... RETURNING needs the server's extension: the original commands run "
                "no statement that both writes and returns rows" % keyword)
        template = sqltext.Template(sql)
        text = _encode(template.bind(params), "statement")
        self._reset()
        if rows and self._select(text, keyword):
            return self
        connection._before_statement(keyword)
        connection._run(wire.CMD_EXEC, text)
        connection._after_statement(sql)
        return self

    def _select(self, text, keyword):
        """SELECT of the original commands; False when the server refused
        the text as no query and it should run as EXEC instead."""
        try:
            reply = self.connection._run(wire.CMD_SELECT, text)
        except errors.OperationalError as e:
            # SELECT runs only what returns rows and writes nothing; a
            # PRAGMA that sets a value or a WITH that writes goes to EXEC,
            # which drops any rows. Nothing of the text ran.
            if e.code == _SQLITE_ERROR and keyword in ("PRAGMA", "WITH"):
                return False
            raise
        if reply.queryhandle == 0:
            raise errors.OperationalError("the server opened no result set for the query")
        self._query = reply.queryhandle
        self._opened = self.connection._opened
        try:
            columns = _parse_column_header(reply.payload)
        except errors.Error:
            self._abandon()
            raise
        self._width = len(columns)
        self._done = self._width == 0
        self.description = [(name, None, None, None, None, None, None) for name in columns]
        if self._done:
            self._finish()
        return True

    def _query_typed(self, payload, keyword):
        """QUERY of a statement that may return rows. One that returns no
        columns (a PRAGMA that sets, a WITH that writes) has no result set;
        a WITH that writes gets its rowcount and lastrowid asked after it."""
        connection = self.connection
        connection._before_statement(keyword)
        self._open_typed(connection._run(wire.CMD_QUERY, payload, rowcount=connection.batch))
        if self.description is None and keyword == "WITH":
            reply = connection._run(wire.CMD_QUERY, _CHANGES_QUERY, rowcount=1)
            decoder = wire.Decoder(reply.payload)
            _parse_typed_header(decoder)
            (self.rowcount, self.lastrowid), = _typed_rows(decoder, 2)

    def _open_typed(self, reply):
        """Takes the column header and first rows of a QUERY reply."""
        self._typed = True
        self._query = reply.queryhandle
        self._opened = self.connection._opened
        try:
            decoder = wire.Decoder(reply.payload)
            columns = _parse_typed_header(decoder)
            self._width = len(columns)
            self._rows = _typed_rows(decoder, self._width) if self._width else []
        except errors.Error:
            self._abandon()
            raise
        self._done = self._query == 0
        if not columns:
            return
        self._fetched = len(self._rows)
        self.description = [(name, declared, None, None, None, None, None)
                            for name, declared in columns]
        if self._done:
            self.rowcount = self._fetched

    def _exec_typed(self, payload, keyword, sql):
        """EXEC of one statement; rowcount and lastrowid from its reply."""
        connection = self.connection
        connection._before_statement(keyword)
        reply = connection._run(wire.CMD_EXEC_ONE, payload)
        connection._after_statement(sql)
        changes, self.lastrowid = _changes(reply)
        self.rowcount = changes if keyword in _WRITE_KEYWORDS else -1

    def executemany(self, sql, seq_of_params):
        """Runs a statement that returns no rows once for each parameter
        row, all or nothing: when a row fails, no row of the call is left
        (in autocommit, nothing is stored; in a transaction, it stays open
        without them). Through the server's EXEC_MANY (when it offers it)
        the rows travel together, a few MiB to a request; otherwise one
        request per row (typed) or several statements to an EXEC text (the
        original commands), under a savepoint."""
        self._check_open()
        if not isinstance(sql, str):
            raise errors.ProgrammingError("the statement must be a str")
        keyword = sqltext.first_keyword(sql)
        if keyword in _QUERY_KEYWORDS:
            raise errors.ProgrammingError("executemany() runs statements that return no rows")
        connection = self.connection
        self._reset()
        if connection._typed:
            text = _encode(sql, "statement")
            connection._before_statement(keyword)
            if connection._bulk:
                changes = self._exec_bulk(text, seq_of_params)
            else:
                changes = self._exec_each(text, seq_of_params)
            connection._after_statement(sql)
            self.rowcount = changes if keyword in _WRITE_KEYWORDS else -1
            return self
        template = sqltext.Template(sql)
        # A text that ends inside a literal or a comment would swallow the
        # statements joined after it, so each such one travels alone.
        alone = template.open_end
        separator = b"\n;\n"
        connection._before_statement(keyword)
        connection._run_text(b"SAVEPOINT " + _SAVEPOINT)
        try:
            pending = []
            size = 0
            for params in seq_of_params:
                text = _encode(template.bind(params), "statement")
                if pending and (alone or size + len(text) > _EXECMANY_PAYLOAD):
                    connection._run(wire.CMD_EXEC, separator.join(pending))
                    pending, size = [], 0
                pending.append(text)
                size += len(text) + len(separator)
            if pending:
                connection._run(wire.CMD_EXEC, separator.join(pending))
        except BaseException:
            connection._undo_savepoint()
            raise
        connection._run_text(b"RELEASE " + _SAVEPOINT)
        return self

    def _exec_bulk(self, text, seq_of_params):
        """The rows through EXEC_MANY: one request when they fit, which the
        server runs all or nothing; more under a savepoint of this side.
        Returns the changes."""
        connection = self.connection
        sections = []
        size = 0
        changes = 0
        savepoint = False
        try:
            for params in seq_of_params:
                section = wire.encode_parameters(params)
                if sections and size + len(section) > _BULK_PAYLOAD:
                    if not savepoint:
                        connection._run_text(b"SAVEPOINT " + _SAVEPOINT)
                        savepoint = True
                    changes += self._send_bulk(text, sections)
                    sections, size = [], 0
                sections.append(section)
                size += len(section)
            if sections:
                changes += self._send_bulk(text, sections)
        except BaseException:
            if savepoint:
                connection._undo_savepoint()
            raise
        if savepoint:
            connection._run_text(b"RELEASE " + _SAVEPOINT)
        return changes

    def _send_bulk(self, text, sections):
        reply = self.connection._run(wire.CMD_EXEC_MANY, wire.encode_bulk(text, sections))
        changes, self.lastrowid = _changes(reply)
        return changes

    def _exec_each(self, text, seq_of_params):
        """The rows one EXEC each, under a savepoint. Returns the changes."""
        connection = self.connection
        connection._run_text(b"SAVEPOINT " + _SAVEPOINT)
        changes = 0
        try:
            for params in seq_of_params:
                reply = connection._run(wire.CMD_EXEC_ONE, wire.encode_request(text, params))
                count, self.lastrowid = _changes(reply)
                changes += count
        except BaseException:
            connection._undo_savepoint()
            raise
        connection._run_text(b"RELEASE " + _SAVEPOINT)
        return changes

    def fetchone(self):
        """The next row as a tuple of str, or None when no row is left."""
        self._check_result()
        if self._next >= len(self._rows) and not self._fill():
            return None
        row = self._rows[self._next]
        self._next += 1
        return row

    def fetchmany(self, size=None):
        """Up to `size` further rows (arraysize by default) as a list."""
        self._check_result()
        if size is None:
            size = self.arraysize
        out = []
        while len(out) < size:
            if self._next >= len(self._rows) and not self._fill():
                break
            take = self._rows[self._next:self._next + size - len(out)]
            self._next += len(take)
            out.extend(take)
        return out

    def fetchall(self):
        """Every remaining row as a list."""
        self._check_result()
        out = self._rows[self._next:]
        self._next = len(self._rows)
        while self._fill():
            out.extend(self._rows)
            self._next = len(self._rows)
        return out

    def setinputsizes(self, sizes):
        """Does nothing: parameters travel as they are."""

    def setoutputsize(self, size, column=None):
        """Does nothing: values arrive whole."""

    # --- Extensions

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()
        return False

    # --- Internals

    def _check_open(self):
        if self._closed:
            raise errors.ProgrammingError("the cursor is closed")
        self.connection._check_open()

    def _check_result(self):
        self._check_open()
        if self.description is None:
            raise errors.ProgrammingError("no result set: the last statement returned no rows")

    def _reset(self):
        """Forgets the previous statement's result, releasing it on the server."""
        self._release()
        self.description = None
        self.rowcount = -1
        self._rows = []
        self._next = 0
        self._done = True
        self._fetched = 0
        self._width = 0
        self._typed = False

    def _fill(self):
        """Replaces the handed-out rows by the next batch from the server.
        False when no row is left."""
        while not self._done:
            try:
                reply = self._next_reply()
                if reply.status not in (wire.STATUS_OK, wire.STATUS_END_OF_ROWS):
                    # A streaming query's failure after its first reply
                    # comes with the FETCH that reaches it, with its text.
                    if self._typed and reply.payload:
                        extended, message = wire.decode_failure(reply.payload)
                        raise errors.error_for_status(reply.status, message, extended)
                    raise errors.error_for_status(reply.status)
                at_end = reply.status == wire.STATUS_END_OF_ROWS
                rows = self._split(reply.payload)
                if not rows and not at_end:
                    raise errors.InterfaceError("the server answered FETCH with neither rows "
                                                "nor the end of the rows", errors.ERROR_PROTOCOL)
            except errors.Error:
                # The result is over: what failed cannot be read on from.
                self._abandon()
                raise
            self._rows = rows
            self._next = 0
            self._fetched += len(rows)
            if at_end:
                self._finish()
            if rows:
                return True
        return False

    def _next_reply(self):
        """The reply to this cursor's next FETCH, decompressed. Whenever it
        says that rows remain, the FETCH after it is sent before its rows
        are read."""
        connection = self.connection
        if self._opened != connection._opened:
            # The query was opened through a connection since lost: its
            # rows are gone with it.
            self._query = 0
            self._ahead = False
            self._kept = None
            raise errors.OperationalError("the connection the rows were read through was lost",
                                          errors.ERROR_CLOSED)
        channel = connection._channel
        if self._kept is not None:
            reply, self._kept = self._kept, None
            with _in_flight():
                self._fetch_ahead(reply.status)
            return channel.inflate(reply)
        with _in_flight():
            if not self._ahead:
                channel.settle()
                self._send_fetch()
            self._ahead = False
            return channel.receive(on_header=self._fetch_ahead)

    def _fetch_ahead(self, status):
        if status == wire.STATUS_OK:
            self._send_fetch()

    def _send_fetch(self):
        # The taker holds the cursor weakly: a reply for a cursor that is
        # gone is read and dropped.
        me = weakref.ref(self)

        def keep(reply):
            cursor = me()
            if cursor is not None:
                cursor._ahead = False
                cursor._kept = reply

        connection = self.connection
        connection._channel.send(wire.CMD_FETCH, dbhandle=connection._db, queryhandle=self._query,
                                 rowcount=connection.batch, taker=keep)
        self._ahead = True

    def _split(self, payload):
        if self._typed:
            return _typed_rows(wire.Decoder(payload), self._width)
        values = payload.decode(_ENCODING, _ERRORS).split(_TERMINATOR_CHAR)
        if values[-1] != "" or (len(values) - 1) % self._width != 0:
            raise errors.InterfaceError(
                "rows are not a whole number of %d terminated values (a value holding the "
                "byte 0xFF cannot be carried)" % self._width, errors.ERROR_PROTOCOL)
        values.pop()
        width = self._width
        if width == 1:
            return [(value,) for value in values]
        return list(zip(*[iter(values)] * width))

    def _finish(self):
        """The end of the rows was reached: release the query, count the rows."""
        self._done = True
        self._release()
        self.rowcount = self._fetched

    def _abandon(self):
        """Releases the query after a failure in reading it. A failure of
        this release is not raised: the first error is the one that tells."""
        try:
            self._release()
        except errors.Error:
            pass

    def _release(self):
        """Finalizes the open query on the server, if any. A FETCH still on
        its way is answered first; its rows are dropped."""
        if self._query:
            query, self._query = self._query, 0
            self._done = True
            try:
                # A query of a connection since lost is gone with it.
                connection = self.connection
                if self._opened == connection._opened and connection._channel.idle():
                    connection._run(wire.CMD_FINALIZE, queryhandle=query)
            finally:
                self._ahead = False
                self._kept = None
