// kelm_bench: Kelm Server side by side with what its users would pick
// instead: SQLite in the same process (the limit: no network, no server) and
// PostgreSQL 15 over loopback, on the same data, in one run on one machine.
// It starts three servers from the build tree (one at the default request
// pause, one with REQUESTPAUSE=0, one with REQUESTPAUSE=0, JOURNALMODE=WAL and
// SYNCHRONOUS=FULL on a file of its own), runs the workloads W1 to W9 several
// times with the order of the systems alternating, and prints one table of
// medians with the ratios, also written to --out. PostgreSQL is started and
// stopped by bench/run_bench.sh, which passes its connection string and
// pgbench's program (W8 runs pgbench's own tpcb-like there).
//
//   kelm_bench --work=DIR [--scale=full|small] [--pg=CONNINFO --pg-pid=PID] [--pgbench=PROGRAM]
//              [--out=FILE] [--only=W1,W2,...,W9]
//              [--systems=kelm5,kelm0,kelm0q,kelm0wal,kelm0walq,sqlite,pg,pgprep]
//              [--rows=N] [--runs=N] [--kelm-wrapper="valgrind --tool=callgrind"]
//   kelm_bench --scale=full --print-pg-max-connections
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_round_trips.h"
#include "bench/connect_time.h"
#include "bench/dataset.h"
#include "bench/pg_dataset.h"
#include "bench/proc_stats.h"
#include "bench/rate_relay.h"
#include "bench/report.h"
#include "bench/systems.h"
#include "bench/workloads.h"
#include "server/config.h"
#include "tests/server_fixture.h"
#include "tests/test_certificates.h"

using namespace kelm::server;

namespace {

// The sizes of one harness run.
struct Scale {
  const char* name;
  int64_t rows;            // rows of t and trand (W1, W2, W3, W6)
  int runs;                // runs of each workload; each figure is their median
  int pointQueries;        // W2 without a pause
  int pausedPointQueries;  // W2 at the default pause, where each query takes three pauses
  double parallelSeconds;  // W3 and W4, each run
  int connections;         // W3 and W4
  int idleConnections;     // W5
  int idleRuns;            // W5
};
constexpr Scale kFullScale{"full", 1'000'000, 5, 10'000, 300, 2.0, 64, 5'000, 3};
constexpr Scale kSmallScale{"small", 100'000, 3, 2'000, 40, 0.5, 64, 500, 2};

// PostgreSQL needs a few connections beyond W5's for the harness itself and
// its own reserved ones.
constexpr int kPostgresSpareConnections = 100;

// Connections W5 opens at once: each waits for its first reply before the
// next connect.
constexpr int kIdleOpeners = 4;

// W7: the size of the reply one client leaves unread, far beyond what the
// sockets' buffers hold (a few MB each way on loopback).
constexpr size_t kUnreadReplyBytes = 32u << 20;

constexpr int32_t kSmallBatch = 1'000;
constexpr int32_t kLargeBatch = 10'000;
constexpr int kServerStartMs = 10'000;
constexpr int kWrappedServerStartMs = 120'000;

// The names under which the systems' figures are kept.
const std::string kKelmPaused = "kelm5";
const std::string kKelmUnpaused = "kelm0";
// The kelm0 server through the extension's one-trip query with parameters.
const std::string kKelmOneTrip = "kelm0q";
const std::string kSqlite = "sqlite";
const std::string kPostgres = "pg";
// The same PostgreSQL, W2 and W3's point queries through a prepared statement.
const std::string kPostgresPrepared = "pgprep";
const std::string kKelmBare = "kelmbare";  // W5's connections without a database
// A server at REQUESTPAUSE=0 with JOURNALMODE=WAL and SYNCHRONOUS=FULL, on a
// file of its own (W4's table and W8's), through the original commands and
// through the extension's EXEC with parameters.
const std::string kKelmWal = "kelm0wal";
const std::string kKelmWalOneTrip = "kelm0walq";

// W6 on both sides of the compression choice: servers at REQUESTPAUSE=0 that
// always offer replies to gzip (COMPRESSION=ON) and that never do (OFF),
// beside kelm0 (AUTO), on loopback and through a relay held to 100 Mbit/s;
// the relay's systems are the same servers reached through it.
const std::string kKelmGzip = "kelm0on";
const std::string kKelmPlain = "kelm0off";
const std::string kLinkSuffix = "@100mbit";
constexpr double kLinkBytesPerSecond = 100e6 / 8;

// kelm0's server through TLS (it serves TLS and plain sessions alike once
// it has a certificate): the original commands and the one-trip query.
const std::string kKelmTls = "kelm0tls";
const std::string kKelmOneTripTls = "kelm0qtls";
// Not a system: the loopback round trips that bound W2 and W3.
const std::string kCeiling = "loopback";
constexpr double kCeilingSeconds = 0.5;
// Connections made one after another for the handshake figures.
constexpr int kHandshakes = 200;

// W8: the connections, as the issue of pgbench's TPC-B comparisons has them.
constexpr int kTpcbConnections = 16;

struct Options {
  Scale scale = kFullScale;
  std::string work;
  std::string out;
  std::string postgres;
  pid_t postgresPid = -1;
  std::string pgbench;  // pgbench's program, for W8 on PostgreSQL
  std::string server = std::string(KELM_BUILD_DIR) + "/kelmserver";
  std::set<std::string> only;     // workloads; empty: all
  std::set<std::string> systems;  // empty: all
  std::vector<std::string> wrapper;
  bool printMaxConnections = false;
};

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "kelm_bench: " << message << "\n";
  std::exit(1);
}

std::set<std::string> SplitList(const std::string& text) {
  std::set<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.insert(item);
  }
  return items;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const std::string key = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (key == "--scale" && value == "small") {
      options.scale = kSmallScale;
    } else if (key == "--scale" && (value == "full" || value.empty())) {
      options.scale = kFullScale;
    } else if (key == "--work") {
      options.work = value;
    } else if (key == "--out") {
      options.out = value;
    } else if (key == "--pg") {
      options.postgres = value;
    } else if (key == "--pg-pid") {
      options.postgresPid = static_cast<pid_t>(std::atoi(value.c_str()));
    } else if (key == "--pgbench") {
      options.pgbench = value;
    } else if (key == "--server") {
      options.server = value;
    } else if (key == "--only") {
      options.only = SplitList(value);
    } else if (key == "--systems") {
      options.systems = SplitList(value);
    } else if (key == "--rows" && std::atoll(value.c_str()) > 0) {
      options.scale.rows = std::atoll(value.c_str());
    } else if (key == "--runs" && std::atoi(value.c_str()) > 0) {
      options.scale.runs = std::atoi(value.c_str());
      options.scale.idleRuns = std::min(options.scale.idleRuns, options.scale.runs);
    } else if (key == "--kelm-wrapper") {
      std::stringstream words(value);
      for (std::string word; words >> word;) options.wrapper.push_back(word);
    } else if (key == "--print-pg-max-connections") {
      options.printMaxConnections = true;
    } else {
      Die("unknown or malformed argument " + arg + " (see the comment at the top of bench/kelm_bench.cc)");
    }
  }
  return options;
}

std::string RandomPassword() {
  unsigned char bytes[12] = {};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!random) Die("cannot read /dev/urandom");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// The first line of a /proc file that starts with `key`, after the key.
std::string ProcLine(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const size_t colon = line.find(':');
      return line.substr(colon == std::string::npos ? key.size() : colon + 2);
    }
  }
  return "?";
}

std::string MachineText(PGconn* postgres) {
  utsname system{};
  uname(&system);
  std::ostringstream text;
  text << "Machine: " << std::thread::hardware_concurrency() << " CPUs (nproc), "
       << ProcLine("/proc/cpuinfo", "model name") << ", "
       << FormatFigure(std::atof(ProcLine("/proc/meminfo", "MemTotal").c_str()) / (1024 * 1024), Format::kMiB)
       << " GiB memory, Linux " << system.release << ". SQLite " << sqlite3_libversion();
  if (postgres != nullptr) {
    const int version = PQserverVersion(postgres);
    text << ", PostgreSQL " << version / 10000 << "." << version % 10000;
  }
  text << ".\n";
  return text.str();
}

// One system taking part in a workload, under the name its figures are kept.
struct Contender {
  std::string name;
  BenchSystem* system;
};

// Runs `step` for every contender `runs` times, the order reversed on every
// other run so that no system always goes first (warm caches) or last.
void EachRun(const std::vector<Contender>& contenders, int runs,
             const std::function<void(const Contender&, int run)>& step) {
  for (int run = 0; run < runs; ++run) {
    std::vector<Contender> order = contenders;
    if (run % 2 == 1) std::reverse(order.begin(), order.end());
    for (const Contender& contender : order) step(contender, run);
  }
}

void Progress(const std::string& workload, int run, int runs, const std::string& system,
              const std::string& text) {
  std::cerr << workload << " run " << run + 1 << "/" << runs << " " << system << ": " << text << "\n";
}

double Megabytes(long kb) { return static_cast<double>(kb) * 1024 / 1e6; }

class Harness {
 public:
  explicit Harness(Options options) : options_(std::move(options)) {}

  void Prepare();
  void RunAll();
  std::string Report() const;

 private:
  bool Wanted(const std::string& workload) const {
    return options_.only.empty() || options_.only.count(workload);
  }
  bool Has(const std::string& system) const { return systems_.count(system) != 0; }
  std::vector<Contender> Pick(std::initializer_list<std::string> names) const;
  std::unique_ptr<BenchConnection> Connect(const Contender& contender, Purpose purpose);
  // A server of its own, in a temporary directory of its own.
  struct KelmInstance {
    std::unique_ptr<TestServer> server;
    std::unique_ptr<BenchSystem> system;
  };
  KelmInstance LaunchKelm(const std::string& settingLines, const std::string& database);
  void StartKelm(const std::string& name, const std::string& settingLines, const std::string& database);

  void W1();
  void W1Streaming(BenchConnection& connection, int run);
  void W1Copy(BenchConnection& connection, int run);
  void W2();
  void W3();
  // The bare loopback round trips of `connections` connections (the ceiling
  // of W2 and W3, bench/bare_round_trips.h), once a run, as `metric`.
  void MeasureCeiling(const std::string& metric, int connections, double seconds);
  void W4();
  void W5();
  void W6();
  void W7();
  void W8();
  void W9();
  void W6Choices();
  void TlsRows();
  std::string Targets() const;
  std::string WireTargets() const;
  std::vector<TableRow> WithWireRows(std::vector<TableRow> rows) const;

  Options options_;
  std::string password_ = RandomPassword();
  std::string database_;
  std::string walDatabase_;
  std::map<std::string, std::unique_ptr<TestServer>> servers_;
  std::map<std::string, std::unique_ptr<BenchSystem>> systems_;
  std::unique_ptr<PGconn, void (*)(PGconn*)> postgres_{nullptr, PQfinish};
  std::string postgresSettings_;
  Samples samples_;
  std::vector<std::string> notes_;
  std::vector<std::unique_ptr<RateRelay>> relays_;
};

std::vector<Contender> Harness::Pick(std::initializer_list<std::string> names) const {
  std::vector<Contender> picked;
  for (const std::string& name : names) {
    const auto found = systems_.find(name);
    if (found != systems_.end()) picked.push_back(Contender{name, found->second.get()});
  }
  return picked;
}

std::unique_ptr<BenchConnection> Harness::Connect(const Contender& contender, Purpose purpose) {
  std::string error;
  std::unique_ptr<BenchConnection> connection = contender.system->Connect(purpose, &error);
  if (!connection) Die(contender.name + ": " + error);
  return connection;
}

Harness::KelmInstance Harness::LaunchKelm(const std::string& settingLines, const std::string& database) {
  KelmInstance instance;
  instance.server = std::make_unique<TestServer>();
  // Every client of the bench connects from 127.0.0.1, so one address may
  // use every connection the server has (W5 opens thousands).
  const std::string ini =
      "IPADDRESS=127.0.0.1\r\nMAXCONNECTIONSPERADDRESS=1000000\r\nDATABASENAME=" + database +
      "\r\nSECURITY=bench|" + password_ + "\r\n" + settingLines;
  ServerOptions start{.ini = ini,
                      .defaultListen = false,
                      .startTimeoutMs = options_.wrapper.empty() ? kServerStartMs : kWrappedServerStartMs,
                      .program = options_.server,
                      .wrapper = options_.wrapper};
  if (!instance.server->Start(start)) {
    Die("starting kelmserver: " + instance.server->error());
  }
  instance.system = MakeKelmSystem(
      KelmTarget{instance.server->port(), instance.server->pid(), "bench", password_, database});
  return instance;
}

void Harness::StartKelm(const std::string& name, const std::string& settingLines,
                        const std::string& database) {
  KelmInstance instance = LaunchKelm(settingLines, database);
  systems_[name] = std::move(instance.system);
  servers_[name] = std::move(instance.server);
}

void Harness::Prepare() {
  const auto wants = [this](const std::string& name) {
    return options_.systems.empty() || options_.systems.count(name) != 0;
  };
  database_ = options_.work + "/bench.db";
  std::string error;
  std::cerr << "loading " << options_.scale.rows << " rows into each of t and trand\n";
  if (!LoadSqlite(database_, options_.scale.rows, &error)) Die(error);
  if (!LoadTpcb(database_, false, &error)) Die(error);
  // The default pause comes from leaving the key out.
  if (wants(kKelmPaused)) StartKelm(kKelmPaused, "", database_);
  // kelm0 also serves TLS when the TLS rows are wanted, with a throwaway
  // certificate made here.
  const bool tls = Wanted("TLS") && (wants(kKelmTls) || wants(kKelmOneTripTls));
  std::string tlsLines;
  if (tls) {
    const std::string directory = options_.work + "/tls";
    std::filesystem::create_directories(directory);
    const kelm::testing::TestCertificates certificates = kelm::testing::MakeTestCertificates(directory);
    if (certificates.certificateFile.empty()) Die("the openssl command could not make a certificate");
    tlsLines =
        "TLSCERTIFICATE=" + certificates.certificateFile + "\r\nTLSKEY=" + certificates.keyFile + "\r\n";
  }
  if (wants(kKelmUnpaused) || wants(kKelmOneTrip) || tls)
    StartKelm(kKelmUnpaused, "REQUESTPAUSE=0\r\n" + tlsLines, database_);
  if (wants(kKelmOneTrip)) {
    const TestServer& server = *servers_[kKelmUnpaused];
    KelmTarget target{server.port(), server.pid(), "bench", password_, database_};
    target.oneTrip = true;
    systems_[kKelmOneTrip] = MakeKelmSystem(target);
  }
  for (const bool oneTrip : {false, true}) {
    if (!tls || !wants(oneTrip ? kKelmOneTripTls : kKelmTls)) continue;
    const TestServer& server = *servers_[kKelmUnpaused];
    KelmTarget target{server.port(), server.pid(), "bench", password_, database_};
    target.oneTrip = oneTrip;
    target.tls = true;
    systems_[oneTrip ? kKelmOneTripTls : kKelmTls] = MakeKelmSystem(target);
  }
  if (Wanted("W6") && wants(kKelmUnpaused)) {
    for (const auto& [name, setting] : {std::pair{kKelmGzip, "ON"}, std::pair{kKelmPlain, "OFF"}}) {
      if (wants(name))
        StartKelm(name, "REQUESTPAUSE=0\r\nCOMPRESSION=" + std::string(setting) + "\r\n", database_);
    }
    for (const std::string& name : {kKelmUnpaused, kKelmGzip, kKelmPlain}) {
      if (!servers_.count(name)) continue;
      const TestServer& server = *servers_[name];
      auto relay = std::make_unique<RateRelay>(server.port(), kLinkBytesPerSecond);
      if (!relay->Start(&error)) Die(error);
      systems_[name + kLinkSuffix] =
          MakeKelmSystem(KelmTarget{relay->port(), server.pid(), "bench", password_, database_});
      relays_.push_back(std::move(relay));
    }
  }
  if (wants(kKelmWal) || wants(kKelmWalOneTrip)) {
    walDatabase_ = options_.work + "/wal.db";
    // t as well, for W2 and W3's one-trip queries on a WAL file.
    if (!LoadSqlite(walDatabase_, options_.scale.rows, &error) || !LoadTpcb(walDatabase_, false, &error)) {
      Die(error);
    }
    StartKelm(kKelmWal, "REQUESTPAUSE=0\r\nJOURNALMODE=WAL\r\nSYNCHRONOUS=FULL\r\n", walDatabase_);
    const TestServer& server = *servers_[kKelmWal];
    KelmTarget target{server.port(), server.pid(), "bench", password_, walDatabase_};
    target.oneTrip = true;
    systems_[kKelmWalOneTrip] = MakeKelmSystem(target);
  }
  if (wants(kSqlite)) systems_[kSqlite] = MakeSqliteSystem(database_);
  if (wants(kPostgres) || wants(kPostgresPrepared)) {
    if (options_.postgres.empty() || options_.postgresPid <= 0) Die("PostgreSQL needs --pg and --pg-pid");
    postgres_.reset(PQconnectdb(options_.postgres.c_str()));
    if (PQstatus(postgres_.get()) != CONNECTION_OK)
      Die(std::string("pg connect: ") + PQerrorMessage(postgres_.get()));
    if (!LoadPostgres(postgres_.get(), options_.scale.rows, &error)) Die(error);
    for (const char* setting : {"fsync", "synchronous_commit", "shared_buffers", "max_connections"}) {
      PGresult* shown = PQexec(postgres_.get(), (std::string("SHOW ") + setting).c_str());
      if (PQresultStatus(shown) == PGRES_TUPLES_OK && PQntuples(shown) == 1) {
        postgresSettings_ +=
            std::string(postgresSettings_.empty() ? "" : ", ") + setting + "=" + PQgetvalue(shown, 0, 0);
      }
      PQclear(shown);
    }
    if (wants(kPostgres)) systems_[kPostgres] = MakePostgresSystem(options_.postgres, options_.postgresPid);
    if (wants(kPostgresPrepared)) {
      systems_[kPostgresPrepared] = MakePostgresSystem(options_.postgres, options_.postgresPid, true);
    }
  }
}

void Harness::W1() {
  const int runs = options_.scale.runs;
  const std::vector<Contender> contenders =
      Pick({kKelmPaused, kKelmUnpaused, kKelmOneTrip, kSqlite, kPostgres});
  std::map<std::string, std::unique_ptr<BenchConnection>> connections;
  for (const Contender& c : contenders) connections[c.name] = Connect(c, Purpose::kRead);
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    if (c.name == kKelmOneTrip) W1Streaming(*connections[c.name], run);
    if (c.name == kPostgres) W1Copy(*connections[c.name], run);
    for (const int32_t batch : {kSmallBatch, kLargeBatch}) {
      ScanFigures figures;
      std::string error;
      if (!RunScan(*connections[c.name], "SELECT * FROM t", batch, options_.scale.rows, &figures, &error)) {
        Die("W1 " + c.name + ": " + error);
      }
      samples_.Add("w1.rate." + std::to_string(batch), c.name, figures.rowsPerSecond);
      if (batch == kLargeBatch && figures.peakKb > 0)
        samples_.Add("w1.peak", c.name, Megabytes(figures.peakKb));
      if (batch == kLargeBatch && figures.afterKb > 0)
        samples_.Add("w1.after", c.name, Megabytes(figures.afterKb));
      // How far the streaming QUERY took the server's peak above its level
      // before the query.
      if (c.name == kKelmOneTrip && batch == kLargeBatch && figures.peakKb > 0 && figures.beforeKb > 0)
        samples_.Add("w1.hwm.above", c.name, Megabytes(figures.peakKb - figures.beforeKb));
      Progress("W1", run, runs, c.name,
               "batch " + std::to_string(batch) + ": " + FormatFigure(figures.rowsPerSecond, Format::kCount) +
                   " rows/s");
    }
  });
}

// W1 through the streaming QUERY, beside the rows/s of the loop above: the
// time of its first reply against the same query cut to that reply's rows
// by LIMIT, the least of 5 tries each.
void Harness::W1Streaming(BenchConnection& connection, int run) {
  const std::string sql = "SELECT * FROM t";
  // Each reply takes a few milliseconds: a run keeps the better of a few
  // pairs, taken in turn, so that one stall of a shared machine does not
  // make the figure.
  constexpr int kPairs = 5;
  double first = 1e9, limited = 1e9;
  for (int pair = 0; pair < kPairs; ++pair) {
    double once = 0, onceLimited = 0;
    if (!connection.FirstReply(sql, kLargeBatch, &once) ||
        !connection.FirstReply(sql + " LIMIT " + std::to_string(kLargeBatch), kLargeBatch, &onceLimited)) {
      Die("W1 first reply: " + connection.error());
    }
    first = std::min(first, once);
    limited = std::min(limited, onceLimited);
  }
  samples_.Add("w1.first", kKelmOneTrip, first * 1000);
  samples_.Add("w1.first.limit", kKelmOneTrip, limited * 1000);
  Progress("W1", run, options_.scale.runs, kKelmOneTrip,
           "first reply " + FormatFigure(first * 1000, Format::kMs) + " ms, with LIMIT " +
               FormatFigure(limited * 1000, Format::kMs) + " ms");
}

// W1 through PostgreSQL's COPY TO STDOUT, each row read.
void Harness::W1Copy(BenchConnection& connection, int run) {
  ScanTotals totals;
  const auto start = std::chrono::steady_clock::now();
  if (!connection.CopyOut("SELECT * FROM t", &totals)) Die("W1 COPY: " + connection.error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (totals.rows != options_.scale.rows) Die("W1 COPY delivered " + std::to_string(totals.rows) + " rows");
  samples_.Add("w1.copy", kPostgres, static_cast<double>(totals.rows) / seconds);
  Progress("W1", run, options_.scale.runs, kPostgres,
           "COPY TO STDOUT: " + FormatFigure(static_cast<double>(totals.rows) / seconds, Format::kCount) +
               " rows/s");
}

void Harness::W2() {
  const int runs = options_.scale.runs;
  const std::vector<Contender> contenders = Pick(
      {kKelmPaused, kKelmUnpaused, kKelmOneTrip, kKelmWalOneTrip, kSqlite, kPostgres, kPostgresPrepared});
  std::map<std::string, std::unique_ptr<BenchConnection>> connections;
  for (const Contender& c : contenders) connections[c.name] = Connect(c, Purpose::kRead);
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    const int queries =
        c.name == kKelmPaused ? options_.scale.pausedPointQueries : options_.scale.pointQueries;
    QueryFigures figures;
    std::string error;
    const double cpuBefore = c.system->CpuSeconds();
    const double clientBefore = OwnCpuSeconds();
    if (!RunPointQueries(*connections[c.name], queries, options_.scale.rows, &figures, &error)) {
      Die("W2 " + c.name + ": " + error);
    }
    const double cpuAfter = c.system->CpuSeconds();
    samples_.Add("w2.clientcpu", c.name, (OwnCpuSeconds() - clientBefore) * 1e6 / queries);
    if (cpuBefore >= 0 && cpuAfter >= 0)
      samples_.Add("w2.cpu", c.name, (cpuAfter - cpuBefore) * 1e6 / queries);
    samples_.Add("w2.rate", c.name, figures.perSecond);
    samples_.Add("w2.p50", c.name, figures.p50Ms);
    samples_.Add("w2.p99", c.name, figures.p99Ms);
    Progress("W2", run, runs, c.name, FormatFigure(figures.perSecond, Format::kCount) + " queries/s");
  });
  MeasureCeiling("w2.bare", 1, kCeilingSeconds);
}

void Harness::MeasureCeiling(const std::string& metric, int connections, double seconds) {
  for (int run = 0; run < options_.scale.runs; ++run) {
    const RoundTrips trips = BareRoundTrips(connections, seconds);
    if (trips.perSecond <= 0) continue;
    samples_.Add(metric, kCeiling, trips.perSecond);
    samples_.Add(metric + ".cpu", kCeiling, trips.cpuUsEach);
    Progress(metric, run, options_.scale.runs, kCeiling,
             FormatFigure(trips.perSecond, Format::kCount) + " round trips/s");
  }
}

void Harness::W3() {
  const int runs = options_.scale.runs;
  EachRun(Pick({kKelmPaused, kKelmUnpaused, kKelmOneTrip, kKelmWalOneTrip, kSqlite, kPostgres,
                kPostgresPrepared}),
          runs, [&](const Contender& c, int run) {
            QueryFigures figures;
            std::string error;
            if (!RunParallelQueries(*c.system, options_.scale.connections, options_.scale.parallelSeconds,
                                    options_.scale.rows, &figures, &error)) {
              Die("W3 " + c.name + ": " + error);
            }
            if (figures.failed > 0)
              notes_.push_back("W3 " + c.name + ": " + std::to_string(figures.failed) + " failed: " + error);
            samples_.Add("w3.rate", c.name, figures.perSecond);
            samples_.Add("w3.p99", c.name, figures.p99Ms);
            samples_.Add("w3.failed", c.name, static_cast<double>(figures.failed));
            if (figures.cpuUsPerQuery >= 0) samples_.Add("w3.cpu", c.name, figures.cpuUsPerQuery);
            samples_.Add("w3.clientcpu", c.name, figures.clientCpuUsPerQuery);
            Progress("W3", run, runs, c.name,
                     FormatFigure(figures.perSecond, Format::kCount) + " queries/s, " +
                         std::to_string(figures.failed) + " failed");
          });
  MeasureCeiling("w3.bare", options_.scale.connections, options_.scale.parallelSeconds);
}

void Harness::W4() {
  const int runs = options_.scale.runs;
  EachRun(Pick({kKelmPaused, kKelmUnpaused, kKelmOneTrip, kKelmWal, kKelmWalOneTrip, kSqlite, kPostgres}),
          runs, [&](const Contender& c, int run) {
            QueryFigures figures;
            std::string error;
            if (!RunParallelInserts(*c.system, options_.scale.connections, options_.scale.parallelSeconds,
                                    &figures, &error)) {
              Die("W4 " + c.name + ": " + error);
            }
            if (figures.failed > 0)
              notes_.push_back("W4 " + c.name + ": " + std::to_string(figures.failed) + " failed: " + error);
            samples_.Add("w4.rate", c.name, figures.perSecond);
            samples_.Add("w4.p99", c.name, figures.p99Ms);
            Progress("W4", run, runs, c.name, FormatFigure(figures.perSecond, Format::kCount) + " rows/s");
          });
}

void Harness::W5() {
  const int runs = options_.scale.idleRuns;
  const int count = options_.scale.idleConnections;
  // Idle connections make no requests, so the pause does not matter. Each
  // Kelm run gets a fresh server at the default pause: one that served the
  // other workloads keeps memory they freed. Its bare connections (signed in
  // with VALIDATEUSER, no database) separate the cost of a session from that
  // of its SQLite connection.
  std::vector<Contender> contenders = Pick({kSqlite, kPostgres});
  if (Has(kKelmPaused)) {
    contenders.insert(contenders.begin(), {Contender{kKelmPaused, nullptr}, Contender{kKelmBare, nullptr}});
  }
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    const bool bare = c.name == kKelmBare;
    const std::string metric = bare ? "w5bare." : "w5.";
    const std::string system = bare ? kKelmPaused : c.name;
    KelmInstance fresh;
    BenchSystem* serving = c.system;
    if (serving == nullptr) {
      fresh = LaunchKelm("", database_);
      serving = fresh.system.get();
    }
    // In process there is no accept queue, and the opens only take turns
    // on the file lock: one opener.
    const int openers = serving->InProcess() ? 1 : kIdleOpeners;
    IdleFigures figures;
    std::string error;
    if (!RunIdleConnections(*serving, bare ? Purpose::kBare : Purpose::kRead, count, openers, &figures,
                            &error)) {
      Die("W5 " + c.name + ": " + error);
    }
    const long grown = figures.held.memoryKb - figures.before.memoryKb;
    samples_.Add(metric + "memory", system, Megabytes(serving->InProcess() ? grown : figures.held.memoryKb));
    samples_.Add(metric + "perconnection", system, static_cast<double>(grown) * 1024 / 1000 / count);
    samples_.Add(metric + "threads", system,
                 static_cast<double>(serving->InProcess() ? figures.held.threads - figures.before.threads
                                                          : figures.held.threads));
    samples_.Add(metric + "open", system, figures.openSeconds);
    if (fresh.server) fresh.server->StopAndWait();
    Progress("W5", run, runs, c.name,
             std::to_string(count) + " open in " + FormatFigure(figures.openSeconds, Format::kSeconds) +
                 " s, " + FormatFigure(Megabytes(figures.held.memoryKb), Format::kMiB) + " MB, " +
                 std::to_string(figures.held.threads) + " threads");
  });
}

void Harness::W6() {
  const int runs = options_.scale.runs;
  const std::vector<Contender> contenders = Pick({kKelmUnpaused, kSqlite, kPostgres});
  std::map<std::string, std::unique_ptr<BenchConnection>> connections;
  for (const Contender& c : contenders) connections[c.name] = Connect(c, Purpose::kRead);
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    for (const auto& [kind, table] :
         {std::pair<std::string, std::string>{"words", "t"}, {"random", "trand"}}) {
      ScanFigures figures;
      std::string error;
      if (!RunScan(*connections[c.name], "SELECT * FROM " + table, kLargeBatch, options_.scale.rows, &figures,
                   &error)) {
        Die("W6 " + c.name + ": " + error);
      }
      const double rows = static_cast<double>(figures.totals.rows);
      samples_.Add("w6.rate." + kind, c.name, figures.rowsPerSecond);
      if (!c.system->InProcess()) {
        samples_.Add("w6.wire." + kind, c.name, static_cast<double>(figures.totals.wireBytes) / rows);
        samples_.Add("w6.plain." + kind, c.name, static_cast<double>(figures.totals.plainBytes) / rows);
        samples_.Add(
            "w6.ratio." + kind, c.name,
            static_cast<double>(figures.totals.wireBytes) / static_cast<double>(figures.totals.plainBytes));
      }
      Progress("W6", run, runs, c.name,
               table + ": " + FormatFigure(figures.rowsPerSecond, Format::kCount) + " rows/s, " +
                   FormatFigure(static_cast<double>(figures.totals.wireBytes) / rows, Format::kBytes) +
                   " B/row");
    }
  });
}

// Point queries while another client leaves a large reply unread. Kelm
// Server's is a SELECT reply, whose column header holds a column name of
// kUnreadReplyBytes letters; PostgreSQL cuts names at 63 bytes, so its reply
// holds a value of that size instead. The letters are random, so that gzip
// cannot shrink the reply below the sockets' buffers. In process there is
// no reply to leave unread.
void Harness::W7() {
  const int runs = options_.scale.runs;
  std::string letters(kUnreadReplyBytes, 'a');
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (char& letter : letters) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    letter = static_cast<char>('a' + state % 26);
  }
  const std::string asName = "SELECT 1 AS \"" + letters + "\"";
  const std::string asValue = "SELECT '" + letters + "'";
  letters.clear();
  letters.shrink_to_fit();
  EachRun(Pick({kKelmPaused, kKelmUnpaused, kPostgres}), runs, [&](const Contender& c, int run) {
    const int queries =
        c.name == kKelmPaused ? options_.scale.pausedPointQueries : options_.scale.pointQueries;
    QueryFigures figures;
    std::string error;
    if (!RunBesideUnreadReply(*c.system, c.name == kPostgres ? asValue : asName, kUnreadReplyBytes, queries,
                              options_.scale.rows, &figures, &error)) {
      Die("W7 " + c.name + ": " + error);
    }
    samples_.Add("w7.rate", c.name, figures.perSecond);
    samples_.Add("w7.p50", c.name, figures.p50Ms);
    samples_.Add("w7.p99", c.name, figures.p99Ms);
    Progress("W7", run, runs, c.name,
             FormatFigure(figures.perSecond, Format::kCount) + " queries/s, p99 " +
                 FormatFigure(figures.p99Ms, Format::kMs) + " ms");
  });
}

namespace {

// The first number after `label` in pgbench's report, or -1.
double PgbenchFigure(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  return at == std::string::npos ? -1 : std::atof(report.c_str() + at + label.size());
}

// Runs `command` through the shell and gives what it printed to *output;
// false when it could not run or ended with a failure.
bool RunProgram(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, got);
  return pclose(pipe) == 0;
}

}  // namespace

void Harness::W8() {
  const int runs = options_.scale.runs;
  // pgbench counts whole seconds.
  const int seconds = std::max(1, static_cast<int>(std::lround(options_.scale.parallelSeconds)));
  const bool pgbench = Has(kPostgres) && !options_.pgbench.empty();
  const std::string conninfo = "'" + options_.postgres + "'";
  if (pgbench) {
    std::string output;
    if (!RunProgram(options_.pgbench + " -i -s 1 -q " + conninfo, &output)) Die("pgbench -i: " + output);
  }
  std::vector<Contender> contenders = Pick({kKelmOneTrip, kKelmWalOneTrip});
  if (pgbench) contenders.push_back(Contender{kPostgres, nullptr});
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    QueryFigures figures;
    std::string error;
    if (c.name == kPostgres) {
      const std::string logs = options_.work + "/pgbench_log";
      std::string output;
      if (!RunProgram(options_.pgbench + " -n -b tpcb-like -c " + std::to_string(kTpcbConnections) + " -j " +
                          std::to_string(kTpcbConnections) + " -T " + std::to_string(seconds) +
                          " -l --log-prefix=" + logs + " " + conninfo,
                      &output)) {
        Die("pgbench: " + output);
      }
      figures.perSecond = PgbenchFigure(output, "tps = ");
      figures.failed =
          static_cast<int64_t>(std::max(0.0, PgbenchFigure(output, "number of failed transactions: ")));
      // Each log line: client, transaction, latency in microseconds, ...
      std::vector<double> latencies;
      for (const auto& entry : std::filesystem::directory_iterator(options_.work)) {
        if (entry.path().filename().string().rfind("pgbench_log", 0) != 0) continue;
        std::ifstream log(entry.path());
        for (std::string line; std::getline(log, line);) {
          std::istringstream fields(line);
          std::string client, transaction, latency;
          if (fields >> client >> transaction >> latency &&
              std::isdigit(static_cast<unsigned char>(latency[0])))
            latencies.push_back(std::atof(latency.c_str()) / 1000);
        }
        std::filesystem::remove(entry.path());
      }
      std::sort(latencies.begin(), latencies.end());
      if (!latencies.empty()) {
        figures.p99Ms =
            latencies[std::min(latencies.size() - 1, static_cast<size_t>(0.99 * latencies.size()))];
      }
    } else if (!RunTpcb(*c.system, kTpcbConnections, seconds, &figures, &error)) {
      Die("W8 " + c.name + ": " + error);
    }
    if (figures.failed > 0)
      notes_.push_back("W8 " + c.name + ": " + std::to_string(figures.failed) + " failed: " + error);
    samples_.Add("w8.rate", c.name, figures.perSecond);
    samples_.Add("w8.p99", c.name, figures.p99Ms);
    samples_.Add("w8.failed", c.name, static_cast<double>(figures.failed));
    Progress("W8", run, runs, c.name,
             FormatFigure(figures.perSecond, Format::kCount) + " transactions/s, p99 " +
                 FormatFigure(figures.p99Ms, Format::kMs) + " ms, " + std::to_string(figures.failed) +
                 " failed");
  });
}

// W9: the bulk load, one connection, REQUESTPAUSE=0 (the load takes one
// request per megabyte of rows, so the pause would hardly show).
void Harness::W9() {
  const int runs = options_.scale.runs;
  const std::vector<Contender> contenders = Pick({kKelmUnpaused, kSqlite, kPostgres});
  std::map<std::string, std::unique_ptr<BenchConnection>> connections;
  for (const Contender& c : contenders) connections[c.name] = Connect(c, Purpose::kWrite);
  EachRun(contenders, runs, [&](const Contender& c, int run) {
    double rate = 0;
    std::string error;
    if (!RunBulkLoad(*connections[c.name], options_.scale.rows, &rate, &error))
      Die("W9 " + c.name + ": " + error);
    samples_.Add("w9.rate", c.name, rate);
    Progress("W9", run, runs, c.name, FormatFigure(rate, Format::kCount) + " rows/s");
  });
}

// W6 once more, on both sides of the compression choice: kelm0 (AUTO),
// kelm0on (ON) and kelm0off (OFF), on loopback and then through the relay
// held to 100 Mbit/s, each table scanned in batches of 10,000.
void Harness::W6Choices() {
  const int runs = options_.scale.runs;
  for (const std::string& where : {std::string(), kLinkSuffix}) {
    const std::vector<Contender> contenders =
        Pick({kKelmUnpaused + where, kKelmGzip + where, kKelmPlain + where});
    if (contenders.size() < 3) continue;
    std::map<std::string, std::unique_ptr<BenchConnection>> connections;
    for (const Contender& c : contenders) connections[c.name] = Connect(c, Purpose::kRead);
    EachRun(contenders, runs, [&](const Contender& c, int run) {
      for (const auto& [kind, table] :
           {std::pair<std::string, std::string>{"words", "t"}, {"random", "trand"}}) {
        ScanFigures figures;
        std::string error;
        if (!RunScan(*connections[c.name], "SELECT * FROM " + table, kLargeBatch, options_.scale.rows,
                     &figures, &error)) {
          Die("W6 " + c.name + ": " + error);
        }
        const double wire = static_cast<double>(figures.totals.wireBytes);
        const double plain = static_cast<double>(figures.totals.plainBytes);
        samples_.Add("w6c.rate." + kind, c.name, figures.rowsPerSecond);
        samples_.Add("w6c.ratio." + kind, c.name, wire / plain);
        Progress("W6", run, runs, c.name,
                 table + ": " + FormatFigure(figures.rowsPerSecond, Format::kCount) +
                     " rows/s, wire / declined " + FormatFigure(wire / plain, Format::kRatio));
      }
    });
  }
}

// The same workloads inside TLS and without, on the same server (kelm0,
// which serves both), side by side: W1 (batches of 10,000), W2 and W3
// through the one-trip query; then the time of a new connection with and
// without TLS beside PostgreSQL's with sslmode=require and disable.
void Harness::TlsRows() {
  const int runs = options_.scale.runs;
  const std::vector<Contender> scanners = Pick({kKelmUnpaused, kKelmTls});
  const std::vector<Contender> pointers = Pick({kKelmOneTrip, kKelmOneTripTls});
  if (scanners.size() == 2) {
    std::map<std::string, std::unique_ptr<BenchConnection>> connections;
    for (const Contender& c : scanners) connections[c.name] = Connect(c, Purpose::kRead);
    EachRun(scanners, runs, [&](const Contender& c, int run) {
      ScanFigures figures;
      std::string error;
      if (!RunScan(*connections[c.name], "SELECT * FROM t", kLargeBatch, options_.scale.rows, &figures,
                   &error))
        Die("TLS W1 " + c.name + ": " + error);
      samples_.Add("tls.w1", c.name, figures.rowsPerSecond);
      Progress("TLS W1", run, runs, c.name, FormatFigure(figures.rowsPerSecond, Format::kCount) + " rows/s");
    });
  }
  if (pointers.size() == 2) {
    std::map<std::string, std::unique_ptr<BenchConnection>> connections;
    for (const Contender& c : pointers) connections[c.name] = Connect(c, Purpose::kRead);
    EachRun(pointers, runs, [&](const Contender& c, int run) {
      QueryFigures figures;
      std::string error;
      if (!RunPointQueries(*connections[c.name], options_.scale.pointQueries, options_.scale.rows, &figures,
                           &error))
        Die("TLS W2 " + c.name + ": " + error);
      samples_.Add("tls.w2", c.name, figures.perSecond);
      Progress("TLS W2", run, runs, c.name, FormatFigure(figures.perSecond, Format::kCount) + " queries/s");
    });
    EachRun(pointers, runs, [&](const Contender& c, int run) {
      QueryFigures figures;
      std::string error;
      if (!RunParallelQueries(*c.system, options_.scale.connections, options_.scale.parallelSeconds,
                              options_.scale.rows, &figures, &error))
        Die("TLS W3 " + c.name + ": " + error);
      if (figures.failed > 0)
        notes_.push_back("TLS W3 " + c.name + ": " + std::to_string(figures.failed) + " failed: " + error);
      samples_.Add("tls.w3", c.name, figures.perSecond);
      Progress("TLS W3", run, runs, c.name, FormatFigure(figures.perSecond, Format::kCount) + " queries/s");
    });
  }
  if (!Has(kKelmTls)) return;
  const uint16_t port = servers_[kKelmUnpaused]->port();
  const KelmLogin login{"bench", password_, database_};
  std::vector<Contender> connectors = Pick({kKelmUnpaused, kKelmTls, kPostgres});
  EachRun(connectors, runs, [&](const Contender& c, int run) {
    std::string error;
    double bare = 0, full = 0;
    const bool tls = c.name == kKelmTls;
    const std::string prefix = tls || c.name == kPostgres ? "tls." : "plain.";
    if (c.name == kPostgres) {
      double plain = 0;
      if (!PostgresConnectMs(options_.postgres + " sslmode=require", kHandshakes, &full, &error) ||
          !PostgresConnectMs(options_.postgres + " sslmode=disable", kHandshakes, &plain, &error))
        Die("TLS connect " + c.name + ": " + error);
      samples_.Add("plain.login", c.name, plain);
    } else if (!KelmConnectMs(port, tls, {}, kHandshakes, &bare, &error) ||
               !KelmConnectMs(port, tls, login, kHandshakes, &full, &error)) {
      Die("TLS connect " + c.name + ": " + error);
    } else {
      samples_.Add(prefix + "handshake", c.name, bare);
    }
    samples_.Add(prefix + "login", c.name, full);
    Progress("TLS connect", run, runs, c.name, FormatFigure(full, Format::kMs) + " ms with its login");
  });
}

std::string Harness::WireTargets() const {
  std::ostringstream text;
  const auto verdict = [](bool met) { return met ? "**met**" : "**missed**"; };
  for (const std::string& where : {std::string(), kLinkSuffix}) {
    const std::string automatic = kKelmUnpaused + where, gzip = kKelmGzip + where, plain = kKelmPlain + where;
    double ratio[2], autoRate[2], gzipRate[2], plainRate[2];
    bool all = true;
    int k = 0;
    for (const std::string kind : {"words", "random"}) {
      all = all && samples_.Median("w6c.ratio." + kind, automatic, &ratio[k]) &&
            samples_.Median("w6c.rate." + kind, automatic, &autoRate[k]) &&
            samples_.Median("w6c.rate." + kind, gzip, &gzipRate[k]) &&
            samples_.Median("w6c.rate." + kind, plain, &plainRate[k]);
      ++k;
    }
    if (!all) continue;
    const auto pair = [](double words, double random) {
      return "word text " + FormatFigure(words, Format::kRatio) + ", random text " +
             FormatFigure(random, Format::kRatio);
    };
    if (where.empty()) {
      text << "- W6 on loopback: compression declined (wire / declined with COMPRESSION=AUTO, 0.95 or more: "
           << pair(ratio[0], ratio[1]) << ") and the declined replies no slower than gzip (OFF / ON: "
           << pair(plainRate[0] / gzipRate[0], plainRate[1] / gzipRate[1])
           << "; AUTO / ON: " << pair(autoRate[0] / gzipRate[0], autoRate[1] / gzipRate[1]) << "): "
           << verdict(ratio[0] >= 0.95 && ratio[1] >= 0.95 && autoRate[0] >= gzipRate[0] &&
                      autoRate[1] >= gzipRate[1])
           << ".\n";
    } else {
      text << "- W6 through the 100 Mbit/s relay: compression chosen (wire / declined with COMPRESSION=AUTO, "
              "0.9 or less: "
           << pair(ratio[0], ratio[1]) << ") and gzip no slower than declining (ON / OFF: "
           << pair(gzipRate[0] / plainRate[0], gzipRate[1] / plainRate[1])
           << "; AUTO / OFF: " << pair(autoRate[0] / plainRate[0], autoRate[1] / plainRate[1]) << "): "
           << verdict(ratio[0] <= 0.9 && ratio[1] <= 0.9 && autoRate[0] >= plainRate[0] &&
                      autoRate[1] >= plainRate[1])
           << ".\n";
    }
  }
  struct TlsTarget {
    const char* what;
    std::string metric, tls, plain;
    double least;
  };
  const TlsTarget targets[] = {
      {"W2 through the one-trip query over TLS", "tls.w2", kKelmOneTripTls, kKelmOneTrip, 0.8},
      {"W1 (batches of 10,000, REQUESTPAUSE=0) over TLS", "tls.w1", kKelmTls, kKelmUnpaused, 0.7},
      {"W3 through the one-trip query over TLS", "tls.w3", kKelmOneTripTls, kKelmOneTrip, 0.8},
  };
  for (const TlsTarget& t : targets) {
    double tls = 0, plain = 0;
    if (!samples_.Median(t.metric, t.tls, &tls) || !samples_.Median(t.metric, t.plain, &plain)) continue;
    text << "- " << t.what << " at least " << FormatFigure(t.least, Format::kRatio)
         << "x of the same without TLS: " << FormatFigure(tls / plain, Format::kRatio) << "x, "
         << verdict(tls >= t.least * plain) << ".\n";
  }
  return text.str();
}

// The rows of W6Choices and TlsRows after `rows`. Their PostgreSQL column
// holds another Kelm Server figure where the label says so.
std::vector<TableRow> Harness::WithWireRows(std::vector<TableRow> rows) const {
  const std::string c = std::to_string(options_.scale.connections);
  for (const std::string& where : {std::string(), kLinkSuffix}) {
    const std::string at = where.empty() ? "W6 on loopback" : "W6 through a 100 Mbit/s relay";
    for (const auto& [kind, text] :
         {std::pair<std::string, std::string>{"words", "word text"}, {"random", "random text"}}) {
      rows.push_back({at + ", " + text + ": rows/s, COMPRESSION=AUTO (PostgreSQL column: COMPRESSION=ON)",
                      "w6c.rate." + kind, kKelmUnpaused + where, "", kKelmGzip + where, Format::kCount});
      rows.push_back({at + ", " + text + ": rows/s, COMPRESSION=OFF (PostgreSQL column: COMPRESSION=ON)",
                      "w6c.rate." + kind, kKelmPlain + where, "", kKelmGzip + where, Format::kCount});
      rows.push_back({at + ", " + text + ": wire / declined, COMPRESSION=AUTO (PostgreSQL column: ON)",
                      "w6c.ratio." + kind, kKelmUnpaused + where, "", kKelmGzip + where, Format::kRatio});
    }
  }
  rows.insert(
      rows.end(),
      {
          {"TLS: W1 batches of 10,000, rows/s, REQUESTPAUSE=0 (PostgreSQL column: the same without TLS)",
           "tls.w1", kKelmTls, "", kKelmUnpaused, Format::kCount},
          {"TLS: W2 one-trip query, queries/s (PostgreSQL column: the same without TLS)", "tls.w2",
           kKelmOneTripTls, "", kKelmOneTrip, Format::kCount},
          {"TLS: W3 one-trip query, " + c +
               " connections, queries/s (PostgreSQL column: the same without TLS)",
           "tls.w3", kKelmOneTripTls, "", kKelmOneTrip, Format::kCount},
          {"TLS: TCP connect and TLS handshake, ms a connection (Kelm only)", "tls.handshake", kKelmTls, "",
           "", Format::kMs},
          {"TCP connect without TLS, ms a connection (Kelm only)", "plain.handshake", kKelmUnpaused, "", "",
           Format::kMs},
          {"TLS: connect, handshake and login, ms a connection (Kelm: USE; PostgreSQL: sslmode=require)",
           "tls.login", kKelmTls, "", kPostgres, Format::kMs},
          {"Without TLS: connect and login, ms a connection (Kelm: USE; PostgreSQL: sslmode=disable)",
           "plain.login", kKelmUnpaused, "", kPostgres, Format::kMs},
      });
  return rows;
}

void Harness::RunAll() {
  const std::vector<std::pair<std::string, void (Harness::*)()>> workloads = {
      {"W1", &Harness::W1}, {"W2", &Harness::W2},        {"W3", &Harness::W3},      {"W4", &Harness::W4},
      {"W5", &Harness::W5}, {"W6", &Harness::W6},        {"W7", &Harness::W7},      {"W8", &Harness::W8},
      {"W9", &Harness::W9}, {"W6", &Harness::W6Choices}, {"TLS", &Harness::TlsRows}};
  for (const auto& [name, run] : workloads) {
    if (Wanted(name)) (this->*run)();
  }
  for (auto& [name, server] : servers_) {
    const int status = server->StopAndWait();
    if (status != 0) notes_.push_back("kelmserver " + name + " ended with status " + std::to_string(status));
  }
}

std::string Harness::Targets() const {
  std::ostringstream text;
  const auto median = [this](const std::string& metric, const std::string& system, double* value) {
    return samples_.Median(metric, system, value);
  };
  const auto verdict = [](bool met) { return met ? "**met**" : "**missed**"; };
  const double pause = kDefaultRequestPause / 1000.0;
  const double rows = static_cast<double>(options_.scale.rows);
  double k0 = 0, k5 = 0, sqlite = 0, postgres = 0;

  if (median("w1.rate.10000", kKelmUnpaused, &k0)) {
    if (median("w1.rate.10000", kPostgres, &postgres)) {
      text << "- W1 (batches of 10,000, REQUESTPAUSE=0) at least 1.0x PostgreSQL: "
           << FormatFigure(k0 / postgres, Format::kRatio) << "x, " << verdict(k0 >= postgres) << ".\n";
    }
    double copy = 0;
    if (median("w1.copy", kPostgres, &copy)) {
      text << "- W1 (batches of 10,000, REQUESTPAUSE=0) at least 0.8x PostgreSQL's COPY TO STDOUT: "
           << FormatFigure(k0 / copy, Format::kRatio) << "x, " << verdict(k0 >= 0.8 * copy) << ".\n";
    }
    if (median("w1.rate.10000", kSqlite, &sqlite)) {
      text << "- W1 (batches of 10,000, REQUESTPAUSE=0) at least 0.6x in-process SQLite: "
           << FormatFigure(k0 / sqlite, Format::kRatio) << "x, " << verdict(k0 >= 0.6 * sqlite) << ".\n";
    }
    double peak = 0;
    if (median("w1.peak", kKelmUnpaused, &peak)) {
      text << "- W1 peak RSS of the server for " << FormatFigure(rows, Format::kCount)
           << " rows at most 100 MB: " << FormatFigure(peak, Format::kMiB) << " MB, " << verdict(peak <= 100)
           << ".\n";
    }
    if (median("w1.rate.10000", kKelmPaused, &k5)) {
      // SELECT, one FETCH per batch and one that finds the end, FINALIZE;
      // the scan before on the same connection leaves its last pause too.
      const double requests = 1 + (options_.scale.rows / kLargeBatch + 1) + 1;
      const double allowed = rows / (rows / k0 + requests * pause);
      text << "- W1 (batches of 10,000) at the default pause within 10% of what the pause allows ("
           << FormatFigure(allowed, Format::kCount) << " rows/s: the unpaused time plus " << requests
           << " pauses of " << kDefaultRequestPause << " ms): " << FormatFigure(k5 / allowed, Format::kRatio)
           << " of it, " << verdict(k5 >= 0.9 * allowed) << ".\n";
    }
  }
  double streaming = 0;
  if (median("w1.rate.10000", kKelmOneTrip, &streaming)) {
    if (median("w1.rate.10000", kPostgres, &postgres)) {
      text << "- W1 through the streaming QUERY (batches of 10,000) at least 1.5x PostgreSQL's cursor: "
           << FormatFigure(streaming / postgres, Format::kRatio) << "x, "
           << verdict(streaming >= 1.5 * postgres) << ".\n";
    }
    double copy = 0;
    if (median("w1.copy", kPostgres, &copy)) {
      text << "- W1 through the streaming QUERY at least 1.0x PostgreSQL's COPY TO STDOUT: "
           << FormatFigure(streaming / copy, Format::kRatio) << "x, " << verdict(streaming >= copy) << ".\n";
    }
  }
  double first = 0, limited = 0;
  if (median("w1.first", kKelmOneTrip, &first) && median("w1.first.limit", kKelmOneTrip, &limited)) {
    text << "- First reply of the " << FormatFigure(rows, Format::kCount)
         << "-row QUERY at most 3x the same query with LIMIT 10,000: "
         << FormatFigure(first / limited, Format::kRatio) << "x (" << FormatFigure(first, Format::kMs)
         << " ms against " << FormatFigure(limited, Format::kMs) << " ms), " << verdict(first <= 3 * limited)
         << ".\n";
  }
  double above = 0;
  if (median("w1.hwm.above", kKelmOneTrip, &above)) {
    text << "- Server VmHWM during the " << FormatFigure(rows, Format::kCount)
         << "-row streaming QUERY at most 32 MB above its level before: " << FormatFigure(above, Format::kMiB)
         << " MB, " << verdict(above <= 32) << ".\n";
  }
  if (median("w2.rate", kKelmPaused, &k5)) {
    double unpaused = 0;
    const double bare = 1 / (3 * pause);
    const double allowed =
        median("w2.rate", kKelmUnpaused, &unpaused) ? 1 / (1 / unpaused + 3 * pause) : bare;
    text << "- W2 at the default pause within 10% of what the pause allows ("
         << FormatFigure(bare, Format::kBytes) << " queries/s for three pauses alone, "
         << FormatFigure(allowed, Format::kBytes)
         << " with the unpaused work added): " << FormatFigure(k5, Format::kBytes) << " queries/s, "
         << FormatFigure(k5 / allowed, Format::kRatio) << " of it, " << verdict(k5 >= 0.9 * allowed) << ".\n";
  }
  if (median("w2.rate", kKelmUnpaused, &k0) && median("w2.rate", kPostgres, &postgres)) {
    text << "- W2 at REQUESTPAUSE=0 at least 0.6x PostgreSQL: " << FormatFigure(k0 / postgres, Format::kRatio)
         << "x, " << verdict(k0 >= 0.6 * postgres) << ".\n";
  }
  double oneTrip = 0;
  if (median("w2.rate", kKelmOneTrip, &oneTrip) && median("w2.rate", kPostgres, &postgres)) {
    text << "- W2 through the one-trip query at least 1.5x PostgreSQL: "
         << FormatFigure(oneTrip / postgres, Format::kRatio) << "x, " << verdict(oneTrip >= 1.5 * postgres)
         << ".\n";
  }
  if (median("w3.rate", kKelmOneTrip, &oneTrip) && median("w3.rate", kPostgres, &postgres)) {
    text << "- W3 through the one-trip query at least 1.5x PostgreSQL: "
         << FormatFigure(oneTrip / postgres, Format::kRatio) << "x, " << verdict(oneTrip >= 1.5 * postgres)
         << ".\n";
  }
  for (const char* workload : {"w2", "w3"}) {
    double prepared = 0;
    if (median(std::string(workload) + ".rate", kKelmOneTrip, &oneTrip) &&
        median(std::string(workload) + ".rate", kPostgresPrepared, &prepared)) {
      text << "- " << (workload == std::string("w2") ? "W2" : "W3")
           << " through the one-trip query at least 1.0x PostgreSQL's prepared statement: "
           << FormatFigure(oneTrip / prepared, Format::kRatio) << "x, " << verdict(oneTrip >= prepared)
           << ".\n";
    }
  }
  for (const char* workload : {"w2", "w3"}) {
    const std::string bareMetric = std::string(workload) + ".bare";
    double bare = 0, bareCpu = 0, simple = 0;
    if (median(bareMetric, kCeiling, &bare) && median(bareMetric + ".cpu", kCeiling, &bareCpu) &&
        median(std::string(workload) + ".rate", kPostgres, &simple)) {
      const bool w2 = workload == std::string("w2");
      text << "- For scale, " << (w2 ? "W2" : "W3")
           << "'s ceiling on this machine: " << FormatFigure(bare, Format::kCount)
           << " bare loopback round trips/s on " << (w2 ? 1 : options_.scale.connections)
           << (w2 ? " connection" : " connections")
           << " (a pair of threads a connection that only send and receive), "
           << FormatFigure(bareCpu, Format::kBytes) << " µs of CPU each; 1.5x PostgreSQL's simple query is "
           << FormatFigure(1.5 * simple, Format::kCount) << " queries/s.\n";
    }
  }
  double failed = 0;
  if (median("w3.rate", kKelmUnpaused, &k0) && median("w3.failed", kKelmUnpaused, &failed) &&
      median("w3.rate", kPostgres, &postgres)) {
    text << "- W3 (" << options_.scale.connections
         << " connections, REQUESTPAUSE=0) at least 0.35x PostgreSQL, every request answered: "
         << FormatFigure(k0 / postgres, Format::kRatio) << "x (" << FormatFigure(k0, Format::kCount)
         << " queries/s), " << failed << " failed, " << verdict(k0 >= 0.35 * postgres && failed == 0)
         << ".\n";
  }
  double typed = 0;
  if (median("w4.rate", kKelmOneTrip, &typed) && median("w4.rate", kKelmUnpaused, &k0)) {
    text << "- W4 through the extension's EXEC with parameters within 0.8x of the original EXEC: "
         << FormatFigure(typed / k0, Format::kRatio) << "x, " << verdict(typed >= 0.8 * k0) << ".\n";
  }
  double wal = 0;
  if (median("w4.rate", kKelmWal, &wal) && median("w4.rate", kPostgres, &postgres)) {
    text << "- W4 with JOURNALMODE=WAL and SYNCHRONOUS=FULL (" << options_.scale.connections
         << " connections, grouped) at least 1.0x PostgreSQL: "
         << FormatFigure(wal / postgres, Format::kRatio) << "x, " << verdict(wal >= postgres) << ".\n";
  }
  double tpcbFailed = 0;
  if (median("w8.rate", kKelmWalOneTrip, &wal) && median("w8.rate", kPostgres, &postgres) &&
      median("w8.failed", kKelmWalOneTrip, &tpcbFailed)) {
    text << "- W8 (TPC-B-like, " << kTpcbConnections
         << " connections) with JOURNALMODE=WAL and SYNCHRONOUS=FULL at least 0.5x pgbench's tpcb-like on "
            "PostgreSQL, 0 failed: "
         << FormatFigure(wal / postgres, Format::kRatio) << "x, " << tpcbFailed << " failed, "
         << verdict(wal >= 0.5 * postgres && tpcbFailed == 0) << ".\n";
  }
  double p99 = 0;
  if (median("w7.p99", kKelmUnpaused, &p99)) {
    text << "- W7 p99 latency at REQUESTPAUSE=0 under 50 ms while another client leaves its reply unread: "
         << FormatFigure(p99, Format::kMs) << " ms, " << verdict(p99 < 50) << ".\n";
  }
  if (median("w9.rate", kKelmUnpaused, &k0) && median("w9.rate", kPostgres, &postgres)) {
    text << "- W9 bulk load (ExecManyStream, REQUESTPAUSE=0) at least 1.0x PostgreSQL's COPY FROM STDIN: "
         << FormatFigure(k0 / postgres, Format::kRatio) << "x, " << verdict(k0 >= postgres) << ".\n";
  }
  text << WireTargets();
  double memory = 0;
  const std::string idle = FormatFigure(options_.scale.idleConnections, Format::kCount);
  if (median("w5bare.memory", kKelmPaused, &memory)) {
    text << "- W5 " << idle
         << " idle connections (signed in, no database) with the server's RSS under 150 MB: "
         << FormatFigure(memory, Format::kMiB) << " MB, " << verdict(memory < 150) << ".\n";
  }
  if (median("w5.memory", kKelmPaused, &memory)) {
    text << "- W5 " << idle
         << " idle connections, each with a database open, with the server's RSS under 150 MB: "
         << FormatFigure(memory, Format::kMiB) << " MB, " << verdict(memory < 150) << ".\n";
  }
  return text.str();
}

std::string Harness::Report() const {
  const Scale& s = options_.scale;
  const std::string n = FormatFigure(static_cast<double>(s.rows), Format::kCount);
  const std::string idle = FormatFigure(s.idleConnections, Format::kCount);
  const std::string c = std::to_string(s.connections);
  const std::string unread = std::to_string(kUnreadReplyBytes >> 20);
  const std::vector<TableRow> rows = {
      {"W1 bulk fetch of " + n + " rows, batches of 1,000, rows/s, REQUESTPAUSE=5", "w1.rate.1000",
       kKelmPaused, kSqlite, kPostgres, Format::kCount},
      {"W1 same, REQUESTPAUSE=0", "w1.rate.1000", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W1 batches of 10,000, rows/s, REQUESTPAUSE=5", "w1.rate.10000", kKelmPaused, kSqlite, kPostgres,
       Format::kCount},
      {"W1 same, REQUESTPAUSE=0", "w1.rate.10000", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W1 peak RSS of the serving process, MB (batches of 10,000)", "w1.peak", kKelmUnpaused, kSqlite,
       kPostgres, Format::kMiB},
      {"W1 RSS of the serving process after the scan, connection still open, MB", "w1.after", kKelmUnpaused,
       kSqlite, kPostgres, Format::kMiB},
      {"W1 through the streaming QUERY, batches of 10,000, rows/s (PostgreSQL: cursor), REQUESTPAUSE=0",
       "w1.rate.10000", kKelmOneTrip, kSqlite, kPostgres, Format::kCount},
      {"W1 PostgreSQL's COPY TO STDOUT, rows/s", "w1.copy", "", "", kPostgres, Format::kCount},
      {"W1 streaming QUERY: first reply of 10,000 rows, ms (least of 5)", "w1.first", kKelmOneTrip, "", "",
       Format::kMs},
      {"W1 streaming QUERY: the same with LIMIT 10,000, ms (least of 5)", "w1.first.limit", kKelmOneTrip, "",
       "", Format::kMs},
      {"W1 streaming QUERY: server's peak RSS above its level before, MB", "w1.hwm.above", kKelmOneTrip, "",
       "", Format::kMiB},
      {"W2 point queries, one connection, queries/s, REQUESTPAUSE=5", "w2.rate", kKelmPaused, kSqlite,
       kPostgres, Format::kCount},
      {"W2 p50 latency, ms, REQUESTPAUSE=5", "w2.p50", kKelmPaused, kSqlite, kPostgres, Format::kMs},
      {"W2 p99 latency, ms, REQUESTPAUSE=5", "w2.p99", kKelmPaused, kSqlite, kPostgres, Format::kMs},
      {"W2 queries/s, REQUESTPAUSE=0", "w2.rate", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W2 p50 latency, ms, REQUESTPAUSE=0", "w2.p50", kKelmUnpaused, kSqlite, kPostgres, Format::kMs},
      {"W2 p99 latency, ms, REQUESTPAUSE=0", "w2.p99", kKelmUnpaused, kSqlite, kPostgres, Format::kMs},
      {"W2 queries/s, one-trip query with parameters, REQUESTPAUSE=0", "w2.rate", kKelmOneTrip, kSqlite,
       kPostgres, Format::kCount},
      {"W2 p50 latency, ms, one-trip query, REQUESTPAUSE=0", "w2.p50", kKelmOneTrip, kSqlite, kPostgres,
       Format::kMs},
      {"W2 queries/s, one-trip query; PostgreSQL through a prepared statement", "w2.rate", kKelmOneTrip, "",
       kPostgresPrepared, Format::kCount},
      {"W2 p50 latency, ms, one-trip query; PostgreSQL prepared", "w2.p50", kKelmOneTrip, "",
       kPostgresPrepared, Format::kMs},
      {"W2 server CPU per query, µs, one-trip query; PostgreSQL simple query", "w2.cpu", kKelmOneTrip, "",
       kPostgres, Format::kBytes},
      {"W2 server CPU per query, µs, one-trip query; PostgreSQL prepared", "w2.cpu", kKelmOneTrip, "",
       kPostgresPrepared, Format::kBytes},
      {"W2 client CPU per query, µs, one-trip query; PostgreSQL prepared", "w2.clientcpu", kKelmOneTrip, "",
       kPostgresPrepared, Format::kBytes},
      {"W2 queries/s, one-trip query on a WAL file; PostgreSQL prepared", "w2.rate", kKelmWalOneTrip, "",
       kPostgresPrepared, Format::kCount},
      {"W2 server CPU per query, µs, one-trip query on a WAL file; PostgreSQL prepared", "w2.cpu",
       kKelmWalOneTrip, "", kPostgresPrepared, Format::kBytes},
      {"W3 point queries, " + c + " connections, queries/s, REQUESTPAUSE=5", "w3.rate", kKelmPaused, kSqlite,
       kPostgres, Format::kCount},
      {"W3 p99 latency, ms, REQUESTPAUSE=5", "w3.p99", kKelmPaused, kSqlite, kPostgres, Format::kMs},
      {"W3 queries/s, REQUESTPAUSE=0", "w3.rate", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W3 p99 latency, ms, REQUESTPAUSE=0", "w3.p99", kKelmUnpaused, kSqlite, kPostgres, Format::kMs},
      {"W3 queries/s, one-trip query with parameters, REQUESTPAUSE=0", "w3.rate", kKelmOneTrip, kSqlite,
       kPostgres, Format::kCount},
      {"W3 queries/s, one-trip query; PostgreSQL through a prepared statement", "w3.rate", kKelmOneTrip, "",
       kPostgresPrepared, Format::kCount},
      {"W3 server CPU per query, µs, one-trip query; PostgreSQL simple query", "w3.cpu", kKelmOneTrip, "",
       kPostgres, Format::kBytes},
      {"W3 server CPU per query, µs, one-trip query; PostgreSQL prepared", "w3.cpu", kKelmOneTrip, "",
       kPostgresPrepared, Format::kBytes},
      {"W3 client CPU per query, µs, one-trip query; PostgreSQL prepared", "w3.clientcpu", kKelmOneTrip, "",
       kPostgresPrepared, Format::kBytes},
      {"W3 queries/s, one-trip query on a WAL file; PostgreSQL prepared", "w3.rate", kKelmWalOneTrip, "",
       kPostgresPrepared, Format::kCount},
      {"W3 server CPU per query, µs, one-trip query on a WAL file; PostgreSQL prepared", "w3.cpu",
       kKelmWalOneTrip, "", kPostgresPrepared, Format::kBytes},
      {"W3 failed requests, REQUESTPAUSE=0", "w3.failed", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W4 single-row INSERT, " + c + " connections, rows/s, REQUESTPAUSE=5", "w4.rate", kKelmPaused, kSqlite,
       kPostgres, Format::kCount},
      {"W4 rows/s, REQUESTPAUSE=0", "w4.rate", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
      {"W4 p99 latency, ms, REQUESTPAUSE=0", "w4.p99", kKelmUnpaused, kSqlite, kPostgres, Format::kMs},
      {"W4 rows/s, the extension's EXEC with parameters, REQUESTPAUSE=0", "w4.rate", kKelmOneTrip, kSqlite,
       kPostgres, Format::kCount},
      {"W4 rows/s, JOURNALMODE=WAL SYNCHRONOUS=FULL, REQUESTPAUSE=0", "w4.rate", kKelmWal, kSqlite, kPostgres,
       Format::kCount},
      {"W4 p99 latency, ms, WAL and FULL", "w4.p99", kKelmWal, kSqlite, kPostgres, Format::kMs},
      {"W4 rows/s, WAL and FULL, the extension's EXEC with parameters", "w4.rate", kKelmWalOneTrip, kSqlite,
       kPostgres, Format::kCount},
      {"W5 " + idle + " idle connections (database open): memory, MB", "w5.memory", kKelmPaused, kSqlite,
       kPostgres, Format::kMiB},
      {"W5 memory per idle connection, KB", "w5.perconnection", kKelmPaused, kSqlite, kPostgres,
       Format::kBytes},
      {"W5 threads (PostgreSQL: processes)", "w5.threads", kKelmPaused, kSqlite, kPostgres, Format::kCount},
      {"W5 time to open them all, s", "w5.open", kKelmPaused, kSqlite, kPostgres, Format::kSeconds},
      {"W5 " + idle + " connections without a database (Kelm only): memory, MB", "w5bare.memory", kKelmPaused,
       "", "", Format::kMiB},
      {"W5 without a database: memory per connection, KB", "w5bare.perconnection", kKelmPaused, "", "",
       Format::kBytes},
      {"W5 without a database: threads", "w5bare.threads", kKelmPaused, "", "", Format::kCount},
      {"W5 without a database: time to open them all, s", "w5bare.open", kKelmPaused, "", "",
       Format::kSeconds},
      {"W6 word text: bytes a row on the wire (Kelm: COMPRESSION=AUTO, gzip where it pays)", "w6.wire.words",
       kKelmUnpaused, "", kPostgres, Format::kBytes},
      {"W6 word text: bytes a row with compression declined", "w6.plain.words", kKelmUnpaused, "", kPostgres,
       Format::kBytes},
      {"W6 word text: wire / declined", "w6.ratio.words", kKelmUnpaused, "", "", Format::kRatio},
      {"W6 word text: rows/s (batches of 10,000, REQUESTPAUSE=0)", "w6.rate.words", kKelmUnpaused, kSqlite,
       kPostgres, Format::kCount},
      {"W6 random text: bytes a row on the wire (Kelm: COMPRESSION=AUTO, gzip where it pays)",
       "w6.wire.random", kKelmUnpaused, "", kPostgres, Format::kBytes},
      {"W6 random text: bytes a row with compression declined", "w6.plain.random", kKelmUnpaused, "",
       kPostgres, Format::kBytes},
      {"W6 random text: wire / declined", "w6.ratio.random", kKelmUnpaused, "", "", Format::kRatio},
      {"W6 random text: rows/s (batches of 10,000, REQUESTPAUSE=0)", "w6.rate.random", kKelmUnpaused, kSqlite,
       kPostgres, Format::kCount},
      {"W7 point queries while another client leaves a " + unread +
           " MiB reply unread, queries/s, REQUESTPAUSE=5",
       "w7.rate", kKelmPaused, "", kPostgres, Format::kCount},
      {"W7 p99 latency, ms, REQUESTPAUSE=5", "w7.p99", kKelmPaused, "", kPostgres, Format::kMs},
      {"W7 queries/s, REQUESTPAUSE=0", "w7.rate", kKelmUnpaused, "", kPostgres, Format::kCount},
      {"W7 p50 latency, ms, REQUESTPAUSE=0", "w7.p50", kKelmUnpaused, "", kPostgres, Format::kMs},
      {"W7 p99 latency, ms, REQUESTPAUSE=0", "w7.p99", kKelmUnpaused, "", kPostgres, Format::kMs},
      {"W8 TPC-B-like, " + std::to_string(kTpcbConnections) +
           " connections, transactions/s, rollback journal (PostgreSQL: pgbench tpcb-like)",
       "w8.rate", kKelmOneTrip, "", kPostgres, Format::kCount},
      {"W8 p99 latency, ms, rollback journal", "w8.p99", kKelmOneTrip, "", kPostgres, Format::kMs},
      {"W8 failed transactions, rollback journal", "w8.failed", kKelmOneTrip, "", kPostgres, Format::kCount},
      {"W8 transactions/s, JOURNALMODE=WAL SYNCHRONOUS=FULL", "w8.rate", kKelmWalOneTrip, "", kPostgres,
       Format::kCount},
      {"W8 p99 latency, ms, WAL and FULL", "w8.p99", kKelmWalOneTrip, "", kPostgres, Format::kMs},
      {"W8 failed transactions, WAL and FULL", "w8.failed", kKelmWalOneTrip, "", kPostgres, Format::kCount},
      {"W9 bulk load of " + n +
           " rows in one transaction, rows/s, REQUESTPAUSE=0 (Kelm: an ExecManyStream; PostgreSQL: COPY FROM "
           "STDIN)",
       "w9.rate", kKelmUnpaused, kSqlite, kPostgres, Format::kCount},
  };
  std::ostringstream text;
  text
      << "## Kelm Server benchmarks (scale " << s.name << ")\n\n"
      << MachineText(postgres_.get()) << "\n"
      << RenderTable(samples_, WithWireRows(rows)) << "\n"
      << "Each figure is the median of " << s.runs << " runs (W5: " << s.idleRuns
      << "); the order of the systems alternates from run to run. Ratios are Kelm's figure over the other's "
         "(for latency and memory, above 1 means Kelm costs more). W2: "
      << FormatFigure(s.pointQueries, Format::kCount) << " queries a run ("
      << FormatFigure(s.pausedPointQueries, Format::kCount)
      << " at REQUESTPAUSE=5). W3 and W4: " << s.parallelSeconds << " s a run. W5: opened by " << kIdleOpeners
      << " threads, each waiting for its connection's first reply before the next connect (SQLite: one "
         "thread). "
         "Memory: Kelm Server's VmRSS; PostgreSQL's Pss summed over the postmaster and its children; for "
         "SQLite "
         "the growth of the harness's own VmRSS. W6: bytes include the 44-byte reply headers; \"declined\" "
         "is the "
         "size the same replies have uncompressed. W7: W2's queries, on another connection of the same file, "
         "timed once the other client's reply has begun and stalls (Kelm: a SELECT reply whose column name "
         "is "
      << unread
      << " MiB of random letters; PostgreSQL, which cuts names at 63 bytes: a value of that size); "
         "in-process SQLite has no reply to leave unread.\n\n";
  if (!postgresSettings_.empty()) text << "PostgreSQL settings: " << postgresSettings_ << ".\n\n";
  const std::string targets = Targets();
  if (!targets.empty()) text << "Targets:\n\n" << targets << "\n";
  for (const std::string& note : notes_) text << "Note: " << note << "\n";
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (options.printMaxConnections) {
    std::cout << options.scale.idleConnections + kPostgresSpareConnections << "\n";
    return 0;
  }
  if (options.work.empty()) Die("--work=DIR is required");
  Harness harness(options);
  harness.Prepare();
  harness.RunAll();
  const std::string report = harness.Report();
  std::cout << "\n" << report;
  if (!options.out.empty()) {
    std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
    out << report;
    if (!out.flush()) Die("cannot write " + options.out);
    std::cerr << "written to " << options.out << "\n";
  }
  return 0;
}
