"""Logins by SCRAM-SHA-256 through the real server: the password never
crosses the network, a wrong one is refused, and a client told to keep its
password to itself refuses a server that offers no SCRAM."""

import socket
import threading
import unittest

import kelm
from kelm_server import PASSWORD, USER, ServerTestCase


class Recorder:
    """A relay between a client and the server that keeps every byte."""

    def __init__(self, port):
        self.bytes = bytearray()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._relay, args=(port,), daemon=True)
        self._thread.start()

    def _relay(self, port):
        client, _ = self._listener.accept()
        upstream = socket.create_connection(("127.0.0.1", port))

        def pump(source, target):
            while True:
                data = source.recv(65536)
                if not data:
                    target.shutdown(socket.SHUT_WR)
                    return
                self.bytes += data
                target.sendall(data)

        back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        back.start()
        pump(client, upstream)
        back.join(10)
        client.close()
        upstream.close()

    def join(self):
        self._thread.join(10)
        self._listener.close()


class ScramLoginTest(ServerTestCase):
    def test_the_password_never_crosses_the_network(self):
        recorder = Recorder(self.server.port)
        with kelm.connect(port=recorder.port, user=USER, password=PASSWORD, database="main.db",
                          clear_password=False) as connection:
            cursor = connection.cursor()
            cursor.execute("SELECT 6 * 7")
            self.assertEqual(cursor.fetchone(), (42,))
        connection.close()
        recorder.join()
        self.assertIn(b"n=alice,r=", bytes(recorder.bytes))  # the exchange did happen
        self.assertNotIn(PASSWORD.encode(), bytes(recorder.bytes))

    def test_a_wrong_password_or_an_unknown_user_is_refused(self):
        for user, password in ((USER, "wrong"), ("nobody", PASSWORD)):
            with self.subTest(user=user, password=password):
                with self.assertRaises(kelm.OperationalError) as caught:
                    kelm.connect(port=self.server.port, user=user, password=password, database="main.db")
                self.assertEqual(caught.exception.code, 1020)

    def test_a_client_that_keeps_its_password_refuses_a_clear_login(self):
        with self.assertRaises(kelm.NotSupportedError):
            kelm.connect(port=self.server.port, user=USER, password=PASSWORD, database="main.db",
                         extensions=False, clear_password=False)


if __name__ == "__main__":
    unittest.main()
