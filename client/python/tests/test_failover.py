"""A connection given several servers (host="a:1,b:2") against two real
kelmservers serving the same file: it opens on the first that answers, goes
on through the next when its server dies between requests, reports a
request whose connection was lost while it ran as of unknown outcome
without sending it again, and gives up a connection whose transaction was
lost. Each test runs through the extension and through the original
commands."""

import os
import shutil
import socket
import sqlite3
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kelm  # noqa: E402
from kelm import connection as kelm_connection  # noqa: E402
from kelm import errors as kelm_errors  # noqa: E402
from kelm_server import PASSWORD, USER, TestServer, eventually  # noqa: E402


def refusing_port():
    """A port on 127.0.0.1 that nobody listens on: bound, never listening."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class HoldingRelay:
    """A TCP relay to a server's port. A request holding `marker` reaches the
    server while its reply is held back (wait_held() returns once it came);
    cut() ends every relayed connection at once."""

    def __init__(self, port, marker=b"no marker is sent"):
        self.target = port
        self.marker = marker
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.held = threading.Event()
        self.sockets = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._relay, args=(client,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _relay(self, client):
        server = socket.create_connection(("127.0.0.1", self.target))
        with self.lock:
            self.sockets += [client, server]
        holding = [False]

        def pump(source, sink, from_client):
            seen = b""
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    if from_client:
                        seen = (seen + data)[-len(self.marker) - 65536:]
                        holding[0] = holding[0] or self.marker in seen
                    elif holding[0]:
                        self.held.set()
                        continue
                    sink.sendall(data)
            except OSError:
                pass
            for sock in (client, server):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(server, client, False), daemon=True)
        back.start()
        pump(client, server, True)
        back.join()
        with self.lock:
            self.sockets = [s for s in self.sockets if s not in (client, server)]
        client.close()
        server.close()

    def wait_held(self):
        self.held.wait()

    def cut(self):
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        self.cut()


class ServersTest(unittest.TestCase):

    def test_host_lists_read_as_their_text_says(self):
        cases = [
            ("db1", [("db1", 5000)]),
            ("db1:7,db2", [("db1", 7), ("db2", 5000)]),
            (" 10.0.0.1:12069 , db2:65535 ", [("10.0.0.1", 12069), ("db2", 65535)]),
            ("", None), ("a,,b", None), ("a,", None), (":7", None), ("a:0", None),
            ("a:65536", None), ("a:x", None), ("a:", None), ("a:\u0661", None),
        ]
        for text, want in cases:
            with self.subTest(host=text):
                if want is None:
                    with self.assertRaises(kelm.ProgrammingError):
                        kelm_connection._servers(text, 5000)
                else:
                    self.assertEqual(kelm_connection._servers(text, 5000), want)

    def test_none_reachable_names_each(self):
        first, second = refusing_port(), refusing_port()
        with self.assertRaises(kelm.OperationalError) as caught:
            kelm.connect(host="127.0.0.1:%d,127.0.0.1:%d" % (first, second), user=USER,
                         password=PASSWORD, database="t.db")
        self.assertEqual(caught.exception.code, kelm_errors.ERROR_CONNECT)
        message = caught.exception.message
        self.assertTrue(message.startswith("no server could be reached: 127.0.0.1:%d: " % first), message)
        self.assertIn("; 127.0.0.1:%d: " % second, message)

    def test_a_servers_own_unknown_outcome_reads_as_the_clients_own(self):
        error = kelm_errors.error_for_status(1070)
        self.assertIsInstance(error, kelm.OperationalError)
        self.assertEqual((error.code, error.message), (1070, "unknown outcome, the write may have committed"))
        self.assertEqual(kelm.status_text(1070), "unknown outcome, the write may have committed")


class FailoverBase(unittest.TestCase):
    """Two servers granting USER the same file, by its full name, in a
    directory of the test's own."""

    EXTENSIONS = True

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelm-failover-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.file = os.path.join(self.dir, "t.db")
        self.servers = []
        for _ in range(2):
            server = TestServer(["REQUESTPAUSE=0", "DATABASENAME=" + self.file,
                                 "SECURITY=%s|%s" % (USER, PASSWORD)])
            self.addCleanup(server.cleanup)
            server.start()
            self.servers.append(server)
        with self.connect([self.servers[0].port], autocommit=True) as setup:
            setup.execute("CREATE TABLE t(a)")
        setup.close()

    def connect(self, ports, **options):
        conn = kelm.connect(host=",".join("127.0.0.1:%d" % port for port in ports), user=USER,
                            password=PASSWORD, database=self.file, extensions=self.EXTENSIONS, **options)
        self.addCleanup(conn.close)
        return conn

    def kill(self, index):
        process = self.servers[index].process
        process.kill()
        process.wait()

    @staticmethod
    def sees_the_loss(conn):
        """Waits until the connection's end reaches the client (the server's
        side closes as the process dies, and arrives a moment later); with
        a FETCH sent ahead, its reply waits for the end anyway."""
        return eventually(lambda: conn._channel._owed or not conn._channel.idle())

    def relay(self, **options):
        relay = HoldingRelay(self.servers[0].port, **options)
        self.addCleanup(relay.close)
        return relay

    def writable(self):
        """True when no connection holds a write lock on the file."""
        db = sqlite3.connect(self.file, timeout=0, isolation_level=None)
        try:
            db.execute("BEGIN IMMEDIATE")
            db.execute("ROLLBACK")
            return True
        except sqlite3.OperationalError:
            return False
        finally:
            db.close()

    def count(self, value):
        db = sqlite3.connect(self.file)
        try:
            return db.execute("SELECT count(*) FROM t WHERE a = ?", (value,)).fetchone()[0]
        finally:
            db.close()

    def test_an_idle_connection_goes_on_through_the_next_server(self):
        first, second = self.servers[0].port, self.servers[1].port
        conn = self.connect([refusing_port(), first, second], batch=1)
        self.assertEqual(conn._channel.peer, "127.0.0.1:%d" % first)
        conn.execute("INSERT INTO t VALUES (1), (2), (3)")
        conn.commit()
        rows = conn.execute("SELECT a FROM t ORDER BY a")
        self.assertEqual(rows.fetchone()[0], 1 if self.EXTENSIONS else "1")

        self.kill(0)
        self.assertTrue(self.sees_the_loss(conn))
        conn.execute("INSERT INTO t VALUES (4)")
        conn.commit()
        self.assertEqual(conn._channel.peer, "127.0.0.1:%d" % second)
        # The rows were read through the lost connection: they are gone.
        with self.assertRaises(kelm.OperationalError) as caught:
            rows.fetchall()
        self.assertEqual(caught.exception.code, kelm_errors.ERROR_CLOSED)
        self.assertEqual(len(conn.execute("SELECT a FROM t").fetchall()), 4)

    def test_a_request_in_flight_is_of_unknown_outcome_and_never_sent_again(self):
        relay = self.relay(marker=b"held-request")
        conn = self.connect([relay.port, self.servers[1].port], autocommit=True)
        outcome = []

        def request():
            try:
                conn.execute("INSERT INTO t VALUES ('held-request')")
                outcome.append(None)
            except kelm.Error as e:
                outcome.append(e)

        thread = threading.Thread(target=request)
        thread.start()
        relay.wait_held()
        self.kill(0)
        thread.join()
        error, = outcome
        self.assertIsInstance(error, kelm.OperationalError)
        self.assertEqual((error.code, error.message), (1070, "unknown outcome, the write may have committed"))
        # It had committed, and it ran once: the client did not send it again.
        self.assertEqual(self.count("held-request"), 1)

        conn.execute("INSERT INTO t VALUES ('after')")
        self.assertEqual(conn._channel.peer, "127.0.0.1:%d" % self.servers[1].port)
        self.assertEqual(self.count("held-request"), 1)
        self.assertEqual(self.count("after"), 1)

    def test_a_read_in_flight_is_not_sent_again_either(self):
        relay = self.relay(marker=b"held-read")
        conn = self.connect([relay.port, self.servers[1].port], autocommit=True)
        outcome = []
        thread = threading.Thread(target=lambda: outcome.append(
            self.raised(lambda: conn.execute("SELECT 'held-read'"))))
        thread.start()
        relay.wait_held()
        relay.cut()
        thread.join()
        self.assertEqual(outcome[0].code, 1070)
        # Cut alone, the first server still runs: the database opens there again.
        self.assertEqual(len(conn.execute("SELECT 2").fetchall()), 1)

    @staticmethod
    def raised(call):
        try:
            call()
        except kelm.Error as e:
            return e
        return None

    def test_a_connection_whose_transaction_was_lost_fails_until_closed(self):
        cases = [
            # (autocommit, statements, lost)
            (False, ["INSERT INTO t VALUES ('lost')"], True),
            (False, ["INSERT INTO t VALUES ('kept')", "COMMIT"], False),
            (True, ["BEGIN", "INSERT INTO t VALUES ('lost')"], True),
            (True, ["SAVEPOINT a"], True),
            (True, ["BEGIN", "ROLLBACK"], False),
            (True, ["INSERT INTO t VALUES ('kept')"], False),
        ]
        relay = self.relay()
        for autocommit, statements, lost in cases:
            with self.subTest(autocommit=autocommit, statements=statements):
                conn = self.connect([relay.port, self.servers[1].port], autocommit=autocommit)
                for statement in statements:
                    if statement == "COMMIT":
                        conn.commit()
                    else:
                        conn.execute(statement)
                relay.cut()
                self.assertTrue(self.sees_the_loss(conn))
                if not lost:
                    self.assertEqual(len(conn.execute("SELECT 1").fetchall()), 1)
                    self.assertEqual(conn._channel.peer, "127.0.0.1:%d" % self.servers[1].port)
                    conn.close()
                    continue
                # Nothing is sent: the transaction cannot be had again.
                for attempt in (lambda: conn.execute("INSERT INTO t VALUES ('after the loss')"),
                                lambda: conn.execute("SELECT 1"),
                                conn.commit, conn.rollback):
                    error = self.raised(attempt)
                    self.assertIsInstance(error, kelm.OperationalError)
                    self.assertEqual(error.code, kelm_errors.ERROR_TRANSACTION_LOST)
                conn.close()
                self.assertTrue(conn.closed)
                # The first server rolls back what the lost connection left
                # open at its next sweep; the next case writes.
                self.assertTrue(eventually(self.writable))
        self.assertEqual(self.count("after the loss"), 0)
        self.assertEqual(self.count("lost"), 0)


class FailoverTypedTest(FailoverBase):
    EXTENSIONS = True


class FailoverOriginalTest(FailoverBase):
    EXTENSIONS = False


del FailoverBase


if __name__ == "__main__":
    unittest.main()
