// kelm_clustertest: three kelmserver nodes of one cluster on loopback, the
// leader killed with SIGKILL again and again under writers, and no
// acknowledged row may ever be lost (make clustertest).
//
// --writers writers (16) each insert numbered rows, one autocommit INSERT
// per request through the C++ client, into the replicated database, each
// through one node of its own choosing, and note each row whose reply said
// success. A reply of 1070 ("unknown outcome") or a lost connection is no
// acknowledgement: the row is in doubt, and the writer goes on through the
// next node with the next number. Each round, at a random moment between
// --min-kill-ms and --max-kill-ms, the leader's server is killed with
// SIGKILL; the takeover is the time until a surviving node knows a new
// leader, and the longest pause of the writes is the longest time in which
// no row was acknowledged. The killed server is started again on its
// directory and the round ends once every node is a voter again.
//
// At the end every node leads in turn (the leadership is handed to it), and
// its copy is read: every acknowledged row must be there, every node must
// hold the same rows, and PRAGMA integrity_check must say ok. It prints one
// line per round and a summary (also written to clustertest.md in --out),
// and exits 1 on any lost row, failed check, or node that does not come
// back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "server/config.h"
#include "tests/chaos/options.h"
#include "tests/eventually.h"
#include "tests/server_cluster.h"
#include "wire/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int iterations = 10;
  int writers = 16;
  int minKillMs = 300;
  int maxKillMs = 2000;
  unsigned latencyMs = kelm::server::kDefaultClusterLatencyMs;
  unsigned seed = 0;  // 0: from the system's random source
  std::string out;    // empty: no file
};

bool ParseOptions(int argc, char** argv, Options* o) {
  const bool parsed = chaos::ParseOptions(argc, argv, &o->out,
                                          {{"--iterations", chaos::Into(o->iterations)},
                                           {"--writers", chaos::Into(o->writers)},
                                           {"--min-kill-ms", chaos::Into(o->minKillMs)},
                                           {"--max-kill-ms", chaos::Into(o->maxKillMs)},
                                           {"--latency-ms", chaos::Into(o->latencyMs)},
                                           {"--seed", chaos::Into(o->seed)}});
  return parsed && o->iterations > 0 && o->writers > 0 && o->minKillMs <= o->maxKillMs && o->latencyMs > 0;
}

// The client port of each node's server, 0 while it is down: the writers
// read it, the main thread changes it around a kill and a restart.
class Ports {
 public:
  void Set(int node, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[node] = port;
  }
  uint16_t Get(int node) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_[node];
  }

 private:
  std::mutex mutex_;
  uint16_t ports_[ServerCluster::kNodes] = {};
};

// One writer's rows.
struct Writer {
  std::vector<long> acknowledged;
  std::vector<Clock::time_point> acknowledgedAt;  // beside each acknowledged row
  long inDoubt = 0;                               // sent with no answer, or answered 1070
  long refused = 0;                               // answered with another failure (no leader yet, say)
  std::string lastRefusal;
};

// The time of the last acknowledgement, in steady-clock ticks: a round
// waits for one after its kill.
std::atomic<Clock::rep> g_lastAcknowledged{0};

kelm::ClientOptions WriterOptions() {
  kelm::ClientOptions options;
  options.connectTimeoutMs = 2000;
  options.ioTimeoutMs = 10000;
  return options;
}

// Inserts rows of writer `id` until `stop`. Touches only `writer`.
void Write(int id, Ports* ports, const std::atomic<bool>* stop, Writer* writer) {
  int node = id % ServerCluster::kNodes;
  long n = 0;
  while (!stop->load()) {
    kelm::Client client(WriterOptions());
    uint32_t db = 0;
    const uint16_t port = ports->Get(node);
    kelm::Status status =
        port == 0 ? kelm::Status{kelm::kErrorConnect, "down", 0} : client.Connect("127.0.0.1", port);
    if (status.ok())
      status = client.Use(ServerCluster::kUser, ServerCluster::kPassword, ServerCluster::kDatabase, &db);
    while (status.ok() && !stop->load()) {
      ++n;
      status = client.Exec(
          db, "INSERT INTO rows (writer, n) VALUES (" + std::to_string(id) + ", " + std::to_string(n) + ")");
      if (status.ok()) {
        const Clock::time_point now = Clock::now();
        writer->acknowledged.push_back(n);
        writer->acknowledgedAt.push_back(now);
        g_lastAcknowledged.store(now.time_since_epoch().count());
      } else if (status.code == kelm::kStatusUnknownOutcome || status.code < 0) {
        ++writer->inDoubt;
      } else {
        ++writer->refused;
        writer->lastRefusal = status.ToString();
        status = {};  // the session goes on; the row was not stored
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The connection went, or USE failed: the next node.
    node = (node + 1) % ServerCluster::kNodes;
    if (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A surviving node's view of a leader other than `killed`: its index, or -1.
int NewLeader(ServerCluster& cluster, int killed) {
  for (int i = 0; i < ServerCluster::kNodes; ++i) {
    if (i == killed) continue;
    kelm::dqlite::NodeInfo leader;
    std::unique_ptr<kelm::dqlite::Client> client = cluster.DqliteClient(i);
    if (client && client->Leader(&leader).ok() && leader.id != 0 &&
        static_cast<int>(leader.id) - 1 != killed) {
      return static_cast<int>(leader.id) - 1;
    }
  }
  return -1;
}

// What node `node` holds once it leads: its rows and its integrity check.
struct Copy {
  std::set<std::pair<long, long>> rows;
  std::string integrity;
  std::string error;
};

Copy ReadAsLeader(ServerCluster& cluster, int node) {
  Copy copy;
  // The leader hands over once the node has caught up with its log.
  std::string refused;
  const bool leads = Eventually([&] {
    const int leader = cluster.Leader();
    if (leader == node) return true;
    std::unique_ptr<kelm::dqlite::Client> client = leader < 0 ? nullptr : cluster.DqliteClient(leader);
    const kelm::dqlite::Status status =
        client ? client->Transfer(static_cast<uint64_t>(node) + 1) : kelm::dqlite::Status{1, "no leader"};
    refused = status.message;
    return status.ok();
  });
  if (!leads) {
    copy.error = "handing the leadership to node " + std::to_string(node + 1) + ": " + refused;
    return copy;
  }
  std::unique_ptr<kelm::dqlite::Client> client = cluster.DqliteClient(node);
  uint32_t database = 0;
  kelm::dqlite::Rows rows;
  kelm::dqlite::Rows integrity;
  kelm::dqlite::Status status =
      client ? client->Open(ServerCluster::kDatabase, &database) : kelm::dqlite::Status{1, "no answer"};
  if (status.ok()) status = client->QuerySql(database, "SELECT writer, n FROM rows", {}, &rows);
  if (status.ok()) status = client->QuerySql(database, "PRAGMA integrity_check", {}, &integrity);
  if (!status.ok()) {
    copy.error = "reading node " + std::to_string(node + 1) + ": " + status.message;
    return copy;
  }
  for (const auto& row : rows.rows) {
    copy.rows.emplace(std::get<int64_t>(row[0]), std::get<int64_t>(row[1]));
  }
  for (const auto& row : integrity.rows) {
    if (!copy.integrity.empty()) copy.integrity += "; ";
    copy.integrity += std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0]) : "?";
  }
  return copy;
}

double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(
        stderr,
        "usage: kelm_clustertest [--iterations N] [--writers N] [--min-kill-ms MS] [--max-kill-ms MS]\n"
        "                        [--latency-ms MS] [--seed N] [--out DIR]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned seed = o.seed != 0 ? o.seed : std::random_device()();
  std::mt19937 random(seed);

  ServerCluster cluster(o.latencyMs);
  std::string error;
  if (!cluster.StartAll(&error)) {
    std::fprintf(stderr, "clustertest: %s\n", error.c_str());
    return 1;
  }
  Ports ports;
  for (int i = 0; i < ServerCluster::kNodes; ++i) ports.Set(i, cluster.port(i));
  {
    kelm::Client setup(WriterOptions());
    uint32_t db = 0;
    kelm::Status status = setup.Connect("127.0.0.1", ports.Get(1));
    if (status.ok())
      status = setup.Use(ServerCluster::kUser, ServerCluster::kPassword, ServerCluster::kDatabase, &db);
    if (status.ok())
      status = setup.Exec(db, "CREATE TABLE rows (writer INTEGER, n INTEGER, PRIMARY KEY (writer, n))");
    if (status.ok()) status = setup.Disconnect(db);
    if (!status.ok()) {
      std::fprintf(stderr, "clustertest: cannot set up the database: %s\n", status.ToString().c_str());
      return 1;
    }
  }
  std::printf(
      "clustertest: %d rounds, %d writers, SIGKILL of the leader after %d to %d ms, CLUSTERLATENCY=%u, "
      "seed %u\n",
      o.iterations, o.writers, o.minKillMs, o.maxKillMs, o.latencyMs, seed);

  std::vector<Writer> writers(static_cast<size_t>(o.writers));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < o.writers; ++id) {
    threads.emplace_back(Write, id, &ports, &stop, &writers[static_cast<size_t>(id)]);
  }
  std::vector<std::string> failures;
  double longestTakeover = 0;
  for (int round = 1; round <= o.iterations && failures.empty(); ++round) {
    const int killMs = std::uniform_int_distribution<int>(o.minKillMs, o.maxKillMs)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
    const int leader = cluster.Leader();
    if (leader < 0) {
      failures.push_back("round " + std::to_string(round) + ": no leader to kill");
      break;
    }
    ports.Set(leader, 0);
    const Clock::time_point killedAt = Clock::now();
    cluster.server(leader).Kill9();
    int next = -1;
    if (!Eventually([&] { return (next = NewLeader(cluster, leader)) >= 0; })) {
      failures.push_back("round " + std::to_string(round) + ": no new leader");
      break;
    }
    const double takeover = Ms(Clock::now() - killedAt);
    if (!Eventually([&] { return g_lastAcknowledged.load() > killedAt.time_since_epoch().count(); })) {
      failures.push_back("round " + std::to_string(round) + ": no write acknowledged after the kill");
    }
    longestTakeover = std::max(longestTakeover, takeover);
    if (!cluster.Start(leader, &error)) {
      failures.push_back("round " + std::to_string(round) + ": " + error);
      break;
    }
    ports.Set(leader, cluster.port(leader));
    if (!Eventually([&] { return cluster.AllVoters(); })) {
      failures.push_back("round " + std::to_string(round) + ": node " + std::to_string(leader + 1) +
                         " did not take its place again");
    }
    std::printf("round %d: killed the leader node %d after %d ms; node %d led after %.0f ms\n", round,
                leader + 1, killMs, next + 1, takeover);
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();

  // The longest time in which no writer had a row acknowledged.
  std::vector<Clock::time_point> acknowledgedAt;
  for (const Writer& writer : writers) {
    acknowledgedAt.insert(acknowledgedAt.end(), writer.acknowledgedAt.begin(), writer.acknowledgedAt.end());
  }
  std::sort(acknowledgedAt.begin(), acknowledgedAt.end());
  double longestPause = 0;
  for (size_t i = 1; i < acknowledgedAt.size(); ++i) {
    longestPause = std::max(longestPause, Ms(acknowledgedAt[i] - acknowledgedAt[i - 1]));
  }
  long acknowledged = 0;
  long inDoubt = 0;
  long refused = 0;
  for (const Writer& writer : writers) {
    acknowledged += static_cast<long>(writer.acknowledged.size());
    inDoubt += writer.inDoubt;
    refused += writer.refused;
    if (writer.refused > 0) std::printf("a writer's last refusal: %s\n", writer.lastRefusal.c_str());
  }
  long lost = 0;
  std::ostringstream summary;
  std::vector<Copy> copies;
  for (int node = 0; node < ServerCluster::kNodes; ++node) {
    copies.push_back(ReadAsLeader(cluster, node));
    const Copy& copy = copies.back();
    if (!copy.error.empty()) {
      failures.push_back(copy.error);
      continue;
    }
    long missing = 0;
    for (size_t id = 0; id < writers.size(); ++id) {
      for (long n : writers[id].acknowledged) missing += copy.rows.count({static_cast<long>(id), n}) == 0;
    }
    lost = std::max(lost, missing);
    if (copy.integrity != "ok")
      failures.push_back("node " + std::to_string(node + 1) + ": " + copy.integrity);
    const auto first =
        std::find_if(copies.begin(), copies.end(), [](const Copy& c) { return c.error.empty(); });
    if (copy.rows != first->rows) {
      failures.push_back("node " + std::to_string(node + 1) + " holds other rows than node " +
                         std::to_string(first - copies.begin() + 1));
    }
    summary << "node " << node + 1 << ": " << copy.rows.size() << " rows, integrity_check " << copy.integrity
            << "\n";
  }
  if (lost > 0) failures.push_back(std::to_string(lost) + " acknowledged rows lost");
  summary << "rows acknowledged: " << acknowledged << "\n"
          << "rows in doubt (1070 or connection lost): " << inDoubt << "\n"
          << "requests refused (not stored): " << refused << "\n"
          << "rows lost: " << lost << "\n"
          << "longest takeover (kill to a new leader): " << static_cast<long>(longestTakeover) << " ms\n"
          << "longest pause of the writes (no row acknowledged): " << static_cast<long>(longestPause)
          << " ms\n";
  for (const std::string& failure : failures) summary << "FAILED: " << failure << "\n";
  std::fputs(summary.str().c_str(), stdout);
  if (!o.out.empty()) {
    std::ofstream(o.out + "/clustertest.md") << "# make clustertest\n\n```\n" << summary.str() << "```\n";
  }
  return failures.empty() ? 0 : 1;
}
