"""kelmpasswd's verifiers, checked against Python's own PBKDF2 and HMAC."""

import base64
import hashlib
import hmac
import os
import re
import subprocess
import unittest

KELMPASSWD = os.path.join(os.environ["KELM_BUILD_DIR"], "kelmpasswd")
VERIFIER = re.compile(r"SCRAM-SHA-256\$(\d+):([A-Za-z0-9+/=]+)\$([A-Za-z0-9+/=]+):([A-Za-z0-9+/=]+)")


def run(stdin, *args):
    return subprocess.run([KELMPASSWD, *args], input=stdin, capture_output=True, check=False)


class KelmpasswdTest(unittest.TestCase):
    def test_verifier_holds_the_keys_of_the_password(self):
        for password, args, iterations in [
            (b"pencil", [], 4096),
            ("pässwörd with spaces".encode(), ["--iterations", "10000"], 10000),
        ]:
            with self.subTest(password=password):
                done = run(password + b"\n", *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                match = VERIFIER.fullmatch(done.stdout.decode().rstrip("\n"))
                self.assertIsNotNone(match, done.stdout)
                self.assertEqual(int(match.group(1)), iterations)
                salt = base64.b64decode(match.group(2))
                salted = hashlib.pbkdf2_hmac("sha256", password, salt, iterations)
                client_key = hmac.new(salted, b"Client Key", "sha256").digest()
                self.assertEqual(base64.b64decode(match.group(3)), hashlib.sha256(client_key).digest())
                self.assertEqual(base64.b64decode(match.group(4)), hmac.new(salted, b"Server Key", "sha256").digest())

    def test_each_run_draws_a_new_salt(self):
        first, second = run(b"same\n").stdout, run(b"same\n").stdout
        self.assertNotEqual(first, second)

    def test_bad_input_is_refused_with_a_reason(self):
        for stdin, args, code, reason in [
            (b"\n", [], 1, b"empty"),
            (b"", [], 1, b"no password"),
            (b"a|b\n", [], 1, b"'|'"),
            (b"x\n", ["--iterations", "100"], 1, b"--iterations"),
            (b"x\n", ["--nonsense"], 2, b"usage"),
        ]:
            with self.subTest(args=args, stdin=stdin):
                done = run(stdin, *args)
                self.assertEqual(done.returncode, code)
                self.assertIn(reason, done.stderr)
                self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    unittest.main()
