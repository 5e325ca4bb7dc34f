"""Connections and cursors: the PEP 249 objects over one Channel.

Through the server's extension (when it lists it), a statement whose first
keyword is SELECT, WITH or VALUES runs as one QUERY, which brings the column
header and the first batch of rows at once (FETCH and FINALIZE follow only
when more rows remain), and any other statement as one EXEC with its
parameters bound by the server; values arrive typed: None, int, float, str
(decoded as below) and bytes.

Through the original protocol, a query runs as SELECT, then FETCH in batches
as rows are asked for, then FINALIZE; any other statement runs through EXEC. While rows remain, a cursor keeps its
next FETCH on its way as soon as a reply's header says so, so the server
gathers the next batch while this one is split into rows; a request of
anyone else on the connection first reads that reply and keeps it for the
cursor, so nothing is lost and every reply meets its own request. Values arrive as text: str decoded from
UTF-8 with "surrogateescape" (so undecodable bytes survive as
``value.encode("utf-8", "surrogateescape")``), and NULL arrives as "" like
the empty text, since the server sends them alike.

Transactions: the server runs every statement in autocommit unless the SQL
itself begins a transaction. With ``autocommit`` false (the default, as
PEP 249 asks) the connection sends BEGIN before an INSERT, UPDATE, DELETE or
REPLACE when it has no transaction open, as Python's sqlite3 module does;
commit() and rollback() end that transaction, and close() rolls it back.
With ``autocommit`` true nothing is added: every statement commits when it
has run. In both modes a transaction that the program opens with its own
BEGIN is followed too, and commit() and rollback() end it; the connection
follows BEGIN, COMMIT, END and ROLLBACK when they open a statement text, not
inside a text of several statements, and not SAVEPOINT. A connection that is
dropped without close() is rolled back and closed when it is collected or
at exit, since the server would otherwise keep its database (and locks)
open.

Threads: a connection and its cursors are used by one thread at a time
(threadsafety 1); separate connections may be used from separate threads.
"""

import datetime
import os
import struct
import weakref

from . import errors
from . import sqltext
from . import wire

_QUERY_KEYWORDS = frozenset(("SELECT", "WITH", "VALUES"))
_WRITE_KEYWORDS = frozenset(("INSERT", "UPDATE", "DELETE", "REPLACE"))

# The most SQL text that executemany puts into one EXEC request.
_EXECMANY_PAYLOAD = 1 << 20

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


_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1


def _typed_value(value):
    """(type, wire value) of a parameter, by its Python type."""
    if value is None:
        return wire.TYPE_NULL, None
    if isinstance(value, int):  # bool too: 0 and 1, as SQLite stores them
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise errors.DataError("integer %d does not fit in 64 bits" % value)
        return wire.TYPE_INTEGER, int(value)
    if isinstance(value, float):
        return wire.TYPE_REAL, value
    if isinstance(value, str):
        return wire.TYPE_TEXT, _encode(value, "parameter")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return wire.TYPE_BLOB, bytes(value)
    if isinstance(value, datetime.datetime):
        return wire.TYPE_TEXT, value.isoformat(" ").encode(_ENCODING)
    if isinstance(value, (datetime.date, datetime.time)):
        return wire.TYPE_TEXT, value.isoformat().encode(_ENCODING)
    raise errors.ProgrammingError("a parameter of type %s cannot be bound" % type(value).__name__)


def _typed_parameters(params):
    """The parameters of a request: a sequence binds by position, a mapping
    by name (":name" unless the key brings its own prefix)."""
    if params is None:
        return []
    if isinstance(params, (str, bytes, bytearray)):
        raise errors.ProgrammingError("parameters must be a sequence or a mapping")
    if hasattr(params, "keys"):
        out = []
        for key in params.keys():
            name = key if key[:1] in (":", "@", "$", "?") else ":" + key
            out.append((name.encode(_ENCODING),) + _typed_value(params[key]))
        return out
    try:
        return [(b"",) + _typed_value(value) for value in params]
    except TypeError:
        raise errors.ProgrammingError("parameters must be a sequence or a mapping") from None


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
                 autocommit, extensions=None):
        request = wire.FIELD_SEPARATOR.join((
            _check_field(user, "user"),
            _check_field(password, "password"),
            _check_field(database, "database")))
        if isinstance(batch, bool) or not isinstance(batch, int) or not 1 <= batch <= 0x7FFFFFFF:
            raise errors.ProgrammingError("batch must be a whole number of rows from 1 up")
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise errors.ProgrammingError("port must be a number from 1 to 65535")
        if timeout is not None and not (isinstance(timeout, (int, float)) and timeout > 0):
            raise errors.ProgrammingError("timeout must be a number of seconds above 0, or None")
        self.batch = batch
        self._autocommit = bool(autocommit)
        self._in_transaction = False
        self._cursors = weakref.WeakSet()
        self._closed = False
        self._db = 0
        if extensions is None:
            extensions = os.environ.get("KELM_CLIENT_EXTENSIONS", "") not in ("off", "0")
        self._typed = False
        self._channel = wire.Channel(host, port, timeout, compress)
        try:
            if extensions:
                # A server without the extension answers with nothing.
                version, names = wire.decode_extensions(
                    self._channel.call(wire.CMD_EXTENSIONS).payload)
                self._typed = version >= 1 and all(n in names for n in wire.EXTENSIONS_NEEDED)
            reply = self._channel.call(wire.CMD_USE, request)
            if reply.status != wire.STATUS_OK:
                raise errors.error_for_status(reply.status)
            if reply.dbhandle == 0:
                raise errors.InterfaceError("the server opened the database but sent no handle",
                                            errors.ERROR_PROTOCOL)
        except BaseException:
            self._channel.close()
            raise
        self._db = reply.dbhandle
        # A connection dropped without close() would leave its database,
        # and any transaction in it, open on the server.
        self._finalizer = weakref.finalize(self, _abandon, self._channel, self._db)

    # --- PEP 249

    def close(self):
        """Releases the open result sets, rolls back a transaction that this
        connection opened, closes the database on the server and the
        connection. A second close does nothing. Errors of the server's
        answers are raised after the connection is closed."""
        if self._closed:
            return
        self._closed = True
        self._finalizer.detach()
        error = None
        try:
            if self._channel.connected:
                try:
                    for cursor in list(self._cursors):
                        cursor._release()
                    if self._in_transaction:
                        self._in_transaction = False
                        self._run(wire.CMD_EXEC, b"ROLLBACK")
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
        """Commits the transaction that this connection opened; nothing when
        none is open (or in autocommit)."""
        self._check_open()
        if self._in_transaction:
            self._run(wire.CMD_EXEC, b"COMMIT")
            self._in_transaction = False

    def rollback(self):
        """Rolls back the transaction that this connection opened; nothing
        when none is open (or in autocommit)."""
        self._check_open()
        if self._in_transaction:
            self._in_transaction = False
            self._run(wire.CMD_EXEC, b"ROLLBACK")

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
        """True while a transaction that this connection began (implicitly
        or with a BEGIN statement) is open."""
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
        """Ends a with-block: commits when it ended normally, rolls back when
        it raised, and closes the connection either way."""
        try:
            if kind is None:
                self.commit()
        finally:
            self.close()
        return False

    # --- For cursors

    def _check_open(self):
        if self._closed:
            raise errors.ProgrammingError("the connection is closed")

    def _run(self, command, payload=b"", queryhandle=0, rowcount=0):
        """Sends one request for this connection's database and returns the
        reply; raises the exception for a failing status."""
        reply = self._channel.call(command, payload, dbhandle=self._db,
                                   queryhandle=queryhandle, rowcount=rowcount)
        if reply.status not in (wire.STATUS_OK, wire.STATUS_END_OF_ROWS):
            extended, message = wire.decode_failure(reply.payload)
            raise errors.error_for_status(reply.status, message, extended)
        return reply

    def _before_statement(self, keyword):
        """Opens the implicit transaction a write statement needs."""
        if not self._autocommit and not self._in_transaction and keyword in _WRITE_KEYWORDS:
            self._run(wire.CMD_EXEC, b"BEGIN")
            self._in_transaction = True

    def _after_statement(self, sql):
        """Follows the transaction statements the program ran itself."""
        effect = sqltext.transaction_effect(sql)
        if effect is not None:
            self._in_transaction = effect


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
        sequence, ":name" from a mapping). Returns the cursor."""
        self._check_open()
        if not isinstance(sql, str):
            raise errors.ProgrammingError("the statement must be a str")
        keyword = sqltext.first_keyword(sql)
        connection = self.connection
        if connection._typed:
            payload = wire.encode_request(_encode(sql, "statement"), _typed_parameters(params))
            self._reset()
            if keyword in _QUERY_KEYWORDS:
                self._open_typed(connection._run(wire.CMD_QUERY, payload, rowcount=connection.batch))
            else:
                self._exec_typed(payload, keyword, sql)
            return self
        template = sqltext.Template(sql)
        text = _encode(template.bind(params), "statement")
        self._reset()
        if keyword in _QUERY_KEYWORDS:
            reply = connection._run(wire.CMD_SELECT, text)
            if reply.queryhandle == 0:
                raise errors.OperationalError("the server opened no result set for the query")
            self._query = reply.queryhandle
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
        else:
            connection._before_statement(keyword)
            connection._run(wire.CMD_EXEC, text)
            connection._after_statement(sql)
        return self

    def _open_typed(self, reply):
        """Takes the column header and first rows of a QUERY reply."""
        self._typed = True
        self._query = reply.queryhandle
        try:
            decoder = wire.Decoder(reply.payload)
            columns = _parse_typed_header(decoder)
            self._width = len(columns)
            self._rows = _typed_rows(decoder, self._width) if self._width else []
        except errors.Error:
            self._abandon()
            raise
        self._fetched = len(self._rows)
        self.description = [(name, declared, None, None, None, None, None)
                            for name, declared in columns]
        self._done = self._query == 0
        if self._done:
            self.rowcount = self._fetched

    def _exec_typed(self, payload, keyword, sql):
        """EXEC of one statement; rowcount and lastrowid from its reply."""
        connection = self.connection
        connection._before_statement(keyword)
        reply = connection._run(wire.CMD_EXEC_ONE, payload)
        connection._after_statement(sql)
        if len(reply.payload) != 16:
            raise errors.InterfaceError("EXEC's reply carries no changes and rowid",
                                        errors.ERROR_PROTOCOL)
        changes, self.lastrowid = struct.unpack("<qq", reply.payload)
        self.rowcount = changes if keyword in _WRITE_KEYWORDS else -1
        return changes

    def executemany(self, sql, seq_of_params):
        """Runs a statement that returns no rows once for each parameter
        sequence. The statements travel several to an EXEC request; when one
        fails, those before it have run."""
        self._check_open()
        if not isinstance(sql, str):
            raise errors.ProgrammingError("the statement must be a str")
        keyword = sqltext.first_keyword(sql)
        if keyword in _QUERY_KEYWORDS:
            raise errors.ProgrammingError("executemany() runs statements that return no rows")
        if self.connection._typed:
            self._reset()
            text = _encode(sql, "statement")
            total = 0
            for params in seq_of_params:
                total += self._exec_typed(wire.encode_request(text, _typed_parameters(params)),
                                          keyword, sql)
            self.rowcount = total if keyword in _WRITE_KEYWORDS else -1
            return self
        template = sqltext.Template(sql)
        self._reset()
        # A text that ends inside a literal or a comment would swallow the
        # statements joined after it, so each such one travels alone.
        separator = None if template.open_end else b"\n;\n"
        connection = self.connection
        pending = []
        size = 0
        for params in seq_of_params:
            text = _encode(template.bind(params), "statement")
            if pending and (separator is None or size + len(text) > _EXECMANY_PAYLOAD):
                self._exec_batch(pending, separator, keyword, sql)
                pending, size = [], 0
            pending.append(text)
            size += len(text) + 3
        if pending:
            self._exec_batch(pending, separator, keyword, sql)
        return self

    def _exec_batch(self, texts, separator, keyword, sql):
        connection = self.connection
        connection._before_statement(keyword)
        connection._run(wire.CMD_EXEC, texts[0] if len(texts) == 1 else separator.join(texts))
        connection._after_statement(sql)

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
        channel = self.connection._channel
        if self._kept is not None:
            reply, self._kept = self._kept, None
            self._fetch_ahead(reply.status)
            return channel.inflate(reply)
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
                if self.connection._channel.connected:
                    self.connection._run(wire.CMD_FINALIZE, queryhandle=query)
            finally:
                self._ahead = False
                self._kept = None
