"""Python's executemany of 10,000 rows through the kelm client against a
kelmserver of the build tree, beside the same call of Python's sqlite3 on a
local file: the median time of a few runs, each from an empty table to the
commit. Then the DB-API writers' case: 4 threads, each with a connection
of its own, make 50 rounds of INSERT and commit() on one file (a
rollback-journal file and a WAL file), counting the commits that succeed,
beside sqlite3 with its default 5 s timeout. Prints a Markdown table and
the targets, and appends both to the file --out names.

Usage: python_client.py BUILD_DIR [--rows=N] [--runs=N] [--out=FILE]
Exits 0 whether or not the target is met: the figures tell.
"""

import argparse
import os
import sqlite3
import statistics
import sys
import tempfile
import threading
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


def concurrent_commits(connect, error, threads=4, rounds=50):
    """Commits that succeeded of `threads` writers making `rounds` rounds
    of INSERT and commit() each, every writer on a connection of its own."""
    succeeded = [0] * threads

    def writer(k):
        conn = connect()
        try:
            for r in range(rounds):
                try:
                    conn.execute("INSERT INTO c VALUES (?, ?)", (k, r))
                    conn.commit()
                    succeeded[k] += 1
                except error:
                    conn.rollback()
        finally:
            conn.close()

    workers = [threading.Thread(target=writer, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(succeeded)


def prepare(path, journal):
    """A database file with table c in the journal mode given."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=%s" % journal)
    db.execute("CREATE TABLE c (k INTEGER, r INTEGER)")
    db.commit()
    db.close()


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
    journals = ("DELETE", "WAL")
    grants = []
    for journal in journals:
        grants += ["DATABASENAME=%s.db" % journal.lower(), "SECURITY=bench|bench"]
    server = TestServer(["REQUESTPAUSE=0", "DATABASENAME=bench.db", "SECURITY=bench|bench"] + grants)
    commits = {}
    try:
        for journal in journals:
            prepare(server.path("%s.db" % journal.lower()), journal)
            prepare(os.path.join(work, "%s.db" % journal.lower()), journal)
        server.start()
        for journal in journals:
            name = "%s.db" % journal.lower()
            commits[journal] = (
                concurrent_commits(lambda: kelm.connect(port=server.port, user="bench",
                                                        password="bench", database=name),
                                   kelm.OperationalError),
                concurrent_commits(lambda: sqlite3.connect(os.path.join(work, name),
                                                           check_same_thread=False),
                                   sqlite3.OperationalError))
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
        "## Python client",
        "",
        "| figure | Kelm Server (kelm client) | SQLite in-process (sqlite3) | Kelm/SQLite |",
        "|---|--:|--:|--:|",
        "| executemany of %s rows and commit, ms (median of %d; %s) | %.1f | %.1f | %.2fx |"
        % ("{:,}".format(args.rows), args.runs, how, remote * 1000, local * 1000, ratio),
    ] + [
        "| 4 threads x 50 INSERT and commit(), commits that succeeded, %s | %d | %d | — |"
        % ({"DELETE": "rollback journal", "WAL": "WAL"}[journal], *commits[journal])
        for journal in journals
    ] + [
        "",
        "- executemany of %s rows within %.0fx of local sqlite3: %.2fx, **%s**."
        % ("{:,}".format(args.rows), TARGET, ratio, "met" if ratio <= TARGET else "missed"),
    ] + [
        "- 4 DB-API writers, %s file: 200 of 200 commits succeed: %d, **%s**."
        % ({"DELETE": "rollback-journal", "WAL": "WAL"}[journal], commits[journal][0],
           "met" if commits[journal][0] == 200 else "missed")
        for journal in journals
    ] + [""])
    print(text)
    if args.out:
        with open(args.out, "a") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
