// kelm_memory_peaks: the server's peak resident size (VmHWM) under the
// statements that try to take more memory than MEMORYLIMIT lets a client
// hold, against the target: at most 1.25 times the limit above the server's
// resident size once started (its fixed base), and another user's SELECT of
// an eighth of the limit still served.
//
//   kelm_memory_peaks [--limit MIB] [--connections N] [--seconds S] [--point-only 1] [--program PATH]
//
// Each scenario starts from a reset peak (/proc/<pid>/clear_refs) on one
// server, user "a" attacking and user "b" checking, and prints one line:
// the scenario, the status user a was answered, the peak (of the attack and
// user b's SELECT) and the resident size once things settled (MiB above the
// base), and whether user b was served. Exits 1 when a peak passes the
// target or user b was refused.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "client/kelm_client.h"
#include "protocol/wire.h"
#include "tests/server_fixture.h"

namespace {

using kelm::kCmdExec;
using kelm::kCmdSelect;
using kelm::MessageHeader;

struct Options {
  long limitMib = 1024;
  int connections = 256;
  int seconds = 5;
  bool pointOnly = false;  // only the point queries, for a comparison of speed
  std::string program;     // the server program; empty: this build's
};

// A query of `bytes` bytes of held rows (rows of 1,000 bytes).
std::string RowsOf(long long bytes) {
  return "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
         std::to_string(bytes / 1005) + ") SELECT printf('%.1000c', 'r') AS v FROM r";
}

int32_t Request(kelm::Client& client, int32_t command, uint32_t db, const std::string& sql,
                uint32_t* query = nullptr) {
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  kelm::Reply reply;
  if (!client.Call(header, sql, &reply).ok()) return -1;
  if (query) *query = reply.header.QUERYHANDLE;
  return reply.header.STATUS;
}

class Run {
 public:
  explicit Run(const Options& options) : options_(options) {}

  bool Start() {
    const std::string ini = IniText({"REQUESTPAUSE=0", "MEMORYLIMIT=" + std::to_string(options_.limitMib),
                                     "DATABASENAME=m.db", "SECURITY=a|p", "SECURITY=b|p"});
    if (!server_.Start({.ini = ini, .program = options_.program})) {
      std::fprintf(stderr, "kelm_memory_peaks: %s\n", server_.error().c_str());
      return false;
    }
    kelm::Client setup = Connect();
    uint32_t db = 0;
    if (!setup.Use("a", "p", "m.db", &db).ok() ||
        !setup
             .Exec(db,
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t SELECT value, "
                   "printf('%.200c', 'v') FROM (WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT "
                   "value + 1 FROM c WHERE value < 200000) SELECT value FROM c)")
             .ok() ||
        !setup.Close(db).ok()) {
      std::fprintf(stderr, "kelm_memory_peaks: the table could not be made\n");
      return false;
    }
    baseKb_ = ReadProcessStatus(server_.pid()).rssKb;
    std::printf("MEMORYLIMIT=%ld MiB, base %.1f MiB resident, target: peak <= base + %.0f MiB\n\n",
                options_.limitMib, baseKb_ / 1024.0, 1.25 * options_.limitMib);
    std::printf(
        "| scenario | user a's status | VmHWM above base, MiB | resident after, MiB | user b served |\n");
    std::printf("|---|--:|--:|--:|---|\n");
    return true;
  }

  // Runs `attack` (which returns user a's status) from a reset peak, then
  // user b's SELECT of an eighth of the limit, and prints the line with the
  // peak of both. The resident size afterwards is read once the server's
  // periodic trim of the allocator's free memory had its chance (polled,
  // for at most 12 s).
  void Scenario(const char* name, const std::function<std::string()>& attack) {
    ResetPeakRss(server_.pid());
    const std::string status = attack();
    const bool served = OtherUserServed();
    const long peakKb = ReadProcessStatus(server_.pid()).peakKb;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    long afterKb = ReadProcessStatus(server_.pid()).rssKb;
    while (afterKb - baseKb_ > kSettledKb && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      afterKb = ReadProcessStatus(server_.pid()).rssKb;
    }
    const double peakMib = (peakKb - baseKb_) / 1024.0;
    const bool within = peakMib <= 1.25 * static_cast<double>(options_.limitMib);
    std::printf("| %s | %s | %.1f%s | %.1f | %s |\n", name, status.c_str(), peakMib, within ? "" : " (over)",
                (afterKb - baseKb_) / 1024.0, served ? "yes" : "NO");
    std::fflush(stdout);
    failed_ = failed_ || !within || !served || !server_.Running();
  }

  kelm::Client Connect() {
    kelm::Client client(kelm::ClientOptions{});
    if (!client.Connect("127.0.0.1", server_.port()).ok()) std::fprintf(stderr, "cannot connect\n");
    return client;
  }

  bool OtherUserServed() {
    kelm::Client other = Connect();
    uint32_t db = 0;
    if (!other.Use("b", "p", "m.db", &db).ok()) return false;
    // An eighth of the limit, less the rows' block and row-end overhead.
    uint32_t query = 0;
    const int32_t status =
        Request(other, kCmdSelect, db, RowsOf(options_.limitMib * 1024 * 1024 / 8 * 95 / 100), &query);
    return status == 0 && other.Finalize(query).ok() && other.Close(db).ok();
  }

  // One statement of user a on a connection of its own, which then vanishes.
  std::string Alone(int32_t command, const std::string& before, const std::string& sql) {
    kelm::Client hostile = Connect();
    uint32_t db = 0;
    if (!hostile.Use("a", "p", "m.db", &db).ok()) return "USE failed";
    if (!before.empty() && !hostile.Exec(db, before).ok()) return "setting failed";
    return std::to_string(Request(hostile, command, db, sql));
  }

  // Eight connections of user a each hold a result of 43 MB and vanish.
  std::string EightHolders() {
    std::vector<kelm::Client> holders;
    int held = 0;
    for (int i = 0; i < 8; ++i) {
      holders.push_back(Connect());
      uint32_t db = 0;
      if (!holders.back().Use("a", "p", "m.db", &db).ok()) continue;
      if (Request(holders.back(), kCmdSelect, db, RowsOf(43LL << 20)) == 0) ++held;
    }
    // User b while they hold, then they vanish.
    const bool served = OtherUserServed();
    holders.clear();
    return std::to_string(held) + " of 8 held" +
           (served ? ", b served while they held" : ", b REFUSED while they held");
  }

  // Many connections of user a doing point queries for a while, each with a
  // database of its own, then leaving.
  std::string PointQueries() {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options_.seconds);
    for (int i = 0; i < options_.connections; ++i) {
      threads.emplace_back([&, i] {
        kelm::Client client = Connect();
        uint32_t db = 0;
        if (!client.Use("a", "p", "m.db", &db).ok()) {
          failed.fetch_add(1);
          return;
        }
        std::mt19937 random(static_cast<unsigned>(i));
        while (std::chrono::steady_clock::now() < until) {
          kelm::ResultSet result;
          const std::string sql = "SELECT v FROM t WHERE id = " + std::to_string(random() % 200000 + 1);
          if (client.QueryAll(db, sql, &result).ok()) {
            done.fetch_add(1);
          } else {
            failed.fetch_add(1);
          }
        }
        if (!client.Close(db).ok()) failed.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return std::to_string(done.load()) + " served, " + std::to_string(failed.load()) + " failed";
  }

  int Finish() {
    const int status = server_.StopAndWait();
    return failed_ || status != 0 ? 1 : 0;
  }

 private:
  static constexpr long kSettledKb = 16 * 1024;

  Options options_;
  TestServer server_;
  long baseKb_ = 0;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--limit") == 0) {
      options.limitMib = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--connections") == 0) {
      options.connections = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      options.seconds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--program") == 0) {
      options.program = argv[i + 1];
    } else if (std::strcmp(argv[i], "--point-only") == 0) {
      options.pointOnly = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr,
                   "usage: kelm_memory_peaks [--limit MIB] [--connections N] [--seconds S] [--point-only 1] "
                   "[--program PATH]\n");
      return 2;
    }
  }
  Run run(options);
  if (!run.Start()) return 1;
  if (options.pointOnly) {
    run.Scenario("point queries on many connections", [&] { return run.PointQueries(); });
    return run.Finish();
  }
  run.Scenario("SELECT zeroblob(900000000)",
               [&] { return run.Alone(kCmdSelect, "", "SELECT zeroblob(900000000)"); });
  run.Scenario("EXEC of the same, cast to text",
               [&] { return run.Alone(kCmdExec, "", "SELECT length(CAST(zeroblob(900000000) AS TEXT))"); });
  run.Scenario("SELECT printf('%.*c', 2000000000, 'x')",
               [&] { return run.Alone(kCmdSelect, "", "SELECT printf('%.*c', 2000000000, 'x')"); });
  run.Scenario("cache_size=-100000000, then a 3 M-row temp table", [&] {
    return run.Alone(
        kCmdExec, "PRAGMA cache_size = -100000000",
        "CREATE TEMP TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 3000000) SELECT x, randomblob(200) AS b FROM c");
  });
  run.Scenario("8 connections each holding 43 MB, then vanishing", [&] { return run.EightHolders(); });
  run.Scenario("point queries on many connections", [&] { return run.PointQueries(); });
  return run.Finish();
}
