"""Runs SQLAlchemy's own dialect suite twice, side by side and with the same
requirements class: through the kelm dialect against a real kelmserver (in
a temporary directory, on a port the system picks), and on local SQLite
through Python's sqlite3. Fails when a test that passes on local SQLite
does not pass through kelm, naming each such test.

Needs SQLAlchemy 1.4 and pytest (Debian's python3-sqlalchemy and
python3-pytest) and KELM_BUILD_DIR naming the build tree.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SUITE_DIR = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(SUITE_DIR)
sys.path.insert(0, TESTS_DIR)

from kelm_server import PASSWORD, USER, TestServer  # noqa: E402

SETUP_CFG = """\
[sqla_testing]
requirement_cls = requirements:Requirements
profile_file = {work}/profiles.txt

[db]
default = {url}
"""

# The suite names each test class after the database it runs on
# ("..._sqlite+kelm_3_40_1"); the comparison goes by the names without it.
_BACKEND_SUFFIX = re.compile(r"_[a-z0-9]+\+[a-z0-9]+(_[0-9]+)*$")


def start_pytest(work, url):
    """Starts pytest on the suite against `url`, in `work` (where the
    suite's set-up file and its output go)."""
    os.makedirs(work)
    with open(os.path.join(work, "setup.cfg"), "w") as f:
        f.write(SETUP_CFG.format(work=work, url=url))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join(
        [SUITE_DIR, os.path.dirname(TESTS_DIR)] + [p for p in [env.get("PYTHONPATH")] if p])
    log = open(os.path.join(work, "pytest.log"), "wb")
    process = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfE",
         os.path.join(SUITE_DIR, "test_suite.py"), "--dburi", url,
         "--junitxml", os.path.join(work, "results.xml")],
        cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return process


def read_log(work):
    with open(os.path.join(work, "pytest.log"), errors="replace") as f:
        return f.read()


def outcomes(work):
    """{test name: "passed", "failed" or "skipped"} of a finished run."""
    results = {}
    for case in ElementTree.parse(os.path.join(work, "results.xml")).iter("testcase"):
        name = "%s::%s" % (_BACKEND_SUFFIX.sub("", case.get("classname", "")), case.get("name"))
        if case.find("skipped") is not None:
            results[name] = "skipped"
        elif case.find("failure") is not None or case.find("error") is not None:
            results[name] = "failed"
        else:
            results[name] = "passed"
    return results


def main():
    root = tempfile.mkdtemp(prefix="kelm-sqla-suite-")
    server = TestServer(["REQUESTPAUSE=0", "DATABASENAME=suite.db",
                         "SECURITY=%s|%s" % (USER, PASSWORD)])
    try:
        server.start()
        kelm_work = os.path.join(root, "kelm")
        sqlite_work = os.path.join(root, "sqlite")
        runs = [
            (kelm_work, start_pytest(kelm_work, "kelm://%s:%s@127.0.0.1:%d/suite.db"
                                     % (USER, PASSWORD, server.port))),
            (sqlite_work, start_pytest(sqlite_work, "sqlite:///%s/suite.db" % sqlite_work)),
        ]
        for work, process in runs:
            process.wait()
            if not os.path.exists(os.path.join(work, "results.xml")):
                print(read_log(work))
                print("pytest (in %s) ended with %d and no results" % (work, process.returncode))
                return 1
        kelm = outcomes(kelm_work)
        local = outcomes(sqlite_work)
        passed_locally = sorted(name for name, outcome in local.items() if outcome == "passed")
        missing = [name for name in passed_locally if kelm.get(name) != "passed"]
        print("local SQLite: %d passed; kelm: %d of them passed, %d passed in all"
              % (len(passed_locally), len(passed_locally) - len(missing),
                 sum(1 for outcome in kelm.values() if outcome == "passed")))
        if not passed_locally:
            print(read_log(sqlite_work))
            print("the run on local SQLite passed nothing")
            return 1
        if missing:
            print(read_log(kelm_work))
            print("passed on local SQLite but not through kelm:")
            for name in missing:
                print("  %s (%s)" % (name, kelm.get(name, "not run")))
            return 1
        return 0
    finally:
        server.cleanup()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
