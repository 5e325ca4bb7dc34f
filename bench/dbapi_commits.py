"""The DB-API case: THREADS threads, each with a connection of its own of the
Python client (client/python), do ROUNDS rounds of one INSERT and commit()
on one database file, as a worker pool of a web application does. Run on a
rollback-journal file and on a WAL file of one server with its default
settings (BUSYTIMEOUT 5 s). Prints one Markdown table: the commits that
succeeded out of those tried, and the first failure's text.

Usage: python3 bench/dbapi_commits.py BUILD_DIR
"""

import os
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "client", "python"))
sys.path.insert(0, os.path.join(ROOT, "client", "python", "tests"))

THREADS = 4
ROUNDS = 50
USER, PASSWORD = "bench", "dbapi-bench"


def run(port, database, journal):
    import kelm

    def connect(autocommit=False):
        return kelm.connect(port=port, user=USER, password=PASSWORD, database=database,
                            autocommit=autocommit)

    setup = connect(autocommit=True)
    cursor = setup.cursor()
    cursor.execute("PRAGMA journal_mode = " + journal)
    cursor.execute("CREATE TABLE IF NOT EXISTS d (worker INTEGER, round INTEGER)")
    setup.close()
    committed = [0] * THREADS
    failures = []

    def worker(index):
        connection = connect()
        cursor = connection.cursor()
        for round_ in range(ROUNDS):
            try:
                cursor.execute("INSERT INTO d VALUES (?, ?)", (index, round_))
                connection.commit()
                committed[index] += 1
            except kelm.Error as error:
                failures.append(str(error))
                connection.rollback()
        connection.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(committed), failures


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.environ["KELM_BUILD_DIR"] = os.path.abspath(sys.argv[1])
    from kelm_server import TestServer

    server = TestServer(["REQUESTPAUSE=0",
                         "DATABASENAME=journal.db", "SECURITY=%s|%s" % (USER, PASSWORD),
                         "DATABASENAME=wal.db", "SECURITY=%s|%s" % (USER, PASSWORD)])
    try:
        server.start()
        rows = []
        for database, journal, name in (("journal.db", "DELETE", "rollback journal"),
                                        ("wal.db", "WAL", "WAL")):
            done, failures = run(server.port, database, journal)
            first = failures[0].replace("|", "\\|") if failures else ""
            rows.append("| %s | %d/%d | %s |" % (name, done, THREADS * ROUNDS, first))
    finally:
        server.cleanup()
    print("### DB-API: %d threads x %d INSERT + commit() through the Python client\n" % (THREADS, ROUNDS))
    print("| file | commits that succeeded | first failure |")
    print("|---|--:|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
