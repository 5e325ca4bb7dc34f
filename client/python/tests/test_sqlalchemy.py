"""The kelm SQLAlchemy dialect: its URLs, its refusal of a server without
the extension, and pandas through it against a real kelmserver (to_sql,
read_sql and read_sql_table give the frames that the same calls give on
local SQLite, and warn of nothing). SQLAlchemy's own dialect suite runs in
sqlalchemy_suite/."""

import datetime
import os
import shutil
import sys
import tempfile
import unittest
import warnings

# SQLAlchemy 1.4 warns once per process that pandas 1.5 calls its 1.x API
# (Engine.execute of a text), whatever the dialect; the variable is its own
# switch for that one notice.
os.environ.setdefault("SQLALCHEMY_SILENCE_UBER_WARNING", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pandas  # noqa: E402
import sqlalchemy  # noqa: E402
from sqlalchemy.dialects import registry  # noqa: E402

import kelm  # noqa: E402
from kelm_server import PASSWORD, USER, ServerTestCase  # noqa: E402

registry.register("kelm", "kelm.sqlalchemy", "KelmDialect")


class UrlTest(unittest.TestCase):

    def test_connect_arguments_of_a_url(self):
        cases = [
            ("kelm://u:p@db.example:4000/shop.db",
             {"host": "db.example", "port": 4000, "user": "u", "password": "p",
              "database": "shop.db"}),
            ("kelm:///dir/shop.db",
             {"host": "127.0.0.1", "port": kelm.DEFAULT_PORT, "user": "", "password": "",
              "database": "dir/shop.db"}),
            ("kelm://u:p%7Cq@h/a.db?batch=50&compress=true&timeout=2.5",
             {"host": "h", "port": kelm.DEFAULT_PORT, "user": "u", "password": "p|q",
              "database": "a.db", "batch": 50, "compress": True, "timeout": 2.5}),
            ("kelm://u:p@/a.db?host=db1:4000,db2",
             {"host": "db1:4000,db2", "port": kelm.DEFAULT_PORT, "user": "u", "password": "p",
              "database": "a.db"}),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                engine = sqlalchemy.create_engine(url)
                self.assertEqual(engine.dialect.create_connect_args(engine.url), ([], expected))
                self.assertEqual((engine.dialect.name, engine.dialect.driver), ("sqlite", "kelm"))


class DialectTest(ServerTestCase):

    DATABASES = ["frames.db"]

    def url(self):
        return "kelm://%s:%s@127.0.0.1:%d/frames.db" % (USER, PASSWORD, self.server.port)

    def test_a_server_without_the_extension_is_refused(self):
        engine = sqlalchemy.create_engine(self.url(), connect_args={"extensions": False})
        self.addCleanup(engine.dispose)
        with self.assertRaises(sqlalchemy.exc.DBAPIError) as caught:
            engine.connect()
        self.assertIsInstance(caught.exception.orig, kelm.NotSupportedError)
        self.assertIn("extension", str(caught.exception))

    def test_isolation_levels_are_the_clients(self):
        engine = sqlalchemy.create_engine(self.url(), future=True)
        self.addCleanup(engine.dispose)
        with engine.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS iso")
            conn.exec_driver_sql("CREATE TABLE iso (a)")
        reader = kelm.connect(port=self.server.port, user=USER, password=PASSWORD,
                              database="frames.db", autocommit=True)
        self.addCleanup(reader.close)

        def count():
            return reader.execute("SELECT count(*) FROM iso").fetchone()[0]

        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            self.assertTrue(conn.connection.dbapi_connection.autocommit)
            conn.exec_driver_sql("INSERT INTO iso VALUES (1)")
            self.assertEqual(count(), 1)
        with engine.connect() as conn:
            self.assertFalse(conn.connection.dbapi_connection.autocommit)
            self.assertEqual(conn.get_isolation_level(), "SERIALIZABLE")
            conn.exec_driver_sql("INSERT INTO iso VALUES (2)")
            self.assertTrue(conn.connection.dbapi_connection.in_transaction)
            self.assertEqual(count(), 1)
        # Back in the pool, the connection was rolled back.
        self.assertEqual(count(), 1)


class PandasTest(ServerTestCase):

    DATABASES = ["frames.db"]

    def engines(self):
        local = tempfile.mkdtemp(prefix="kelm-pandas-")
        self.addCleanup(shutil.rmtree, local, True)
        kelm = sqlalchemy.create_engine(
            "kelm://%s:%s@127.0.0.1:%d/frames.db" % (USER, PASSWORD, self.server.port))
        sqlite = sqlalchemy.create_engine("sqlite:///%s/frames.db" % local)
        for engine in (kelm, sqlite):
            self.addCleanup(engine.dispose)
        return {"kelm": kelm, "sqlite": sqlite}

    def test_round_trips_match_local_sqlite_and_warn_of_nothing(self):
        frame = pandas.DataFrame({
            "id": [1, 2, 3],
            "name": ["Ada", "O'Brien", None],
            "score": [1.5, float("nan"), -0.0],
            "seen": [datetime.datetime(2024, 2, 29, 13, 5, 7, 123456),
                     datetime.datetime(1999, 12, 31), None],
            "ok": [True, False, True],
            "raw": [b"\x00\xff", b"", None],
        })
        results = {}
        for name, engine in self.engines().items():
            with self.subTest(engine=name):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    written = frame.to_sql("people", engine, index=False, if_exists="replace")
                    frame.iloc[:1].to_sql("people", engine, index=False, if_exists="append",
                                          method="multi")
                    results[name] = (
                        written,
                        pandas.read_sql("SELECT * FROM people ORDER BY id", engine),
                        pandas.read_sql_table("people", engine, parse_dates=["seen"]),
                        pandas.read_sql(sqlalchemy.text("SELECT name FROM people WHERE id = :i"),
                                        engine, params={"i": 2}),
                        pandas.read_sql_query("PRAGMA table_info(people)", engine),
                    )
                self.assertEqual([str(w.message) for w in caught], [])
        kelm, sqlite = results["kelm"], results["sqlite"]
        self.assertEqual(kelm[0], sqlite[0])
        for got, expected in zip(kelm[1:], sqlite[1:]):
            pandas.testing.assert_frame_equal(got, expected)
        table = kelm[2]
        self.assertEqual(len(table), 4)
        self.assertEqual(table["seen"][0], pandas.Timestamp(2024, 2, 29, 13, 5, 7, 123456))
        self.assertEqual(list(kelm[3]["name"]), ["O'Brien"])


if __name__ == "__main__":
    unittest.main()
