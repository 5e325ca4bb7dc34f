"""Installs the build tree into a temporary prefix with `cmake --install`,
checks the layout, then runs the installed server and talks to it through
everything a user installs: the C++ client library and its header, the
shell, and the Python client installed with pip.

Reads the build's CMakeCache.txt (from KELM_BUILD_DIR) for the cmake
program, the compiler and the layout directories.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "client", "python", "tests"))

from kelm_server import TestServer, build_dir  # noqa: E402

# Debian's interpreter, for which scripts/bootstrap installs pip, setuptools
# and wheel: the offline pip install needs all three.
PIP_PYTHON = "/usr/bin/python3"
USER, PASSWORD = "installer", "pw-for-the-install-test"


def read_cache(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def run(args, **options):
    """Runs a program; fails the test with its output when it fails."""
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s"
                             % (" ".join(args), done.returncode, done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


CLIENT_EXAMPLE = textwrap.dedent("""\
    #include <kelm/kelm_client.h>
    #include <cstdio>
    #include <cstdlib>

    int main(int argc, char** argv) {
      if (argc != 2) return 2;
      kelm::Client client;
      kelm::Status s = client.Connect("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])));
      uint32_t db = 0;
      if (s.ok()) s = client.Use("%(user)s", "%(password)s", "installed.db", &db);
      if (s.ok()) s = client.Exec(db, "CREATE TABLE IF NOT EXISTS t (a)");
      if (s.ok()) s = client.Exec(db, "INSERT INTO t VALUES ('from C++')");
      kelm::ResultSet result;
      if (s.ok()) s = client.QueryAll(db, "SELECT a FROM t", &result);
      if (!s.ok()) {
        std::fprintf(stderr, "%%s\\n", s.ToString().c_str());
        return 1;
      }
      for (const auto& row : result.rows) std::printf("%%s\\n", row[0].c_str());
      client.Disconnect(db);
      return 0;
    }
    """) % {"user": USER, "password": PASSWORD}

PYTHON_EXAMPLE = textwrap.dedent("""\
    import sys
    import kelm
    assert kelm.__file__.startswith(sys.argv[2]), kelm.__file__
    with kelm.connect(port=int(sys.argv[1]), user=%r, password=%r,
                      database="installed.db") as conn:
        cur = conn.execute("INSERT INTO t VALUES (?)", ("from Python",))
        conn.commit()
        cur.execute("SELECT a FROM t ORDER BY rowid")
        print("|".join(row[0] for row in cur))
    """) % (USER, PASSWORD)


class InstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = build_dir()
        cls.cache = read_cache(cls.build)
        cls.root = tempfile.mkdtemp(prefix="kelm-install-")
        cls.prefix = os.path.join(cls.root, "prefix")
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("DESTDIR", "LD_LIBRARY_PATH", "PYTHONPATH")}
        cls.install()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def install(cls):
        return run([cls.cache["CMAKE_COMMAND"], "--install", cls.build, "--prefix", cls.prefix],
                   env=cls.env)

    def under(self, *parts):
        return os.path.join(self.prefix, *parts)

    def layout(self, name):
        return self.cache[name]

    def test_layout(self):
        bindir, libdir, incdir = (self.layout("CMAKE_INSTALL_BINDIR"),
                                  self.layout("CMAKE_INSTALL_LIBDIR"),
                                  self.layout("CMAKE_INSTALL_INCLUDEDIR"))
        serverdir, confdir = self.layout("KELM_INSTALL_SERVERDIR"), self.layout("KELM_INSTALL_CONFDIR")
        program = self.under(serverdir, "kelmserver")
        config = self.under(confdir, "kelmserver.ini")
        files = [
            (program, True),
            (self.under(bindir, "kelmsql"), True),
            (self.under(libdir, "libkelmsqlite.so"), False),
            (self.under(libdir, "libkelmservices.so"), False),
            (self.under(libdir, "libkelm_client.a"), False),
            (self.under(incdir, "kelmsqlite.h"), False),
            (self.under(incdir, "kelm", "kelm_client.h"), False),
            (self.under(incdir, "kelm", "protocol", "wire.h"), False),
            (config, False),
            (config + ".sample", False),
            (self.under(self.layout("KELM_INSTALL_UNITDIR"), "kelmserver.service"), False),
            (self.under(self.layout("KELM_INSTALL_SYSUSERSDIR"), "kelmserver.conf"), False),
        ]
        for path, executable in files:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path))
                self.assertEqual(os.access(path, os.X_OK), executable)
        # The server's configuration is found beside the real program file,
        # whichever name starts it.
        self.assertEqual(os.path.realpath(self.under(bindir, "kelmserver")), program)
        self.assertEqual(os.path.realpath(self.under(serverdir, "kelmserver.ini")),
                         os.path.realpath(config))

    def test_shipped_configuration_grants_nothing(self):
        path = self.under(self.layout("KELM_INSTALL_CONFDIR"), "kelmserver.ini.sample")
        with open(path, "rb") as f:
            text = f.read()
        lines = text.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertNotIn(b"\n", b"".join(lines), "every line ends with CR LF")
        keys = [line.split(b"=", 1)[0].strip(b" ").upper() for line in lines if b"=" in line]
        self.assertIn(b"IPADDRESS", keys)
        self.assertNotIn(b"SECURITY", keys, "no built-in password")
        # A fresh install copies it, readable by owner and group only.
        self.assertEqual(stat.S_IMODE(os.stat(path[:-len(".sample")]).st_mode), 0o640)

    def test_service_unit(self):
        unit = self.under(self.layout("KELM_INSTALL_UNITDIR"), "kelmserver.service")
        with open(unit) as f:
            text = f.read()
        program = self.under(self.layout("KELM_INSTALL_SERVERDIR"), "kelmserver")
        for line in ["Type=notify", "ExecStart=" + program, "User=kelm", "StandardInput=null",
                     "StandardOutput=journal", "KillSignal=SIGTERM", "Restart=on-failure",
                     "WorkingDirectory=/var/lib/kelmserver", "StateDirectory=kelmserver"]:
            with self.subTest(line=line):
                self.assertIn("\n" + line + "\n", text)
        analyze = shutil.which("systemd-analyze")
        if analyze:
            output = run([analyze, "verify", unit], env=self.env)
            self.assertEqual(output.strip(), "")

    def test_installed_programs_work_together(self):
        serverdir = self.layout("KELM_INSTALL_SERVERDIR")
        data = os.path.join(self.root, "data")
        os.makedirs(data, exist_ok=True)
        server = TestServer(["PORT=0", "REQUESTPAUSE=0", "DATABASENAME=installed.db",
                             "SECURITY=%s|%s" % (USER, PASSWORD)],
                            program=self.under(self.layout("CMAKE_INSTALL_BINDIR"), "kelmserver"),
                            work_dir=data, env=self.env)
        self.addCleanup(server.cleanup)
        server.start()
        port = str(server.port)

        # The C++ client library, compiled against the installed header.
        example = os.path.join(self.root, "example.cc")
        with open(example, "w") as f:
            f.write(CLIENT_EXAMPLE)
        libdir = self.under(self.layout("CMAKE_INSTALL_LIBDIR"))
        flags = ["-fsanitize=" + self.cache["KELM_SANITIZER"]] if self.cache.get("KELM_SANITIZER") else []
        program = os.path.join(self.root, "example")
        run([self.cache["CMAKE_CXX_COMPILER"], "-std=c++20", *flags, example,
             "-I" + self.under(self.layout("CMAKE_INSTALL_INCLUDEDIR")), "-L" + libdir,
             "-lkelm_client", "-lkelmservices", "-lsqlite3", "-Wl,-rpath," + libdir,
             "-o", program], env=self.env)
        self.assertEqual(run([program, port], env=self.env), "from C++\n")

        # The shell.
        shell_env = dict(self.env, KELM_PASSWORD=PASSWORD)
        output = run([self.under(self.layout("CMAKE_INSTALL_BINDIR"), "kelmsql"), "-p", port,
                      "-u", USER, "-d", "installed.db", "-c", "SELECT count(*) * 42 FROM t"],
                     env=shell_env)
        self.assertIn("42", output)

        # The Python client, installed offline with pip from a copy of its
        # folder (pip builds in the folder it is given).
        package = os.path.join(self.root, "client-python")
        shutil.copytree(os.path.join(SOURCE_DIR, "client", "python"), package,
                        ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
        target = os.path.join(self.root, "python")
        run([PIP_PYTHON, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
             "--target", target, package], env=self.env)
        output = run([PIP_PYTHON, "-c", PYTHON_EXAMPLE, port, target],
                     env=dict(self.env, PYTHONPATH=target), cwd=self.root)
        self.assertEqual(output, "from C++|from Python\n")

        self.assertEqual(server.stop(), 0, server.stderr())
        self.assertTrue(os.path.isfile(os.path.join(data, "installed.db")))

        # Installing again keeps the configuration that was edited.
        config = self.under(self.layout("KELM_INSTALL_CONFDIR"), "kelmserver.ini")
        with open(config, "rb") as f:
            edited = f.read()
        self.assertIn(b"SECURITY=" + USER.encode(), edited)
        self.install()
        with open(config, "rb") as f:
            self.assertEqual(f.read(), edited)


if __name__ == "__main__":
    unittest.main()
