// kelm_cluster_bench: a replicated database of a three-node cluster beside a
// database file of a single server, both at REQUESTPAUSE=0, on the same
// data: W2 (point queries on one connection) and W4 (single-row INSERTs on
// --connections connections at once, grouped into one commit by the server
// as it groups autocommit writes) through the leader's server and through a
// server whose node is not the leader, which passes the work on to the
// leader. Each figure is the median of --runs runs, the systems taking turns.
// Prints one markdown table with each cluster figure's ratio to the single
// server, and appends it to --out (make bench: bench/results/latest.md).
//
//   kelm_cluster_bench --work=DIR [--rows=N] [--runs=N] [--queries=N] [--connections=N]
//                      [--seconds=S] [--out=FILE]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/systems.h"
#include "bench/workloads.h"
#include "client/kelm_client.h"
#include "server/config.h"
#include "tests/server_cluster.h"
#include "tests/server_fixture.h"

namespace {

// The defaults hold for whatever the command line leaves out; only `work` has no usable default,
// and ParseOptions refuses to go on without it.
struct Options {
  std::string work;
  std::string out;
  int64_t rows = 100000;
  int runs = 3;
  int queries = 5000;
  int connections = 64;
  double seconds = 5;
};

// Takes only arguments of the form --name=value and returns false at the first one it cannot use.
// For "--rows=500" the equals sign is at 6, so the name is the 4 characters from 2 on, "rows", and
// the value is "500".
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos) return false;
    const std::string name = argument.substr(2, equals - 2);
    const std::string value = argument.substr(equals + 1);
    if (name == "work") {
      o->work = value;
    } else if (name == "out") {
      o->out = value;
    } else {
      char* end = nullptr;
      // All numeric options are read as a double first, so "1e5" is accepted as 100000, while
      // "10k" is refused for the character left over. Whole-number options drop the fraction: 2.9
      // runs become 2.
      const double number = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || number <= 0) return false;
      if (name == "rows")
        o->rows = static_cast<int64_t>(number);
      else if (name == "runs")
        o->runs = static_cast<int>(number);
      else if (name == "queries")
        o->queries = static_cast<int>(number);
      else if (name == "connections")
        o->connections = static_cast<int>(number);
      else if (name == "seconds")
        o->seconds = number;
      else
        return false;
    }
  }
  return !o->work.empty();
}

// Exits with 1, for a run that failed; main returns 2 for a wrong command line.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "cluster_bench: %s\n", text.c_str());
  std::exit(1);
}

// These names are both the keys of the maps of systems and samples in main and the column headings
// of the table, so the two cannot drift apart.
constexpr char kSingle[] = "single server";
constexpr char kLeader[] = "cluster, through the leader";
constexpr char kFollower[] = "cluster, through a non-leader";

// Makes t (`rows` rows, as every system of the bench holds them) and the
// empty w4 in the replicated database, through the server at `port`.
void FillReplicated(uint16_t port, int64_t rows) {
  // Each step runs only while `status` is still good, so the first failure is carried down to the
  // single check at the end.
  kelm::Client client;
  uint32_t db = 0;
  kelm::Status status = client.Connect("127.0.0.1", port);
  if (status.ok())
    status = client.Use(ServerCluster::kUser, ServerCluster::kPassword, ServerCluster::kDatabase, &db);
  if (status.ok())
    status = client.Exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER)");
  if (status.ok())
    status = client.Exec(db, "CREATE TABLE w4 (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER)");
  RowGenerator generator(TextKind::kWords);
  constexpr int64_t kRowsPerInsert = 500;
  // Rows go in by batches of up to 500, each a single INSERT, which spares a round trip per row.
  // With 1,200 rows the batches are 500, 500 and 200; the std::min below cuts the last one short.
  for (int64_t done = 0; status.ok() && done < rows; done += kRowsPerInsert) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int64_t i = 0; i < std::min(kRowsPerInsert, rows - done); ++i) {
      BenchRow row;
      generator.Next(&row);
      // The text is put between quotes unescaped, so the statement relies on the generator giving
      // text without an apostrophe.
      sql += (i == 0 ? "(" : ",(") + std::to_string(row.id) + ",'" + row.text + "'," + row.real + "," +
             std::to_string(row.number) + ")";
    }
    status = client.Exec(db, sql);
  }
  if (!status.ok()) Die("filling the replicated database: " + status.ToString());
}

// Takes a copy because it sorts. For an even count it gives the upper of the two middle values:
// index 2 of 1, 2, 3, 4, which is 3. No values give 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string Figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: kelm_cluster_bench --work=DIR [--rows=N] [--runs=N] [--queries=N] [--connections=N] "
                 "[--seconds=S] [--out=FILE]\n");
    return 2;
  }
  // Line buffering shows each progress line as soon as it is printed, also when the output goes to
  // a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string database = o.work + "/cluster_bench.db";
  std::string error;
  // The file is filled before the single server starts, so its rows do not pass through that
  // server.
  if (!LoadSqlite(database, o.rows, &error)) Die("making " + database + ": " + error);
  TestServer single;
  if (!single.Start({.ini = IniText({"DATABASENAME=" + database, "SECURITY=u|p", "REQUESTPAUSE=0"})})) {
    Die("starting the single server: " + single.error());
  }
  ServerCluster cluster(kelm::server::kDefaultClusterLatencyMs, {"REQUESTPAUSE=0"});
  if (!cluster.StartAll(&error)) Die(error);
  // Looked up once: the leader and non-leader labels on all later figures assume that this node
  // keeps the lead.
  const int leader = cluster.Leader();
  if (leader < 0) Die("the cluster has no leader");
  // The modulo wraps past the last node: with three nodes and leader 2, the follower is node 0.
  const int follower = (leader + 1) % ServerCluster::kNodes;
  // Filling through the follower works because its server passes the statements on to the leader.
  FillReplicated(cluster.port(follower), o.rows);

  std::map<std::string, std::unique_ptr<BenchSystem>> systems;
  systems[kSingle] = MakeKelmSystem(KelmTarget{single.port(), single.pid(), "u", "p", database});
  // The two cluster systems differ only in the server they talk to. They name the same database,
  // so both work on the same tables.
  for (const auto& [name, node] : {std::pair{kLeader, leader}, std::pair{kFollower, follower}}) {
    systems[name] =
        MakeKelmSystem(KelmTarget{cluster.port(node), cluster.server(node).pid(), ServerCluster::kUser,
                                  ServerCluster::kPassword, ServerCluster::kDatabase});
  }
  const std::vector<std::string> order = {kSingle, kLeader, kFollower};
  // Keyed by system name; every run appends one value per system to each map, and the table takes
  // the medians.
  std::map<std::string, std::vector<double>> w2;
  std::map<std::string, std::vector<double>> w2p99;
  std::map<std::string, std::vector<double>> w4;
  std::map<std::string, std::vector<double>> w4p99;
  std::vector<std::string> notes;
  for (int run = 0; run < o.runs; ++run) {
    // Each run the systems take turns in another order.
    std::vector<std::string> turn = order;
    // Run 0 keeps the order, run 1 starts with the leader, run 2 with the non-leader, and run 3 is
    // back at the first order. No system is thus always the first or the last to be measured.
    std::rotate(turn.begin(), turn.begin() + run % static_cast<int>(turn.size()), turn.end());
    for (const std::string& name : turn) {
      std::unique_ptr<BenchConnection> connection = systems[name]->Connect(Purpose::kRead, &error);
      QueryFigures figures;
      if (!connection || !RunPointQueries(*connection, o.queries, o.rows, &figures, &error)) {
        Die("W2 " + name + ": " + error);
      }
      // `figures` is used again for W4 below, so the W2 values have to be stored before that call.
      w2[name].push_back(figures.perSecond);
      w2p99[name].push_back(figures.p99Ms);
      std::printf("W2 run %d/%d %s: %.0f queries/s\n", run + 1, o.runs, name.c_str(), figures.perSecond);
      if (!RunParallelInserts(*systems[name], o.connections, o.seconds, &figures, &error)) {
        Die("W4 " + name + ": " + error);
      }
      // Two kinds of failure are kept apart: a false result above ends the program, while single
      // INSERTs that failed leave the figure in place and add a note under the table.
      if (figures.failed > 0) {
        notes.push_back("W4 " + name + " run " + std::to_string(run + 1) + ": " +
                        std::to_string(figures.failed) + " INSERTs failed: " + error);
      }
      w4[name].push_back(figures.perSecond);
      w4p99[name].push_back(figures.p99Ms);
      std::printf("W4 run %d/%d %s: %.0f rows/s\n", run + 1, o.runs, name.c_str(), figures.perSecond);
    }
  }

  std::ostringstream table;
  table << "\n## Cluster (kelm_cluster_bench)\n\n"
        << "Three nodes on loopback, CLUSTERLATENCY=" << kelm::server::kDefaultClusterLatencyMs
        << ", REQUESTPAUSE=0 everywhere; the single server serves a file (its defaults: rollback journal, "
           "SYNCHRONOUS=NORMAL). Medians of "
        << o.runs << " runs; " << o.rows << " rows in t.\n\n"
        << "| workload | " << kSingle << " | " << kLeader << " | ratio | " << kFollower << " | ratio |\n"
        << "|---|---|---|---|---|---|\n";
  // Writes one table line with both ratios against the single server: 500 beside a base of 2000
  // gives 0.25x. In the rate rows a higher ratio is better, in the latency rows a lower one.
  // `samples` is not const because operator[] on a map may insert.
  const auto row = [&](const std::string& label, std::map<std::string, std::vector<double>>& samples) {
    const double base = Median(samples[kSingle]);
    const double viaLeader = Median(samples[kLeader]);
    const double viaFollower = Median(samples[kFollower]);
    table << "| " << label << " | " << Figure(base) << " | " << Figure(viaLeader) << " | "
          << Figure(viaLeader / base) << "x | " << Figure(viaFollower) << " | " << Figure(viaFollower / base)
          << "x |\n";
  };
  row("W2 point queries, one connection, queries/s", w2);
  row("W2 p99 latency, ms", w2p99);
  row("W4 single-row INSERT, " + std::to_string(o.connections) + " connections, rows/s", w4);
  row("W4 p99 latency, ms", w4p99);
  const double ratio = Median(w4[kFollower]) / Median(w4[kSingle]);
  const double leaderRatio = Median(w4[kLeader]) / Median(w4[kSingle]);
  // The lower of the two ratios decides, so 0.40 and 0.24 give "missed". The comparison uses the
  // unrounded values: 0.249 is printed as 0.25x and still counts as missed.
  table << "\n- W4 grouped at " << o.connections
        << " connections at least 0.25x the single server: through the leader " << Figure(leaderRatio)
        << "x, through a non-leader " << Figure(ratio) << "x, "
        << (std::min(ratio, leaderRatio) >= 0.25 ? "met" : "missed") << "\n";
  for (const std::string& note : notes) table << "- " << note << "\n";
  std::fputs(table.str().c_str(), stdout);
  // Opened for appending, so results already in the file are kept.
  if (!o.out.empty()) std::ofstream(o.out, std::ios::app) << table.str();
  return 0;
}
