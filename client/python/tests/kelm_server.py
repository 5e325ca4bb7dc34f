"""Runs a real kelmserver for the tests.

The program reads kelmserver.ini beside its own file, so each TestServer
copies the built program into a temporary directory of its own (unless it
is given an installed program to run in place) and writes the ini there.
Without a PORT line the system picks the port; start() finds it through
/proc, so tests can run in parallel. The server's working directory is the
temporary directory, so relative database names land there.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

_POLL_SECONDS = 0.005
_PR_SET_PDEATHSIG = 1


def eventually(condition, timeout=30.0):
    """Polls `condition` every millisecond until it holds; False when it
    still does not after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def build_dir():
    """The build tree holding kelmserver, from KELM_BUILD_DIR."""
    path = os.environ.get("KELM_BUILD_DIR")
    if not path:
        raise RuntimeError("KELM_BUILD_DIR must name the build directory")
    return path


def ini_text(lines):
    """The lines joined with CR LF line ends, as the server reads them."""
    return "".join(line + "\r\n" for line in lines)


def _die_with_parent():
    # The server is killed when the test process dies, so that no server
    # outlives a crashed or timed-out test run.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def _socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target.endswith("]"):
            inodes.add(int(target[8:-1]))
    return inodes


def _listening_ports():
    """The local port of every IPv4 TCP socket in the LISTEN state, by inode."""
    ports = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) < 10 or fields[3] != "0A":
                continue
            ports[int(fields[9])] = int(fields[1].rsplit(":", 1)[1], 16)
    return ports


class TestServer:
    """One kelmserver process in a temporary directory."""

    def __init__(self, ini_lines, program=None, work_dir=None, env=None):
        """`ini_lines` are written to kelmserver.ini after a first line
        IPADDRESS=127.0.0.1. With `program` given, that installed program is
        run where it is (its kelmserver.ini, or the file that a link of that
        name points to, is rewritten) and `work_dir` is its working
        directory; otherwise the built program is copied. `env` replaces
        the server's environment when given."""
        self.dir = tempfile.mkdtemp(prefix="kelm-pytest-")
        if program is None:
            program = os.path.join(self.dir, "kelmserver")
            shutil.copy2(os.path.join(build_dir(), "kelmserver"), program)
        self.program = program
        self.work_dir = work_dir or self.dir
        # Beside the real file: the server resolves links to its program.
        self.ini_path = os.path.join(os.path.dirname(os.path.realpath(program)), "kelmserver.ini")
        self.ini_lines = ["IPADDRESS=127.0.0.1"] + list(ini_lines)
        self.env = env
        self.process = None
        self.port = 0

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, timeout=10.0):
        """Starts the server and waits until it listens. Raises RuntimeError
        with its standard error when it ends or does not listen in time."""
        with open(self.ini_path, "w", newline="") as ini:
            ini.write(ini_text(self.ini_lines))
        self._stdout = open(self.path("stdout.txt"), "wb")
        self._stderr = open(self.path("stderr.txt"), "wb")
        self.process = subprocess.Popen(
            [self.program], cwd=self.work_dir, stdin=subprocess.DEVNULL,
            stdout=self._stdout, stderr=self._stderr, env=self.env, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("kelmserver ended with status %d before listening: %s"
                                   % (self.process.returncode, self.stderr()))
            listening = _listening_ports()
            ports = [listening[i] for i in _socket_inodes(self.process.pid) if i in listening]
            if ports:
                self.port = ports[0]
                return
            if time.monotonic() >= deadline:
                raise RuntimeError("kelmserver did not listen within %.0f s: %s"
                                   % (timeout, self.stderr()))
            time.sleep(_POLL_SECONDS)

    def stderr(self):
        with open(self.path("stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, timeout=15.0):
        """Sends SIGTERM and returns the exit code (-N when signal N ended
        it); kills the server when it does not end in time and returns None."""
        if self.process is None:
            return None
        code = None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        self._stdout.close()
        self._stderr.close()
        return code

    def cleanup(self):
        """Stops a running server and removes the temporary directory."""
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# The user every test server grants its databases to.
USER, PASSWORD = "alice", "s3cret"


class ServerTestCase(unittest.TestCase):
    """Starts one server for the class, granting USER on a database of its
    own to each test; checks that the server stops cleanly on SIGTERM."""

    DATABASES = ["main.db", "other.db"]

    @classmethod
    def setUpClass(cls):
        lines = ["REQUESTPAUSE=0"]
        for name in cls.DATABASES:
            lines += ["DATABASENAME=" + name, "SECURITY=%s|%s" % (USER, PASSWORD)]
        cls.server = TestServer(lines)
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        stderr = cls.server.stderr()
        cls.server.cleanup()
        if code != 0:
            raise AssertionError("kelmserver exited with %r on SIGTERM: %s" % (code, stderr))
