"""Installs the build tree into a temporary prefix with `cmake --install`
(and into another with `make install PREFIX=...`, which must install the
same files), checks the layout and the shared libraries' versions, then runs the
installed server and talks to it through everything a user installs: the
C++ client library's example built through pkg-config and through the CMake
package, the shell, and the Python client installed with pip.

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


# The README's C++ example, built by users' own means against the installed
# tree: once with the flags kelm.pc gives, once as a CMake project that asks
# for the Kelm package.
EXAMPLE_SOURCE = os.path.join(SOURCE_DIR, "client", "example.cc")
EXAMPLE_PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.16)
    project(kelm_example CXX)
    find_package(Kelm 0.11 REQUIRED)
    add_executable(example %s)
    target_link_libraries(example PRIVATE Kelm::client)
    """) % EXAMPLE_SOURCE

# What would let a build or a program find the installed tree without being
# told: none of it is set for the builds and runs of the example.
SEARCH_VARIABLES = ("DESTDIR", "LD_LIBRARY_PATH", "LIBRARY_PATH", "CPATH", "CPLUS_INCLUDE_PATH",
                    "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "CMAKE_PREFIX_PATH", "PYTHONPATH")

PYTHON_EXAMPLE = textwrap.dedent("""\
    import sys
    import kelm
    assert kelm.__file__.startswith(sys.argv[2]), kelm.__file__
    with kelm.connect(port=int(sys.argv[1]), user=%r, password=%r,
                      database="installed.db") as conn:
        cur = conn.execute("INSERT INTO notes (body) VALUES (?)", ("from Python",))
        conn.commit()
        cur.execute("SELECT body FROM notes ORDER BY id")
        print("|".join(row[0] for row in cur))
    # The SQLAlchemy dialect, found through the installed entry point.
    import sqlalchemy
    engine = sqlalchemy.create_engine("kelm://%s:%s@127.0.0.1:%%s/installed.db" %% sys.argv[1])
    with engine.connect() as connection:
        print(type(engine.dialect).__module__,
              connection.exec_driver_sql("SELECT count(*) FROM notes").scalar())
    """) % (USER, PASSWORD, USER, PASSWORD)


class InstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = build_dir()
        cls.cache = read_cache(cls.build)
        cls.root = tempfile.mkdtemp(prefix="kelm-install-")
        cls.prefix = os.path.join(cls.root, "prefix")
        cls.env = {k: v for k, v in os.environ.items() if k not in SEARCH_VARIABLES}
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
            (self.under(libdir, "pkgconfig", "kelm.pc"), False),
            (self.under(libdir, "cmake", "Kelm", "KelmConfig.cmake"), False),
            (self.under(libdir, "cmake", "Kelm", "KelmConfigVersion.cmake"), False),
            (self.under(incdir, "kelmsqlite.h"), False),
            (self.under(incdir, "kelm", "kelm_client.h"), False),
            (self.under(incdir, "kelm", "wire", "wire.h"), False),
            (self.under(incdir, "kelm", "wire", "values.h"), False),
            (self.under(libdir, "libkelm_wire.a"), False),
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

    def test_make_install_installs_what_cmake_install_does(self):
        prefix = os.path.join(self.root, "make-prefix")
        # A make of its own, not a part of the one that may run the tests.
        env = {k: v for k, v in self.env.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        run(["make", "-C", SOURCE_DIR, "install", "PREFIX=" + prefix, "BUILD=" + self.build, "JOBS=1"],
            env=env)

        def tree(root):
            found = set()
            for directory, _, names in os.walk(root):
                for name in names:
                    found.add(os.path.relpath(os.path.join(directory, name), root))
            return found

        self.assertEqual(tree(prefix), tree(self.prefix))
        program = os.path.join(prefix, self.layout("KELM_INSTALL_SERVERDIR"), "kelmserver")
        self.assertEqual(os.path.realpath(os.path.join(prefix, self.layout("CMAKE_INSTALL_BINDIR"),
                                                       "kelmserver")), program)

    def test_shared_libraries_carry_their_version(self):
        libdir = self.under(self.layout("CMAKE_INSTALL_LIBDIR"))
        version = self.cache["CMAKE_PROJECT_VERSION"]
        soname_version = version if version.startswith("0.") else version.split(".")[0]
        readelf = shutil.which("readelf")
        for name in ("libkelmservices.so", "libkelmsqlite.so"):
            with self.subTest(library=name):
                soname = "%s.%s" % (name, soname_version)
                # The development link names the versioned file.
                self.assertEqual(os.path.basename(os.path.realpath(os.path.join(libdir, name))),
                                 "%s.%s" % (name, version))
                self.assertTrue(os.path.exists(os.path.join(libdir, soname)))
                if readelf:
                    dynamic = run([readelf, "-d", os.path.join(libdir, name)], env=self.env)
                    self.assertIn("Library soname: [%s]" % soname, dynamic)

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

    def sanitizer_flags(self):
        sanitizer = self.cache.get("KELM_SANITIZER")
        return ["-fsanitize=" + sanitizer] if sanitizer else []

    def build_with_pkg_config(self):
        pc_file = self.under(self.layout("CMAKE_INSTALL_LIBDIR"), "pkgconfig", "kelm.pc")
        flags = run(["pkg-config", "--cflags", "--libs", pc_file], env=self.env).split()
        program = os.path.join(self.root, "example-pkg-config")
        run([self.cache["CMAKE_CXX_COMPILER"], "-std=c++20", *self.sanitizer_flags(),
             EXAMPLE_SOURCE, *flags, "-o", program], env=self.env)
        return program

    def build_with_cmake(self):
        project = os.path.join(self.root, "example-cmake")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(EXAMPLE_PROJECT)
        build = os.path.join(project, "build")
        sanitizer = " ".join(self.sanitizer_flags())
        run([self.cache["CMAKE_COMMAND"], "-S", project, "-B", build,
             "-G", self.cache["CMAKE_GENERATOR"],
             "-DCMAKE_MAKE_PROGRAM=" + self.cache["CMAKE_MAKE_PROGRAM"],
             "-DCMAKE_CXX_COMPILER=" + self.cache["CMAKE_CXX_COMPILER"],
             "-DCMAKE_CXX_FLAGS=" + sanitizer, "-DCMAKE_EXE_LINKER_FLAGS=" + sanitizer,
             "-DCMAKE_PREFIX_PATH=" + self.prefix], env=self.env)
        run([self.cache["CMAKE_COMMAND"], "--build", build], env=self.env)
        return os.path.join(build, "example")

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

        # The C++ example, built through pkg-config and through CMake, runs
        # with nothing in its environment at all.
        arguments = ["127.0.0.1", port, USER, PASSWORD, "installed.db"]
        expected = ""
        for number, program in enumerate([self.build_with_pkg_config(), self.build_with_cmake()]):
            expected += "%d: hello\n%d: world\n" % (2 * number + 1, 2 * number + 2)
            with self.subTest(program=program):
                self.assertEqual(run([program, *arguments], env={}), expected)

        # The shell, which finds its libraries by itself too.
        output = run([self.under(self.layout("CMAKE_INSTALL_BINDIR"), "kelmsql"), "-p", port,
                      "-u", USER, "-d", "installed.db", "--mode", "csv",
                      "-c", "SELECT count(*) * 42 AS n FROM notes"],
                     env={"KELM_PASSWORD": PASSWORD})
        self.assertEqual(output, "n\n168\n")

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
        self.assertEqual(output, "hello|world|hello|world|from Python\nkelm.sqlalchemy 5\n")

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
