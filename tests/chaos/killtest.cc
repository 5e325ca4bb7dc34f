// kelm_killtest: kills a kelmserver of its own with SIGKILL again and again
// while clients write, and checks that no acknowledged row is ever lost.
//
// Each iteration: --clients clients (4) each insert numbered rows, one
// autocommit INSERT per request, into one table of one database file, and
// note every row whose reply said success. At a random moment between
// --min-kill-ms and --max-kill-ms the server is killed with SIGKILL. It is
// started again on the same file (SQLite rolls back what a hot journal
// holds) and read back:
//  - every acknowledged row of every iteration so far must be there (a lost
//    row fails the run);
//  - rows that are there without an acknowledgement may only be the one
//    INSERT each client had in flight at the kill ("in doubt");
//  - PRAGMA integrity_check must say ok.
// It prints one line per iteration and a summary (also written to
// killtest.md in --out), and exits 1 on any loss, unexpected row, failed
// check or a server that does not come back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/chaos/options.h"
#include "tests/chaos/server_figures.h"
#include "tests/server_fixture.h"

namespace {

struct Options {
  int iterations = 50;
  int clients = 4;
  int minKillMs = 20;
  int maxKillMs = 1500;
  unsigned seed = 0;  // 0: from the system's random source
  std::string out;    // empty: no file
};

bool ParseOptions(int argc, char** argv, Options* o) {
  const bool parsed = chaos::ParseOptions(argc, argv, &o->out,
                                          {{"--iterations", chaos::Into(o->iterations)},
                                           {"--clients", chaos::Into(o->clients)},
                                           {"--min-kill-ms", chaos::Into(o->minKillMs)},
                                           {"--max-kill-ms", chaos::Into(o->maxKillMs)},
                                           {"--seed", chaos::Into(o->seed)}});
  return parsed && o->iterations > 0 && o->clients > 0 && o->minKillMs <= o->maxKillMs;
}

constexpr char kUser[] = "writer";
constexpr char kDatabase[] = "kill.db";
// The check of the database file itself: the server answers a query from a
// temporary table it is filling meanwhile, which the check of every schema
// would see half made.
constexpr char kIntegrityCheck[] = "SELECT * FROM pragma_integrity_check(100, 'main')";

// One writer's rows: what it was told was stored, and what it sent last
// without an answer.
struct Writer {
  std::set<long> acknowledged;
  long next = 1;        // the next number to insert
  long inDoubt = 0;     // sent, no answer before the kill; 0: none
  long thisRun = 0;     // acknowledged in the current iteration
  std::string failure;  // an answer that was neither success nor a lost connection
};

// Inserts rows of writer `id` until the connection goes (the kill).
// Touches only `writer`, which no other thread uses meanwhile.
void Write(uint16_t port, const std::string& password, int id, Writer* writer) {
  kelm::Client client;
  uint32_t db = 0;
  kelm::Status status = client.Connect("127.0.0.1", port);
  if (status.ok()) status = client.Use(kUser, password, kDatabase, &db);
  if (!status.ok()) {
    if (status.code > 0) writer->failure = "USE: " + status.ToString();
    return;
  }
  for (;;) {
    const long n = writer->next;
    writer->inDoubt = n;
    status = client.Exec(
        db, "INSERT INTO rows (writer, n) VALUES (" + std::to_string(id) + ", " + std::to_string(n) + ")");
    if (!status.ok()) {
      // A negative code is the connection going down with the server; a
      // server's answer other than success is a fault of its own.
      if (status.code > 0) writer->failure = "INSERT " + std::to_string(n) + ": " + status.ToString();
      return;
    }
    writer->acknowledged.insert(n);
    writer->inDoubt = 0;
    writer->next = n + 1;
    ++writer->thisRun;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: kelm_killtest [--iterations N] [--clients N] [--min-kill-ms MS] [--max-kill-ms MS]\n"
                 "                     [--seed N] [--out DIR]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned seed = o.seed != 0 ? o.seed : std::random_device()();
  std::mt19937 random(seed);
  const std::string password = RandomPassword();
  const std::string ini =
      IniText({std::string("DATABASENAME=") + kDatabase, std::string("SECURITY=") + kUser + "|" + password});

  TestServer server;
  auto start = [&] {
    if (server.Start({.ini = ini})) return true;
    std::fprintf(stderr, "killtest: the server does not start: %s\n", server.error().c_str());
    return false;
  };
  if (!start()) return 1;
  {
    kelm::Client setup;
    uint32_t db = 0;
    kelm::Status status = setup.Connect("127.0.0.1", server.port());
    if (status.ok()) status = setup.Use(kUser, password, kDatabase, &db);
    if (status.ok())
      status = setup.Exec(db, "CREATE TABLE rows (writer INTEGER, n INTEGER, PRIMARY KEY (writer, n))");
    if (status.ok()) status = setup.Disconnect(db);
    if (!status.ok()) {
      std::fprintf(stderr, "killtest: cannot set up the database: %s\n", status.ToString().c_str());
      return 1;
    }
  }
  std::printf("killtest: %d iterations, %d clients, SIGKILL after %d to %d ms, seed %u\n", o.iterations,
              o.clients, o.minKillMs, o.maxKillMs, seed);

  std::vector<Writer> writers(static_cast<size_t>(o.clients));
  long acknowledgedTotal = 0;
  long lostTotal = 0;
  long inDoubtStored = 0;
  long unexpectedTotal = 0;
  int integrityOk = 0;
  std::vector<std::string> failures;
  for (int iteration = 1; iteration <= o.iterations; ++iteration) {
    for (Writer& writer : writers) {
      writer.thisRun = 0;
      writer.inDoubt = 0;
    }
    std::vector<std::thread> threads;
    for (int id = 0; id < o.clients; ++id) {
      threads.emplace_back(Write, server.port(), password, id, &writers[static_cast<size_t>(id)]);
    }
    const int killMs = std::uniform_int_distribution<int>(o.minKillMs, o.maxKillMs)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
    const bool killed = server.Kill9();
    for (std::thread& thread : threads) thread.join();
    if (!killed) {
      failures.push_back("iteration " + std::to_string(iteration) + ": the server had ended before the kill");
    }
    if (!start()) {
      failures.push_back("iteration " + std::to_string(iteration) + ": the server did not come back");
      break;
    }

    // Read back.
    kelm::Client reader;
    uint32_t db = 0;
    kelm::ResultSet stored;
    kelm::ResultSet integrity;
    kelm::Status status = reader.Connect("127.0.0.1", server.port());
    if (status.ok()) status = reader.Use(kUser, password, kDatabase, &db);
    if (status.ok()) status = reader.QueryAll(db, "SELECT writer, n FROM rows", &stored);
    if (status.ok()) status = reader.QueryAll(db, kIntegrityCheck, &integrity);
    if (status.ok()) status = reader.Disconnect(db);
    if (!status.ok()) {
      failures.push_back("iteration " + std::to_string(iteration) +
                         ": cannot read back: " + status.ToString());
      break;
    }
    std::map<long, std::set<long>> present;
    for (const std::vector<std::string>& row : stored.rows) {
      present[std::atol(row[0].c_str())].insert(std::atol(row[1].c_str()));
    }
    long acknowledged = 0, lost = 0, doubtStored = 0, unexpected = 0;
    for (int id = 0; id < o.clients; ++id) {
      Writer& writer = writers[static_cast<size_t>(id)];
      const std::set<long>& rows = present[id];
      acknowledged += writer.thisRun;
      for (long n : writer.acknowledged) lost += rows.count(n) == 0 ? 1 : 0;
      for (long n : rows) {
        if (writer.acknowledged.count(n) != 0) continue;
        if (n == writer.inDoubt) {
          ++doubtStored;
          // It is stored: from now on it counts as any other row.
          writer.acknowledged.insert(n);
          writer.next = n + 1;
        } else {
          ++unexpected;
        }
      }
      if (!writer.failure.empty()) {
        failures.push_back("iteration " + std::to_string(iteration) + ", client " + std::to_string(id) +
                           ": " + writer.failure);
        writer.failure.clear();
      }
    }
    const bool ok =
        integrity.rows.size() == 1 && integrity.rows[0].size() == 1 && integrity.rows[0][0] == "ok";
    integrityOk += ok ? 1 : 0;
    if (!ok) failures.push_back("iteration " + std::to_string(iteration) + ": integrity_check is not ok");
    if (lost > 0)
      failures.push_back("iteration " + std::to_string(iteration) + ": " + std::to_string(lost) +
                         " acknowledged rows lost");
    if (unexpected > 0) {
      failures.push_back("iteration " + std::to_string(iteration) + ": " + std::to_string(unexpected) +
                         " rows stored that were never sent or were not in flight");
    }
    acknowledgedTotal += acknowledged;
    lostTotal += lost;
    inDoubtStored += doubtStored;
    unexpectedTotal += unexpected;
    std::printf(
        "iteration %d: killed after %d ms, %ld rows acknowledged, %zu stored in all, %ld lost, "
        "%ld in doubt stored, integrity_check %s\n",
        iteration, killMs, acknowledged, stored.rows.size(), lost, doubtStored, ok ? "ok" : "FAILED");
  }
  server.StopAndWait();

  std::ostringstream summary;
  summary << "| iterations | rows acknowledged | rows lost | in-flight rows found stored | unexpected rows | "
             "integrity_check ok |\n|--:|--:|--:|--:|--:|--:|\n"
          << "| " << o.iterations << " | " << acknowledgedTotal << " | " << lostTotal << " | "
          << inDoubtStored << " | " << unexpectedTotal << " | " << integrityOk << " of " << o.iterations
          << " |\n";
  std::printf("\n%s", summary.str().c_str());
  if (!o.out.empty()) {
    std::error_code error;
    std::filesystem::create_directories(o.out, error);
    std::ofstream(std::filesystem::path(o.out) / "killtest.md") << summary.str();
  }
  if (failures.empty()) {
    std::printf("killtest: PASS\n");
    return 0;
  }
  for (const std::string& failure : failures) std::printf("killtest: FAIL: %s\n", failure.c_str());
  return 1;
}
