"""Tests of the kelm DB-API client: SQL literals on their own, and every
other behaviour against a real kelmserver started for each test class."""

import gc
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kelm  # noqa: E402
from kelm import sqltext, wire  # noqa: E402
import kelm_server  # noqa: E402
from kelm_server import PASSWORD, USER, TestServer, eventually  # noqa: E402



class SqlTextTest(unittest.TestCase):
    """Placeholders are found where SQLite would see them, and every value
    becomes a literal that cannot change the statement around it."""

    def test_placeholders_outside_literals_names_and_comments(self):
        cases = [
            ("SELECT ?", 1),
            ("SELECT '?', ?", 1),
            ("SELECT 'it''s ?', ?", 1),
            ('SELECT "col?" FROM t WHERE a = ?', 1),
            ("SELECT [a?b], `c?d` FROM t WHERE a = ? AND b = ?", 2),
            ("SELECT 1 -- what?\n, ?", 1),
            ("SELECT /* ? */ ?", 1),
            ("SELECT X'3F', ?", 1),
            ("SELECT 'unterminated ?", 0),
        ]
        for sql, count in cases:
            with self.subTest(sql=sql):
                self.assertEqual(sqltext.Template(sql).count, count)

    def test_literals(self):
        cases = [
            (None, "NULL"),
            (True, "1"),
            (0, "0"),
            (-5, "(-5)"),
            (2 ** 63 - 1, "9223372036854775807"),
            (1.5, "1.5"),
            (-0.0, "(-0.0)"),
            (float("inf"), "9e999"),
            (float("-inf"), "(-9e999)"),
            (float("nan"), "NULL"),
            ("a'b", "'a''b'"),
            ("", "''"),
            (b"\x00\xff", "X'00ff'"),
            (kelm.Date(2024, 2, 29), "'2024-02-29'"),
            (kelm.Timestamp(2024, 2, 29, 13, 5, 7), "'2024-02-29 13:05:07'"),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(sqltext.literal(value), expected)

    def test_values_that_cannot_be_literals(self):
        cases = [
            (2 ** 63, kelm.DataError),
            ("nul\0inside", kelm.DataError),
            (object(), kelm.ProgrammingError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    sqltext.literal(value)

    def test_parameter_shape_and_count(self):
        template = sqltext.Template("INSERT INTO t VALUES (?, ?)")
        for params in [(1,), (1, 2, 3), None, "ab", {"a": 1, "b": 2}]:
            with self.subTest(params=params):
                with self.assertRaises(kelm.ProgrammingError):
                    template.bind(params)
        self.assertEqual(template.bind([1, "x"]), "INSERT INTO t VALUES (1, 'x')")
        with self.assertRaises(kelm.NotSupportedError):
            sqltext.Template("SELECT ?1")

    def test_first_keyword_and_transaction_effect(self):
        cases = [
            ("  -- c\n/* d */ select 1", "SELECT", None),
            ("BEGIN IMMEDIATE", "BEGIN", True),
            ("commit", "COMMIT", False),
            ("ROLLBACK", "ROLLBACK", False),
            ("rollback transaction to sp", "ROLLBACK", None),
            ("ROLLBACK TO sp", "ROLLBACK", None),
            ("(SELECT 1)", "", None),
        ]
        for sql, keyword, effect in cases:
            with self.subTest(sql=sql):
                self.assertEqual(sqltext.first_keyword(sql), keyword)
                self.assertEqual(sqltext.transaction_effect(sql), effect)


class WireTest(unittest.TestCase):

    def test_header_layout(self):
        header = wire.encode_header(command=160, dbhandle=0xFFFFFFFE, rowcount=-1, compressed=1,
                                    payloadlen=8, queryhandle=7, openflag=3)
        self.assertEqual(len(header), 44)
        self.assertEqual(header[8:12], b"\xfe\xff\xff\xff")
        self.assertEqual(wire.decode_header(header),
                         (160, 0, 0xFFFFFFFE, -1, 0, 1, 8, 0, 0, 7, 3))

    def test_bulk_request_layout(self):
        # Each row is the parameter section of an EXEC request.
        payload = wire.encode_bulk(b"INSERT ?", [wire.encode_parameters((1, "a")),
                                                 wire.encode_parameters({"b": None})])
        self.assertEqual(payload, b"".join([
            b"\x08\0\0\0INSERT ?", b"\x02\0\0\0",
            b"\x02\0\0\0", b"\0\0\0\0\x01" + (1).to_bytes(8, "little"),
            b"\0\0\0\0\x03\x01\0\0\0a",
            b"\x01\0\0\0", b"\x02\0\0\0:b\x00"]))
        for params, error in [((1 << 63,), kelm.DataError), (("\udc00x\ud800",), kelm.DataError),
                              ((object(),), kelm.ProgrammingError), ("ab", kelm.ProgrammingError)]:
            with self.subTest(params=params):
                with self.assertRaises(error):
                    wire.encode_parameters(params)

    def test_gzip_limits(self):
        packed = wire.gzip_compress(b"x" * 1000)
        self.assertEqual(wire.gzip_decompress(packed, 1000), b"x" * 1000)
        cases = [
            (packed, 999),                 # more than the limit
            (packed[:-3], 1000),           # cut short
            (packed + b"junk", 1000),      # bytes after the member
            (b"not gzip at all", 1000),
        ]
        for data, limit in cases:
            with self.subTest(data=data[-8:], limit=limit):
                with self.assertRaises(kelm.InterfaceError) as caught:
                    wire.gzip_decompress(data, limit)
                self.assertEqual(caught.exception.code, -7)


class PipelineTest(unittest.TestCase):
    """A cursor's next FETCH goes out before the rows of the reply in hand
    are read, against a stand-in that holds back those rows until it has
    seen that FETCH."""

    def test_next_fetch_goes_out_before_the_rows_are_read(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        seen = []
        failures = []

        def reply(status, payload=b"", dbhandle=0, queryhandle=0):
            return wire.encode_header(status=status, dbhandle=dbhandle, queryhandle=queryhandle,
                                      payloadlen=len(payload)) + payload

        def read(conn):
            head = b""
            while len(head) < wire.HEADER_SIZE:
                chunk = conn.recv(wire.HEADER_SIZE - len(head))
                if not chunk:
                    raise EOFError("the client closed the connection")
                head += chunk
            fields = wire.decode_header(head)
            left = max(fields[6], 0)
            while left:
                left -= len(conn.recv(left))
            seen.append((fields[0], fields[3], fields[9]))

        def serve():
            conn, _ = listener.accept()
            conn.settimeout(10)
            try:
                read(conn)                                 # USE
                conn.sendall(reply(0, dbhandle=1))
                read(conn)                                 # SELECT
                conn.sendall(reply(0, b"\x01\x00\x00\x00n\xff", dbhandle=1, queryhandle=5))
                read(conn)                                 # FETCH
                first = reply(0, b"1\xff2\xff", queryhandle=5)
                conn.sendall(first[:wire.HEADER_SIZE])
                read(conn)                                 # the FETCH sent ahead
                conn.sendall(first[wire.HEADER_SIZE:])
                conn.sendall(reply(wire.STATUS_END_OF_ROWS, b"3\xff", queryhandle=5))
                read(conn)                                 # FINALIZE
                conn.sendall(reply(0))
                read(conn)                                 # ROLLBACK, at close
                conn.sendall(reply(0))
                read(conn)                                 # DISCONNECT
                conn.sendall(reply(0))
            except (OSError, EOFError) as e:
                failures.append(e)
            finally:
                conn.close()

        thread = threading.Thread(target=serve)
        thread.start()
        conn = kelm.connect(port=listener.getsockname()[1], user="u", password="p",
                            database="d", batch=2, timeout=5, autocommit=True)
        try:
            cur = conn.cursor()
            cur.execute("SELECT n FROM t")
            self.assertEqual(cur.fetchall(), [("1",), ("2",), ("3",)])
        finally:
            conn.close()
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual([command for command, _, _ in seen],
                         [wire.CMD_USE, wire.CMD_SELECT, wire.CMD_FETCH, wire.CMD_FETCH,
                          wire.CMD_FINALIZE, wire.CMD_EXEC, wire.CMD_DISCONNECT])
        self.assertEqual(seen[2], (wire.CMD_FETCH, 2, 5))
        self.assertEqual(seen[3], (wire.CMD_FETCH, 2, 5))


class ServerTestCase(kelm_server.ServerTestCase):
    DATABASES = ["main.db", "other.db"]

    def connect(self, database="main.db", **options):
        conn = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                            database=database, **options)
        self.addCleanup(conn.close)
        return conn


class QueryTest(ServerTestCase):

    def test_module_globals(self):
        self.assertEqual(kelm.apilevel, "2.0")
        self.assertEqual(kelm.threadsafety, 1)
        self.assertEqual(kelm.paramstyle, "qmark")
        for name in ["Warning", "InterfaceError", "DataError", "OperationalError",
                     "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"]:
            with self.subTest(name=name):
                self.assertTrue(issubclass(getattr(kelm, name), Exception))
        self.assertTrue(issubclass(kelm.IntegrityError, kelm.DatabaseError))
        self.assertTrue(issubclass(kelm.DatabaseError, kelm.Error))

    def test_create_insert_select_with_parameters(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS p")
        cur.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, v)")
        values = [
            "a'b",
            "x'); DROP TABLE p; --",
            "?",
            "semi;colon|bar",
            "line\nbreak -- not a comment",
            "caf\u00e9 \u2603 \U0001F600",
            "",
            None,
            -7,
            2.25,
            b"raw",
        ]
        cur.executemany("INSERT INTO p (id, v) VALUES (?, ?)", list(enumerate(values)))
        cur.execute("SELECT v FROM p ORDER BY id")
        got = [row[0] for row in cur.fetchall()]
        self.assertEqual(got, ["a'b", "x'); DROP TABLE p; --", "?", "semi;colon|bar",
                               "line\nbreak -- not a comment", "caf\u00e9 \u2603 \U0001F600",
                               "", "", "-7", "2.25", "raw"])
        # A negative number in arithmetic stays a number, not a comment.
        cur.execute("SELECT 10-?, ? || 'x' FROM p WHERE id = ?", (-5, "'", 0))
        self.assertEqual(cur.fetchall(), [("15", "'x")])

    def test_bytes_that_are_not_utf8_survive(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute("SELECT CAST(? AS TEXT)", (b"\xc3\xa9\xfe",))
        (value,), = cur.fetchall()
        self.assertEqual(value.encode("utf-8", "surrogateescape"), b"\xc3\xa9\xfe")

    def test_fetchmany_in_batches(self):
        conn = self.connect(batch=3, autocommit=True)
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS n")
        cur.execute("CREATE TABLE n (i)")
        cur.executemany("INSERT INTO n VALUES (?)", [(i,) for i in range(10)])
        cur.execute("SELECT i FROM n ORDER BY i")
        self.assertEqual(cur.rowcount, -1)
        self.assertEqual([r[0] for r in cur.fetchmany(4)], ["0", "1", "2", "3"])
        self.assertEqual(cur.fetchone(), ("4",))
        cur.arraysize = 2
        self.assertEqual(cur.fetchmany(), [("5",), ("6",)])
        self.assertEqual([r[0] for r in cur.fetchmany(10)], ["7", "8", "9"])
        self.assertEqual(cur.fetchmany(3), [])
        self.assertIsNone(cur.fetchone())
        self.assertEqual(cur.rowcount, 10)

    def test_description_iteration_and_fetchall(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("SELECT 1 AS one, 'two' AS \"second col\", NULL AS empty "
                    "UNION ALL SELECT 3, '', 4")
        self.assertEqual([d[0] for d in cur.description], ["one", "second col", "empty"])
        self.assertTrue(all(len(d) == 7 and d[1:] == (None,) * 6 for d in cur.description))
        self.assertEqual(list(cur), [("1", "two", ""), ("3", "", "4")])
        cur.execute("VALUES (1), (2)")
        self.assertEqual(len(cur.description), 1)
        self.assertEqual(cur.fetchall(), [("1",), ("2",)])
        self.assertEqual(cur.fetchall(), [])
        cur.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                    "WHERE x < 2500) SELECT x FROM c")
        self.assertEqual([int(r[0]) for r in cur], list(range(1, 2501)))
        self.assertEqual(cur.rowcount, 2500)

    def test_statement_without_rows_has_no_result(self):
        cur = self.connect().cursor()
        cur.execute("CREATE TEMP TABLE quiet (a)")
        self.assertIsNone(cur.description)
        self.assertEqual(cur.rowcount, -1)
        with self.assertRaises(kelm.ProgrammingError):
            cur.fetchone()

    def test_new_execute_and_close_release_an_open_result(self):
        conn = self.connect()
        cur = conn.cursor()
        for _ in range(3):
            cur.execute("SELECT 1 UNION ALL SELECT 2")
            self.assertEqual(cur.fetchone(), ("1",))
        cur.close()
        with self.assertRaises(kelm.ProgrammingError):
            cur.execute("SELECT 1")
        other = conn.cursor()
        other.execute("SELECT 5")
        conn.close()
        with self.assertRaises(kelm.ProgrammingError):
            other.fetchone()
        with self.assertRaises(kelm.ProgrammingError):
            conn.cursor()

    def test_parameter_mismatch_sends_nothing(self):
        cur = self.connect().cursor()
        with self.assertRaises(kelm.ProgrammingError):
            cur.execute("SELECT ?, ?", (1,))
        with self.assertRaises(kelm.ProgrammingError):
            cur.execute("SELECT ?")
        cur.execute("SELECT '?'")
        self.assertEqual(cur.fetchall(), [("?",)])

    def test_compressed_round_trip_of_a_large_result(self):
        conn = self.connect(compress=True, batch=5000)
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS big")
        cur.execute("CREATE TABLE big (i, t)")
        text = "kelm row text " * 40
        # Requests of a megabyte of well-compressible SQL, in one transaction.
        cur.executemany("INSERT INTO big VALUES (?, ?)", [(i, text) for i in range(20000)])
        conn.commit()
        cur.execute("SELECT i, t FROM big ORDER BY i")
        rows = cur.fetchall()
        self.assertEqual(len(rows), 20000)
        self.assertEqual(rows[12345], ("12345", text))
        self.assertEqual(cur.rowcount, 20000)

    def test_rows_once_and_in_order_while_the_next_fetch_is_on_its_way(self):
        conn = self.connect(batch=100, autocommit=True)
        setup = conn.cursor()
        setup.execute("DROP TABLE IF EXISTS p")
        setup.execute("CREATE TABLE p (i INTEGER PRIMARY KEY)")
        setup.execute("INSERT INTO p WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                      "SELECT x + 1 FROM c WHERE x < 1000) SELECT x FROM c")
        first = conn.cursor()
        first.execute("SELECT i FROM p ORDER BY i")
        got = [int(r[0]) for r in first.fetchmany(150)]
        # Other requests while a FETCH of `first` is on its way: its reply
        # is kept for `first`, and each request gets its own.
        second = conn.cursor()
        second.execute("SELECT count(*) FROM p")
        self.assertEqual(second.fetchall(), [("1000",)])
        second.execute("SELECT i FROM p ORDER BY i DESC")
        self.assertEqual(second.fetchone(), ("1000",))
        setup.execute("UPDATE p SET i = i WHERE i = 1")
        got += [int(r[0]) for r in first.fetchall()]
        self.assertEqual(got, list(range(1, 1001)))
        # 1000 rows in batches of 100: the FETCH sent ahead of the last full
        # batch meets the end.
        self.assertEqual(first.rowcount, 1000)
        self.assertEqual(second.fetchone(), ("999",))
        second.close()
        # Leaving a result unread releases it, the FETCH on its way included.
        first.execute("SELECT i FROM p ORDER BY i")
        self.assertEqual(first.fetchone(), ("1",))
        first.execute("SELECT max(i) FROM p")
        self.assertEqual(first.fetchall(), [("1000",)])

    def test_a_result_that_goes_away_midway(self):
        conn = self.connect(batch=100, autocommit=True)
        cur = conn.cursor()
        cur.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                    "WHERE x < 1000) SELECT x FROM c")
        self.assertEqual(cur.fetchone(), ("1",))
        # Another connection of the same grant finalises the query.
        other = self.connect(autocommit=True)
        other._channel.call(wire.CMD_FINALIZE, queryhandle=cur._query)
        with self.assertRaises(kelm.ProgrammingError) as caught:
            while cur.fetchone() is not None:
                pass
        self.assertEqual(caught.exception.code, 1060)
        cur.execute("SELECT 42")
        self.assertEqual(cur.fetchall(), [("42",)])

    def test_executemany_joins_templates_that_end_in_comments(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS c")
        cur.execute("CREATE TABLE c (a)")
        cur.executemany("INSERT INTO c VALUES (?) -- trailing note", [(1,), (2,)])
        cur.executemany("INSERT INTO c VALUES (?) /* open comment", [(3,), (4,)])
        cur.execute("SELECT a FROM c ORDER BY a")
        self.assertEqual(cur.fetchall(), [("1",), ("2",), ("3",), ("4",)])
        with self.assertRaises(kelm.ProgrammingError):
            cur.executemany("SELECT ?", [(1,)])


class TransactionTest(ServerTestCase):

    def count(self, conn):
        cur = conn.cursor()
        cur.execute("SELECT count(*) FROM tx")
        return int(cur.fetchone()[0])

    def setUp(self):
        setup = self.connect(autocommit=True)
        setup.execute("DROP TABLE IF EXISTS tx")
        setup.execute("CREATE TABLE tx (a)")
        setup.close()

    def test_changes_wait_for_commit(self):
        writer = self.connect()
        reader = self.connect(autocommit=True)
        writer.execute("INSERT INTO tx VALUES (?)", (1,))
        self.assertTrue(writer.in_transaction)
        self.assertEqual(self.count(reader), 0)
        writer.commit()
        self.assertFalse(writer.in_transaction)
        self.assertEqual(self.count(reader), 1)
        writer.execute("INSERT INTO tx VALUES (2)")
        writer.rollback()
        self.assertEqual(self.count(reader), 1)
        writer.execute("INSERT INTO tx VALUES (3)")
        writer.close()  # closing without commit rolls back
        self.assertEqual(self.count(reader), 1)

    def test_dropped_connection_rolls_back_and_releases_its_lock(self):
        writer = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                              database="main.db")
        writer.execute("INSERT INTO tx VALUES (1)")
        self.assertTrue(writer.in_transaction)
        del writer
        gc.collect()
        other = self.connect(autocommit=True)
        self.assertEqual(self.count(other), 0)
        other.execute("INSERT INTO tx VALUES (2)")  # no lock is left behind
        self.assertEqual(self.count(other), 1)

    def test_autocommit_and_explicit_transactions(self):
        conn = self.connect(autocommit=True)
        reader = self.connect(autocommit=True)
        conn.execute("INSERT INTO tx VALUES (1)")
        self.assertFalse(conn.in_transaction)
        self.assertEqual(self.count(reader), 1)
        conn.execute("BEGIN")
        self.assertTrue(conn.in_transaction)
        conn.execute("INSERT INTO tx VALUES (2)")
        conn.commit()
        self.assertEqual(self.count(reader), 2)

    def test_with_block_commits_or_rolls_back_and_stays_open(self):
        reader = self.connect(autocommit=True)
        conn = self.connect()
        with conn:
            conn.execute("INSERT INTO tx VALUES (1)")
        self.assertFalse(conn.closed)
        self.assertFalse(conn.in_transaction)
        self.assertEqual(self.count(reader), 1)
        with self.assertRaises(ZeroDivisionError):
            with conn:
                conn.execute("INSERT INTO tx VALUES (2)")
                1 / 0
        self.assertFalse(conn.in_transaction)
        self.assertEqual(self.count(reader), 1)
        with conn:
            conn.execute("INSERT INTO tx VALUES (3)")
        self.assertEqual(self.count(reader), 2)

    def test_close_rolls_back_a_transaction_begun_inside_a_text(self):
        # The client cannot see this BEGIN, yet close() must not let the
        # server commit what follows it.
        conn = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                            database="main.db", autocommit=True)
        conn.execute("SELECT 1; BEGIN; INSERT INTO tx VALUES (1)")
        conn.close()
        self.assertEqual(self.count(self.connect(autocommit=True)), 0)


class ErrorTest(ServerTestCase):

    def test_wrong_password_is_access_denied(self):
        for user, password, database in [(USER, "wrong", "main.db"), ("ALICE", PASSWORD, "main.db"),
                                         (USER, PASSWORD, "nowhere.db")]:
            with self.subTest(user=user, password=password, database=database):
                with self.assertRaises(kelm.OperationalError) as caught:
                    kelm.connect(port=self.server.port, user=user, password=password,
                                 database=database)
                self.assertEqual(caught.exception.code, 1020)
                self.assertIn("access denied", str(caught.exception))

    def test_separator_in_a_login_field_is_refused_before_sending(self):
        with self.assertRaises(kelm.ProgrammingError):
            kelm.connect(port=self.server.port, user=USER, password="a|b", database="main.db")

    def test_closed_database_handle(self):
        conn = self.connect()
        # Close the connection's database from a second connection that
        # proves the same grant, speaking the protocol directly: VALIDATEUSER,
        # then a CLOSE request carrying the handle.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as raw:
            def call(command, handle=0, payload=b""):
                raw.sendall(struct.pack("<iiIiIiiIIIi", command, 0, handle, 0, 0, 0, len(payload), 0, 0, 0, 0)
                            + payload)
                reply = b""
                while len(reply) < 44:
                    chunk = raw.recv(44 - len(reply))
                    self.assertTrue(chunk)
                    reply += chunk
                return struct.unpack_from("<2i", reply)[1]
            self.assertEqual(call(170, payload=("%s|%s" % (USER, PASSWORD)).encode()), 0)
            self.assertEqual(call(130, conn._db), 0)
        for sql in ["SELECT 1", "CREATE TABLE t (a)"]:
            with self.subTest(sql=sql):
                with self.assertRaises(kelm.ProgrammingError) as caught:
                    conn.cursor().execute(sql)
                self.assertEqual(caught.exception.code, 1060)
                self.assertIn("no such database handle", str(caught.exception))

    def test_sqlite_errors(self):
        conn = self.connect(database="other.db", autocommit=True)
        cur = conn.cursor()
        cur.execute("CREATE TABLE IF NOT EXISTS u (a UNIQUE)")
        cur.execute("DELETE FROM u")
        cur.execute("INSERT INTO u VALUES (1)")
        cases = [
            ("SELEC 1", kelm.OperationalError, 1, "SQL logic error"),
            ("INSERT INTO u VALUES (", kelm.OperationalError, 1, "SQL logic error"),
            ("SELECT * FROM missing", kelm.OperationalError, 1, "SQL logic error"),
            ("INSERT INTO u VALUES (1)", kelm.IntegrityError, 19, "constraint failed"),
        ]
        for sql, error, code, text in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(error) as caught:
                    cur.execute(sql)
                self.assertEqual(caught.exception.code & 0xFF, code)
                self.assertIn(text, str(caught.exception))
        # The connection goes on working after the errors.
        cur.execute("SELECT a FROM u")
        self.assertEqual(cur.fetchall(), [("1",)])

    def test_connection_failures(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))  # bound, never listening: connect is refused
            port = unused.getsockname()[1]
            with self.assertRaises(kelm.OperationalError) as caught:
                kelm.connect(port=port, user=USER, password=PASSWORD, database="main.db")
        self.assertEqual(caught.exception.code, -2)
        self.assertIn("cannot connect", str(caught.exception))

    def test_server_that_closes_the_connection(self):
        conn = self.connect()
        first = conn._channel
        # DISCONNECT ends the session on the server, which closes the
        # connection. Once the client sees it closed, the next request opens
        # the database again on a new connection (test_failover has a
        # request whose connection closes while it is in flight).
        first.call(180, dbhandle=0)
        self.assertTrue(eventually(lambda: not first.idle()))
        self.assertFalse(first.connected)
        cur = conn.cursor()
        cur.execute("SELECT 1")
        self.assertEqual(cur.fetchall(), [("1",)])
        self.assertIsNot(conn._channel, first)


if __name__ == "__main__":
    unittest.main()
