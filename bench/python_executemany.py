"""Python's executemany of 10,000 rows through the kelm client against a
kelmserver of the build tree, beside the same call of Python's sqlite3 on a
local file: the median time of a few runs, each from an empty table to the
commit. Prints a Markdown table and the target, and appends both to the
file --out names.

Usage: python_executemany.py BUILD_DIR [--rows=N] [--runs=N] [--out=FILE]
Exits 0 whether or not the target is met: the figures tell.
"""

import argparse
import os
import sqlite3
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "client", "python"))
sys.path.insert(0, os.path.join(ROOT, "client", "python", "tests"))

import kelm  # noqa: E402
from kelm_server import TestServer  # noqa: E402

TARGET = 3.0
CREATE = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, n INTEGER)"
INSERT = "INSERT INTO t VALUES (?, ?, ?, ?)"


def rows(count):
    return [(i, "customer %d" % i, i * 0.25, i % 97) for i in range(count)]


def timed(connect, data, runs):
    """Median seconds of executemany plus commit into a fresh table."""
    seconds = []
    for _ in range(runs):
        conn = connect()
        try:
            conn.execute("DROP TABLE IF EXISTS t")
            conn.execute(CREATE)
            conn.commit()
            start = time.perf_counter()
            conn.cursor().executemany(INSERT, data)
            conn.commit()
            seconds.append(time.perf_counter() - start)
            count = conn.execute("SELECT count(*) FROM t").fetchone()[0]
            if int(count) != len(data):
                raise RuntimeError("%s rows stored of %d" % (count, len(data)))
        finally:
            conn.close()
    return statistics.median(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out")
    args = parser.parse_args()
    os.environ["KELM_BUILD_DIR"] = os.path.abspath(args.build)
    data = rows(args.rows)
    work = tempfile.mkdtemp(prefix="kelm-pybench-")
    server = TestServer(["REQUESTPAUSE=0", "DATABASENAME=bench.db", "SECURITY=bench|bench"])
    try:
        server.start()
        probe = kelm.connect(port=server.port, user="bench", password="bench", database="bench.db")
        bulk = probe._bulk
        probe.close()
        remote = timed(lambda: kelm.connect(port=server.port, user="bench", password="bench",
                                            database="bench.db"), data, args.runs)
        local_file = os.path.join(work, "local.db")
        local = timed(lambda: sqlite3.connect(local_file), data, args.runs)
    finally:
        server.cleanup()
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    ratio = remote / local
    how = "EXEC_MANY" if bulk else "one EXEC per row (the server offers no execute-many)"
    text = "\n".join([
        "",
        "## Python executemany",
        "",
        "| figure | Kelm Server (kelm client) | SQLite in-process (sqlite3) | Kelm/SQLite |",
        "|---|--:|--:|--:|",
        "| executemany of %s rows and commit, ms (median of %d; %s) | %.1f | %.1f | %.2fx |"
        % ("{:,}".format(args.rows), args.runs, how, remote * 1000, local * 1000, ratio),
        "",
        "- executemany of %s rows within %.0fx of local sqlite3: %.2fx, **%s**."
        % ("{:,}".format(args.rows), TARGET, ratio, "met" if ratio <= TARGET else "missed"),
        "",
    ])
    print(text)
    if args.out:
        with open(args.out, "a") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
