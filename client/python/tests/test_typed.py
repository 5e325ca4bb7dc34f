"""The kelm client through the server's protocol extension, against a real
kelmserver: values by their SQLite type compared with what Python's sqlite3
reads in-process from the same file, bound parameters, the PEP 249 rules on
NULL, types, description, rowcount and lastrowid, and exceptions with
SQLite's texts."""

import math
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kelm  # noqa: E402
from kelm_server import PASSWORD, USER, ServerTestCase  # noqa: E402



class TypedTest(ServerTestCase):

    DATABASES = ["typed.db"]

    def connect(self, **options):
        options.setdefault("extensions", True)
        conn = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                            database="typed.db", autocommit=True, **options)
        self.addCleanup(conn.close)
        return conn

    def direct(self, sql, params=()):
        """What Python's sqlite3 reads in-process from the server's file."""
        db = sqlite3.connect(os.path.join(self.server.dir, "typed.db"))
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def table(self, conn, name, columns):
        conn.execute("DROP TABLE IF EXISTS %s" % name)
        conn.execute("CREATE TABLE %s(%s)" % (name, columns))

    def test_values_round_trip_by_type(self):
        conn = self.connect()
        self.assertTrue(conn.typed)
        self.table(conn, "v", "k INTEGER PRIMARY KEY, x")
        values = [
            -(1 << 63), (1 << 63) - 1, 0,
            -0.0, 5e-324, 1e308, 0.1,
            "nul\0inside", "\U0001F600 four bytes", "",
            None,
            b"", b"\xff", b"\0" + b"\xff" * 999999,
        ]
        cur = conn.cursor()
        for k, value in enumerate(values):
            cur.execute("INSERT INTO v VALUES (?, ?)", (k, value))
            self.assertEqual(cur.lastrowid, k)
            self.assertEqual(cur.rowcount, 1)
        stored = [x for (x,) in self.direct("SELECT x FROM v ORDER BY k")]
        read = [x for (x,) in cur.execute("SELECT x FROM v ORDER BY k").fetchall()]
        for value, s, r in zip(values, stored, read):
            with self.subTest(value=value if not isinstance(value, bytes) else len(value)):
                self.assertEqual(type(s), type(value))
                self.assertEqual(s, value)
                self.assertEqual(type(r), type(s))
                self.assertEqual(r, s)
                if isinstance(s, float):
                    self.assertEqual(math.copysign(1, r), math.copysign(1, s))
        self.assertIsNone(read[10])
        self.assertEqual(read[9], "")
        self.assertEqual(len(read), len(values))

    def test_parameters_by_name_and_rowcount(self):
        conn = self.connect()
        self.table(conn, "p", "a INTEGER, b TEXT, c BLOB, d REAL, e DATETIME, f")
        cur = conn.cursor()
        cur.executemany("INSERT INTO p (a, b) VALUES (:a, :b)",
                        [{"a": i, "b": "it's %d" % i} for i in range(5)])
        self.assertEqual(cur.rowcount, 5)
        cur.execute("UPDATE p SET c = ? WHERE a >= ?", (b"\x00", 3))
        self.assertEqual(cur.rowcount, 2)
        cur.execute("CREATE INDEX pi ON p(a)")
        self.assertEqual(cur.rowcount, -1)
        cur.execute("SELECT a, b, c, d, e, f, a + 1 FROM p WHERE b = ?", ("it's 4",))
        self.assertEqual(cur.fetchall(), [(4, "it's 4", b"\x00", None, None, None, 5)])
        codes = [d[1] for d in cur.description]
        self.assertEqual([d[0] for d in cur.description], ["a", "b", "c", "d", "e", "f", "a + 1"])
        self.assertEqual(codes[:6], ["INTEGER", "TEXT", "BLOB", "REAL", "DATETIME", None])
        self.assertEqual(codes[0], kelm.NUMBER)
        self.assertEqual(codes[1], kelm.STRING)
        self.assertEqual(codes[2], kelm.BINARY)
        self.assertEqual(codes[3], kelm.NUMBER)
        self.assertEqual(codes[4], kelm.DATETIME)
        self.assertNotEqual(codes[1], kelm.NUMBER)
        with self.assertRaises(kelm.ProgrammingError):
            cur.execute("INSERT INTO p (a) VALUES (?)", (object(),))
        with self.assertRaises(kelm.DataError):
            cur.execute("INSERT INTO p (a) VALUES (?)", (1 << 64,))

    def test_rows_beyond_the_first_reply(self):
        conn = self.connect(batch=3)
        self.table(conn, "r", "i")
        conn.cursor().executemany("INSERT INTO r VALUES (?)", [(i,) for i in range(10)])
        cur = conn.execute("SELECT i FROM r ORDER BY i")
        self.assertEqual(cur.fetchone(), (0,))
        self.assertEqual(cur.fetchmany(4), [(1,), (2,), (3,), (4,)])
        self.assertEqual(cur.fetchall(), [(i,) for i in range(5, 10)])
        self.assertEqual(cur.rowcount, 10)

    def test_errors_carry_sqlites_text_and_are_connection_attributes(self):
        conn = self.connect()
        self.table(conn, "e", "a UNIQUE, b NOT NULL, c CHECK (c > 0)")
        conn.execute("INSERT INTO e VALUES (1, 1, 1)")
        cases = [
            ("SELECT * FROM nosuch", kelm.OperationalError, "no such table: nosuch", 1),
            ("INSERT INTO e VALUES (1, 2, 2)", kelm.IntegrityError,
             "UNIQUE constraint failed: e.a", 2067),
            ("INSERT INTO e VALUES (2, 2, 0)", kelm.IntegrityError,
             "CHECK constraint failed: c > 0", 275),
            ("INSERT INTO e VALUES (3, NULL, 1)", kelm.IntegrityError,
             "NOT NULL constraint failed: e.b", 1299),
            ("SELEC 1", kelm.OperationalError, 'near "SELEC": syntax error', 1),
        ]
        for sql, cls, message, extended in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(cls) as caught:
                    conn.execute(sql)
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(caught.exception.extended_code, extended)
                self.assertIs(getattr(conn, cls.__name__), cls)
        for name in ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                     "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                     "NotSupportedError"]:
            self.assertIs(getattr(conn, name), getattr(kelm, name))
        # Access denied tells nothing but its code.
        with self.assertRaises(kelm.OperationalError) as caught:
            kelm.connect(port=self.server.port, user=USER, password="wrong", database="typed.db",
                         extensions=True)
        self.assertEqual(caught.exception.code, 1020)
        self.assertEqual(caught.exception.message, "access denied")

    def test_the_original_protocol_on_request(self):
        conn = self.connect(extensions=False)
        self.assertFalse(conn.typed)
        self.assertEqual(conn.execute("SELECT 1, NULL, ?", (2.5,)).fetchall(), [("1", "", "2.5")])


if __name__ == "__main__":
    unittest.main()
