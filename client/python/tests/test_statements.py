"""The kelm client against a real kelmserver: statements that return rows
whatever their first word, executemany all or nothing, and the
transaction's state, through the extension and through the original
commands."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kelm  # noqa: E402
from kelm import wire  # noqa: E402
from kelm_server import PASSWORD, USER, ServerTestCase  # noqa: E402


class StatementTestCase(ServerTestCase):

    DATABASES = ["s.db"]

    def connect(self, typed=True, **options):
        options.setdefault("autocommit", True)
        conn = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                            database="s.db", extensions=typed, **options)
        self.addCleanup(conn.close)
        return conn

    def fresh(self, conn, name="t"):
        conn.execute("DROP TABLE IF EXISTS %s" % name)
        conn.execute("CREATE TABLE %s (id INTEGER PRIMARY KEY, v TEXT NOT NULL)" % name)

    def values(self, name="t"):
        reader = self.connect()
        return [row[0] for row in reader.execute("SELECT v FROM %s ORDER BY id" % name)]


class RowsTest(StatementTestCase):

    def test_statements_that_return_rows_whatever_their_first_word(self):
        conn = self.connect()
        self.fresh(conn)
        conn.execute("INSERT INTO t VALUES (1, 'a')")
        cases = [
            ("PRAGMA table_info(t)", ["cid", "name", "type", "notnull", "dflt_value", "pk"],
             [(0, "id", "INTEGER", 0, None, 1), (1, "v", "TEXT", 1, None, 0)]),
            ("  /* c */ pragma page_size", ["page_size"], [(4096,)]),
            ("INSERT INTO t (v) VALUES ('b'), ('c') RETURNING id, v", ["id", "v"],
             [(2, "b"), (3, "c")]),
            ("UPDATE t SET v = v || '!' WHERE id > ? RETURNING v", ["v"], [("b!",), ("c!",)]),
            ("DELETE FROM t WHERE id = 3 RETURNING id", ["id"], [(3,)]),
            ("WITH x(n) AS (VALUES (7)) SELECT n FROM x", ["n"], [(7,)]),
        ]
        for sql, names, rows in cases:
            with self.subTest(sql=sql):
                cur = conn.execute(sql, (1,) if "?" in sql else None)
                self.assertEqual([d[0] for d in cur.description], names)
                self.assertEqual(cur.fetchall(), rows)
                self.assertEqual(cur.rowcount, len(rows))
        plan = conn.execute("EXPLAIN QUERY PLAN SELECT * FROM t WHERE id = 1")
        self.assertIn("detail", [d[0] for d in plan.description])
        self.assertTrue(plan.fetchall())
        self.assertTrue(conn.execute("EXPLAIN SELECT 1").fetchall())
        self.assertEqual(self.values(), ["a", "b!"])

    def test_statements_without_rows_have_no_description(self):
        conn = self.connect()
        self.fresh(conn)
        conn.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        cases = [
            ("PRAGMA user_version = 3", -1),
            ("WITH d(i) AS (VALUES (1), (2)) DELETE FROM t WHERE id IN d", 2),
            ("UPDATE t SET v = 'returning'", 0),
        ]
        for sql, rowcount in cases:
            with self.subTest(sql=sql):
                cur = conn.execute(sql)
                self.assertIsNone(cur.description)
                self.assertEqual(cur.rowcount, rowcount)
                with self.assertRaises(kelm.ProgrammingError):
                    cur.fetchone()
        self.assertEqual(conn.execute("PRAGMA user_version").fetchall(), [(3,)])

    def test_returning_inside_a_transaction_commits_or_rolls_back(self):
        conn = self.connect(autocommit=False)
        self.fresh(conn)
        ids = conn.execute("INSERT INTO t (v) VALUES ('x') RETURNING id").fetchall()
        self.assertTrue(conn.in_transaction)
        self.assertEqual(self.values(), [])
        conn.rollback()
        self.assertEqual(self.values(), [])
        self.assertEqual(ids, [(1,)])

    def test_original_commands_return_what_select_allows(self):
        conn = self.connect(typed=False)
        self.fresh(conn)
        conn.execute("INSERT INTO t VALUES (1, 'a')")
        cur = conn.execute("PRAGMA table_info(t)")
        self.assertEqual([d[0] for d in cur.description][:3], ["cid", "name", "type"])
        self.assertEqual([row[1] for row in cur.fetchall()], ["id", "v"])
        self.assertTrue(conn.execute("EXPLAIN SELECT 1").fetchall())
        # What SELECT refuses runs as EXEC: a PRAGMA that sets, a WITH that writes.
        for sql in ["PRAGMA user_version = 5",
                    "WITH d(i) AS (VALUES (9)) INSERT INTO t SELECT i, 'w' FROM d"]:
            with self.subTest(sql=sql):
                self.assertIsNone(conn.execute(sql).description)
        self.assertEqual(conn.execute("PRAGMA user_version").fetchall(), [("5",)])
        # A write that returns rows cannot run: it is refused before it is sent.
        with self.assertRaises(kelm.NotSupportedError) as caught:
            conn.execute("INSERT INTO t (v) VALUES ('r') RETURNING id")
        self.assertIn("RETURNING", str(caught.exception))
        self.assertEqual(self.values(), ["a", "w"])


# executemany as each mode sends it: EXEC_MANY (when the server offers it),
# one EXEC per row, and EXEC texts of the original commands.
MODES = ["bulk", "each", "original"]


class ExecuteManyTest(StatementTestCase):

    def connect_mode(self, mode, **options):
        conn = self.connect(typed=mode != "original", **options)
        if mode == "bulk" and not conn._bulk:
            self.skipTest("the server does not offer %s" % wire.EXTENSION_EXEC_MANY)
        if mode == "each":
            conn._bulk = False
        return conn

    def test_rows_in_autocommit_and_in_a_transaction(self):
        # More than one EXEC_MANY request's worth of rows.
        rows = [(i, "v%d %s" % (i, "x" * 2000)) for i in range(2500)]
        for mode in MODES:
            for autocommit in (True, False):
                with self.subTest(mode=mode, autocommit=autocommit):
                    conn = self.connect_mode(mode, autocommit=autocommit)
                    self.fresh(conn)
                    cur = conn.cursor()
                    cur.executemany("INSERT INTO t VALUES (?, ?)", iter(rows))
                    if mode != "original":
                        self.assertEqual(cur.rowcount, len(rows))
                        self.assertEqual(cur.lastrowid, 2499)
                    self.assertEqual(conn.in_transaction, not autocommit)
                    self.assertEqual(len(self.values()), 0 if not autocommit else len(rows))
                    conn.commit()
                    self.assertEqual(self.values(), [v for _, v in rows])

    def test_a_failing_row_leaves_none_of_the_call(self):
        # Row 3 breaks NOT NULL; before it, rows that would be stored.
        rows = [(1, "a"), (2, "b"), (3, None), (4, "d")]
        for mode in MODES:
            with self.subTest(mode=mode, autocommit=True):
                conn = self.connect_mode(mode)
                self.fresh(conn)
                with self.assertRaises(kelm.IntegrityError):
                    conn.executemany("INSERT INTO t VALUES (?, ?)", rows)
                self.assertFalse(conn.in_transaction)
                self.assertEqual(self.values(), [])
            with self.subTest(mode=mode, autocommit=False):
                conn = self.connect_mode(mode, autocommit=False)
                self.fresh(conn)
                conn.execute("INSERT INTO t VALUES (10, 'before')")
                with self.assertRaises(kelm.IntegrityError):
                    conn.executemany("INSERT INTO t VALUES (?, ?)", rows)
                # The transaction stays open, with what came before the call.
                self.assertTrue(conn.in_transaction)
                conn.execute("INSERT INTO t VALUES (11, 'after')")
                conn.commit()
                self.assertEqual(self.values(), ["before", "after"])

    def test_a_row_that_cannot_be_sent_leaves_none_of_the_call(self):
        # The bad row comes after enough rows to fill a request of their own.
        rows = [(i, "x" * 1000) for i in range(6000)] + [(6000, object())]
        for mode in MODES:
            with self.subTest(mode=mode):
                conn = self.connect_mode(mode)
                self.fresh(conn)
                with self.assertRaises(kelm.ProgrammingError):
                    conn.executemany("INSERT INTO t VALUES (?, ?)", rows)
                self.assertFalse(conn.in_transaction)
                self.assertEqual(self.values(), [])

    def test_named_parameters_and_statements_that_return_rows(self):
        conn = self.connect()
        self.fresh(conn)
        cur = conn.cursor()
        cur.executemany("INSERT INTO t VALUES (:id, :v)", [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}])
        self.assertEqual(cur.rowcount, 2)
        cur.executemany("UPDATE t SET v = v || ? WHERE id >= ?", [("!", 1), ("?", 2)])
        self.assertEqual(cur.rowcount, 3)
        self.assertEqual(self.values(), ["a!", "b!?"])
        with self.assertRaises(kelm.ProgrammingError):
            cur.executemany("SELECT ?", [(1,)])


class TransactionStateTest(StatementTestCase):

    def test_close_and_with_blocks(self):
        for typed in (True, False):
            with self.subTest(typed=typed):
                conn = self.connect(typed=typed, autocommit=False)
                self.fresh(conn)
                conn.commit()
                with conn:
                    conn.execute("INSERT INTO t VALUES (1, 'kept')")
                with self.assertRaises(KeyError):
                    with conn:
                        conn.execute("INSERT INTO t VALUES (2, 'undone')")
                        raise KeyError("in the block")
                self.assertFalse(conn.closed)
                conn.execute("INSERT INTO t VALUES (3, 'lost at close')")
                conn.close()
                self.assertEqual(self.values(), ["kept"])

    def test_state_from_the_server(self):
        conn = self.connect()
        if not conn._state_known:
            self.skipTest("the server does not offer %s" % wire.EXTENSION_TRANSACTION_STATE)
        self.fresh(conn)
        steps = [
            ("BEGIN", True),
            ("INSERT INTO t VALUES (1, NULL)", True),   # fails; the transaction stays
            ("COMMIT", False),
            ("SAVEPOINT a", True),
            ("RELEASE a", False),                        # the outermost savepoint commits
            ("BEGIN", True),
            ("INSERT OR ROLLBACK INTO t VALUES (1, NULL)", False),  # fails and rolls back
        ]
        for sql, expected in steps:
            with self.subTest(sql=sql):
                try:
                    conn.execute(sql)
                except kelm.IntegrityError:
                    pass
                self.assertEqual(conn.in_transaction, expected)


if __name__ == "__main__":
    unittest.main()
