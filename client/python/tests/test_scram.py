"""The client's SCRAM-SHA-256 exchange against RFC 7677's example."""

import unittest

from kelm.scram import ClientExchange, ScramError

SERVER_FIRST = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"


class ScramTest(unittest.TestCase):
    def test_rfc_example_byte_for_byte(self):
        exchange = ClientExchange(nonce="rOprNGfwEbeRWgbNEkqO")
        self.assertEqual(exchange.start("user"), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO")
        self.assertEqual(
            exchange.finish(SERVER_FIRST, "pencil"),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
        )
        self.assertTrue(exchange.verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="))
        self.assertFalse(exchange.verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5="))

    def test_names_are_escaped(self):
        self.assertEqual(ClientExchange(nonce="x").start("a,b=c"), "n,,n=a=2Cb=3Dc,r=x")

    def test_bad_server_messages_are_refused(self):
        for server_first in [
            "",
            "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  # nothing added to the nonce
            "r=another,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
            "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=100",
            "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999",
            "r=rOprNGfwEbeRWgbNEkqOx,s=%%%,i=4096",
            "r=rOprNGfwEbeRWgbNEkqOx,i=4096,s=W22ZaJ0SNY7soEsUEjb6gQ==",
            "r=rOprNGfwEbeRWgbNEkqOx,s=,i=4096",
        ]:
            with self.subTest(server_first=server_first):
                exchange = ClientExchange(nonce="rOprNGfwEbeRWgbNEkqO")
                exchange.start("user")
                with self.assertRaises(ScramError):
                    exchange.finish(server_first, "pencil")
        self.assertFalse(ClientExchange().verify("v=anything"))


if __name__ == "__main__":
    unittest.main()
