// kelm_soak: runs a kelmserver of its own on loopback and keeps it busy with
// mixed clients for a set time, then says whether it stayed healthy.
//
// Clients (threads of this program, one connection each at a time) run
// sessions one after another:
//  - most run USE, EXEC (CREATE TABLE IF NOT EXISTS, INSERT OR REPLACE into a
//    table of their own), SELECT of that table, FETCH in batches, FINALIZE,
//    CLOSE and DISCONNECT, and check every status and that the rows read are
//    exactly the rows they wrote;
//  - slow readers fetch a large result in one reply and take it from a small
//    receive buffer a few KiB at a time;
//  - tricklers send a large INSERT in small pieces with pauses between them.
// A share of the sessions vanishes mid-session: the client closes its socket
// between two requests without a word, leaving its database (and perhaps a
// query) behind for the server to clean up after ORPHANTIMEOUT.
//
// A connection storm runs every --storm-every seconds: --storm-connections
// connections, or as many as the server takes in --storm-seconds, up to
// --storm-open of them open at once, each proving the login with
// VALIDATEUSER before it goes (half with DISCONNECT, half by closing).
//
// Samples: every --sample-every seconds around --baseline-at, the clients
// stop at the end of their current session and wait; once no storm runs, the
// server's resident memory, descriptors and threads are read (the least of
// three readings 100 ms apart), and the clients go on. No session vanishes
// in the --orphan-timeout + --orphan-slack seconds before a sample, so that
// a healthy server has cleaned up every abandoned database by then. A sample
// that falls due during a storm waits for its end (samples that fall due
// meanwhile are dropped). The figures under load, read just before the
// clients stop, are shown too.
//
// It fails (exit 1) when a held figure after the baseline grows by more than
// --growth percent over the baseline's (with --check descriptors,threads,
// memory is shown but not held to that), when any client request got a wrong
// status or wrong rows, or when the server dies. It prints a table and writes
// soak.md, soak.csv and soak.svg (and soak.png when gnuplot is installed)
// into --out.
//
// Loopback only; traffic is bounded by the clients' pauses between sessions
// and the server's own pause between requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "services/gzip.h"
#include "tests/chaos/server_figures.h"
#include "tests/server_fixture.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  double seconds = 600;
  int clients = 50;
  int vanishPercent = 20;
  int slowPercent = 10;
  int tricklePercent = 10;
  double sampleEvery = 10;
  double baselineAt = 60;
  double stormEvery = 60;
  double stormFirst = 30;
  int stormConnections = 20000;
  double stormSeconds = 8;
  int stormOpen = 1000;
  int stormThreads = 16;
  int orphanTimeout = 2;
  double orphanSlack = 3;
  double growthPercent = 10;
  bool checkRss = true;  // false: memory is shown, not held to the limit
  unsigned seed = 1;
  std::string out = ".";
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: kelm_soak [--seconds S] [--clients N] [--vanish-percent P] [--slow-percent P]\n"
      "                 [--trickle-percent P] [--sample-every S] [--baseline-at S]\n"
      "                 [--storm-every S] [--storm-first S] [--storm-connections N] [--storm-seconds S]\n"
      "                 [--storm-open N] [--storm-threads N] [--orphan-timeout S]\n"
      "                 [--orphan-slack S] [--growth P] [--check all|descriptors,threads]\n"
      "                 [--seed N] [--out DIR]\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    const bool numeric = end != value && *end == '\0';
    if (name == "--out") {
      o->out = value;
      continue;
    }
    if (name == "--check") {
      // Which held figures must stay within the limit.
      const std::string list = value;
      if (list != "all" && list != "descriptors,threads") return false;
      o->checkRss = list == "all";
      continue;
    }
    if (!numeric || number < 0) return false;
    const int whole = static_cast<int>(number);
    if (name == "--seconds")
      o->seconds = number;
    else if (name == "--clients")
      o->clients = whole;
    else if (name == "--vanish-percent")
      o->vanishPercent = whole;
    else if (name == "--slow-percent")
      o->slowPercent = whole;
    else if (name == "--trickle-percent")
      o->tricklePercent = whole;
    else if (name == "--sample-every")
      o->sampleEvery = number;
    else if (name == "--baseline-at")
      o->baselineAt = number;
    else if (name == "--storm-every")
      o->stormEvery = number;
    else if (name == "--storm-first")
      o->stormFirst = number;
    else if (name == "--storm-connections")
      o->stormConnections = whole;
    else if (name == "--storm-seconds")
      o->stormSeconds = number;
    else if (name == "--storm-open")
      o->stormOpen = whole;
    else if (name == "--storm-threads")
      o->stormThreads = whole;
    else if (name == "--orphan-timeout")
      o->orphanTimeout = whole;
    else if (name == "--orphan-slack")
      o->orphanSlack = number;
    else if (name == "--growth")
      o->growthPercent = number;
    else if (name == "--seed")
      o->seed = static_cast<unsigned>(whole);
    else
      return false;
  }
  return o->clients > 0 && o->sampleEvery > 0 && o->baselineAt > 0 && o->baselineAt <= o->seconds &&
         o->stormThreads > 0 && o->stormOpen >= o->stormThreads && o->stormEvery > 0;
}

// The moments of the run, in seconds from its start: when samples are due.
class Timeline {
 public:
  explicit Timeline(const Options& o) : quiet_(o.orphanTimeout + o.orphanSlack) {
    for (double t = o.baselineAt; t > 0; t -= o.sampleEvery) samples_.insert(samples_.begin(), t);
    for (double t = o.baselineAt + o.sampleEvery; t <= o.seconds + 1e-9; t += o.sampleEvery) {
      samples_.push_back(t);
    }
  }

  const std::vector<double>& samples() const { return samples_; }
  // How long before a sample no session may vanish.
  double quiet() const { return quiet_; }

 private:
  double quiet_;
  std::vector<double> samples_;
};

// What went wrong, counted, with the first few examples kept.
class Faults {
 public:
  void Add(const std::string& what) {
    count_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);  // guards examples_
    if (examples_.size() < 20) examples_.push_back(what);
  }
  long count() const { return count_.load(); }
  std::vector<std::string> examples() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return examples_;
  }

 private:
  std::atomic<long> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> examples_;
};

// Counters of the whole run. Atomic: every client and storm thread adds to them.
struct Counters {
  std::atomic<long> requests{0};
  std::atomic<long> sessions{0};
  std::atomic<long> vanishPlanned{0};  // sessions that chose to vanish
  std::atomic<long> vanished{0};
  std::atomic<long> slowSessions{0};
  std::atomic<long> trickledSessions{0};
  std::atomic<long> stormConnections{0};
  std::atomic<long> stormFailures{0};
  std::atomic<long> storms{0};
};

// The hold at each sample: clients wait at the end of their session until
// released. Everything guarded by mutex_.
class Hold {
 public:
  explicit Hold(int clients) : clients_(clients) {}

  // Called by a client between two sessions; returns at once unless a hold
  // is on.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!on_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !on_; });
    --waiting_;
  }
  // A client that ends for good counts as waiting from now on.
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --clients_;
    changed_.notify_all();
  }
  // Starts a hold; returns once every client waits, or false after `limit`.
  bool Begin(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    on_ = true;
    return changed_.wait_for(lock, limit, [this] { return waiting_ >= clients_; });
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool on_ = false;
  int waiting_ = 0;
  int clients_;
};

// What every client thread shares. Set up before the threads start and
// read-only while they run, except the parts that say otherwise.
struct Run {
  Options options;
  uint16_t port = 0;
  std::string password;
  Clock::time_point start;
  // From this moment on no session may vanish, until the next sample has
  // been taken; the sampler moves it on after each sample.
  std::atomic<double> quietFrom{0};
  Hold* hold = nullptr;
  Counters counters;
  Faults wrong;                   // wrong statuses and wrong rows
  std::atomic<bool> stop{false};  // raised at the end of the run

  double Now() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

constexpr int kDatabases = 4;
constexpr int kOwnRows = 100;      // ids a client's table cycles through
constexpr int kBigRows = 2000;     // rows of the table slow readers fetch
constexpr int kBigValueHex = 200;  // hex digits of each of its values
constexpr size_t kTrickleBytes = 64 * 1024;
constexpr size_t kTricklePiece = 2048;
constexpr auto kTrickleGap = milliseconds(30);
constexpr size_t kSlowChunk = 4096;
constexpr auto kSlowGap = milliseconds(20);
constexpr char kUser[] = "soak";

std::string DatabaseName(int i) { return "soak" + std::to_string(i % kDatabases) + ".db"; }

// A connection that speaks the protocol itself, so that it can read a reply
// as slowly as it likes: the client library always reads at full speed.
class SlowConnection {
 public:
  ~SlowConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int small = static_cast<int>(kSlowChunk);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool Send(MessageHeader header, std::string_view payload) {
    header.PAYLOADLEN = static_cast<int32_t>(payload.size());
    const HeaderBytes bytes = EncodeHeader(header);
    std::string message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    message.append(payload);
    for (size_t done = 0; done < message.size();) {
      const ssize_t sent = send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  // Reads one reply, at most kSlowChunk bytes every kSlowGap, and
  // decompresses its payload.
  bool ReadReply(MessageHeader* header, std::string* payload) {
    std::string bytes;
    if (!ReadSlowly(kHeaderSize, &bytes)) return false;
    *header = DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    if (header->PAYLOADLEN < 0 || static_cast<size_t>(header->PAYLOADLEN) > kelm::kMaxReplyPayload)
      return false;
    if (!ReadSlowly(static_cast<size_t>(header->PAYLOADLEN), payload)) return false;
    if (header->COMPRESSED != 1 || payload->empty()) return true;
    std::string plain;
    if (gzip::Decompress(*payload, plain) != 1) return false;
    payload->swap(plain);
    return true;
  }

 private:
  bool ReadSlowly(size_t count, std::string* into) {
    into->clear();
    char buffer[kSlowChunk];
    while (into->size() < count) {
      const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, count - into->size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into->append(buffer, static_cast<size_t>(got));
      if (into->size() < count) std::this_thread::sleep_for(kSlowGap);
    }
    return true;
  }
  int fd_ = -1;
};

enum class Role { kRegular, kSlowReader, kTrickler };

// One client thread: sessions until the run stops.
class SoakClient {
 public:
  SoakClient(Run& run, int id, Role role)
      : run_(run),
        id_(id),
        role_(role),
        random_(run.options.seed * 7919u + static_cast<unsigned>(id)),
        table_("c" + std::to_string(id)) {}

  void Serve() {
    while (!run_.stop.load()) {
      run_.hold->Pass();
      if (run_.stop.load()) break;
      run_.counters.sessions.fetch_add(1);
      if (role_ == Role::kSlowReader) {
        run_.counters.slowSessions.fetch_add(1);
        SlowSession();
      } else {
        OwnTableSession();
      }
      std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 50)(random_)));
    }
    run_.hold->Leave();
  }

 private:
  // The step after which this session vanishes, or -1 when it ends properly.
  //
  // Only sessions begun outside the quiet time may vanish. One of them does
  // whenever fewer than the asked-for share of all sessions so far has
  // (after a quiet time, the next ones catch up), at a step chosen at random.
  int VanishStep(int steps) {
    if (run_.Now() >= run_.quietFrom.load()) return -1;
    const double due =
        run_.options.vanishPercent / 100.0 * static_cast<double>(run_.counters.sessions.load());
    if (static_cast<double>(run_.counters.vanishPlanned.load()) >= due) return -1;
    run_.counters.vanishPlanned.fetch_add(1);
    return std::uniform_int_distribution<int>(0, steps - 1)(random_);
  }
  // True when the session vanishes now: it is the chosen step and vanishing
  // is allowed at this moment (not in the quiet time before a sample).
  bool Vanish(kelm::Client& client, int chosen, int step) {
    if (chosen != step || run_.Now() >= run_.quietFrom.load()) return false;
    client.CloseSocket();
    run_.counters.vanished.fetch_add(1);
    return true;
  }
  // Counts one request; true when it went as expected.
  bool Expect(const kelm::Status& status, const char* what, int32_t expected = 0) {
    run_.counters.requests.fetch_add(1);
    if (status.code == expected) return true;
    run_.wrong.Add(std::string(what) + " of client " + std::to_string(id_) + ": " + status.ToString());
    return false;
  }

  std::string RandomText(size_t length) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string text(length, ' ');
    for (char& c : text) c = kLetters[std::uniform_int_distribution<size_t>(0, sizeof kLetters - 2)(random_)];
    return text;
  }

  // USE, CREATE TABLE IF NOT EXISTS, one INSERT OR REPLACE (a trickled,
  // large one for tricklers), SELECT of the table, FETCH in batches,
  // FINALIZE, CLOSE, DISCONNECT; any of the steps may be the last before the
  // session vanishes.
  void OwnTableSession() {
    constexpr int kSteps = 7;
    const int vanishAt = VanishStep(kSteps);
    kelm::Client client;
    if (!Expect(client.Connect("127.0.0.1", run_.port), "connect")) return;
    if (Vanish(client, vanishAt, 0)) return;
    uint32_t db = 0;
    if (!Expect(client.Use(kUser, run_.password, DatabaseName(id_), &db), "USE")) return;
    if (Vanish(client, vanishAt, 1)) return;
    if (!Expect(client.Exec(db, "CREATE TABLE IF NOT EXISTS " + table_ + " (id INTEGER PRIMARY KEY, v TEXT)"),
                "CREATE TABLE")) {
      return;
    }
    if (Vanish(client, vanishAt, 2)) return;
    if (role_ == Role::kTrickler) {
      run_.counters.trickledSessions.fetch_add(1);
      if (!TrickledInsert(client, db)) return;
    } else {
      const int row = std::uniform_int_distribution<int>(0, kOwnRows - 1)(random_);
      const std::string sql = "INSERT OR REPLACE INTO " + table_ + " VALUES (" + std::to_string(row) + ", '" +
                              RandomText(std::uniform_int_distribution<size_t>(20, 200)(random_)) + "')";
      if (!Expect(client.Exec(db, sql), "INSERT")) return;
      ids_.insert(row);
    }
    if (Vanish(client, vanishAt, 3)) return;

    kelm::Query query;
    if (!Expect(client.Select(db, "SELECT id, length(v) FROM " + table_ + " ORDER BY id", &query),
                "SELECT")) {
      return;
    }
    if (Vanish(client, vanishAt, 4)) return;
    std::vector<int> seen;
    kelm::RowBatch batch;
    bool first = true;
    while (!batch.reachedEnd()) {
      if (!Expect(client.Fetch(query, 25, &batch), "FETCH")) return;
      for (size_t r = 0; r < batch.rows(); ++r)
        seen.push_back(std::atoi(std::string(batch.value(r, 0)).c_str()));
      if (first && Vanish(client, vanishAt, 5)) return;
      first = false;
    }
    if (seen != std::vector<int>(ids_.begin(), ids_.end())) {
      run_.wrong.Add("client " + std::to_string(id_) + " read " + std::to_string(seen.size()) +
                     " rows of its table, wrote " + std::to_string(ids_.size()));
    }
    if (!Expect(client.Finalize(query.handle), "FINALIZE")) return;
    if (Vanish(client, vanishAt, 6)) return;
    if (!Expect(client.Close(db), "CLOSE")) return;
    Expect(client.Disconnect(), "DISCONNECT");
  }

  // An INSERT of kTrickleBytes sent in pieces with pauses between them.
  bool TrickledInsert(kelm::Client& client, uint32_t db) {
    const int row = 1000 + std::uniform_int_distribution<int>(0, 4)(random_);
    std::string sql = "INSERT OR REPLACE INTO " + table_ + " VALUES (" + std::to_string(row) + ", '";
    sql += RandomText(kTrickleBytes);
    sql += "')";
    MessageHeader header;
    header.COMMAND = kCmdExec;
    header.DBHANDLE = db;
    header.PAYLOADLEN = static_cast<int32_t>(sql.size());
    const HeaderBytes bytes = EncodeHeader(header);
    std::string message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    message += sql;
    for (size_t at = 0; at < message.size(); at += kTricklePiece) {
      if (!Expect(client.SendRaw(std::string_view(message).substr(at, kTricklePiece)), "trickled send")) {
        return false;
      }
      std::this_thread::sleep_for(kTrickleGap);
    }
    kelm::Reply reply;
    if (!Expect(client.ReadReply(&reply), "trickled INSERT reply")) return false;
    if (!Expect(kelm::Status::FromServer(reply.header.STATUS), "trickled INSERT")) return false;
    ids_.insert(row);
    return true;
  }

  // USE, SELECT of the big table, one FETCH of all its rows read slowly,
  // FINALIZE, DISCONNECT.
  void SlowSession() {
    SlowConnection connection;
    run_.counters.requests.fetch_add(1);
    if (!connection.Connect(run_.port)) {
      run_.wrong.Add("slow reader " + std::to_string(id_) + ": cannot connect");
      return;
    }
    MessageHeader reply;
    std::string payload;
    auto call = [&](int32_t command, uint32_t db, uint32_t query, int32_t rows, std::string_view text,
                    const char* what, int32_t expected) {
      MessageHeader request;
      request.COMMAND = command;
      request.DBHANDLE = db;
      request.QUERYHANDLE = query;
      request.ROWCOUNT = rows;
      run_.counters.requests.fetch_add(1);
      if (!connection.Send(request, text) || !connection.ReadReply(&reply, &payload)) {
        run_.wrong.Add(std::string("slow reader ") + what + ": the connection failed");
        return false;
      }
      if (reply.STATUS == expected) return true;
      run_.wrong.Add(std::string("slow reader ") + what + ": status " + std::to_string(reply.STATUS));
      return false;
    };
    const std::string login = std::string(kUser) + "|" + run_.password + "|" + DatabaseName(0);
    if (!call(kCmdUse, 0, 0, 0, login, "USE", kStatusOk)) return;
    const uint32_t db = reply.DBHANDLE;
    if (!call(kCmdSelect, db, 0, 0, "SELECT id, v FROM big", "SELECT", kStatusOk)) return;
    const uint32_t query = reply.QUERYHANDLE;
    if (!call(kCmdFetch, db, query, kBigRows + 1, {}, "FETCH", kStatusEndOfRows)) return;
    const auto values = std::count(payload.begin(), payload.end(), kColumnTerminator);
    if (values != 2 * kBigRows) {
      run_.wrong.Add("slow reader read " + std::to_string(values) + " values, expected " +
                     std::to_string(2 * kBigRows));
    }
    if (!call(kCmdFinalize, db, query, 0, {}, "FINALIZE", kStatusOk)) return;
    call(kCmdDisconnect, db, 0, 0, {}, "DISCONNECT", kStatusOk);
  }

  Run& run_;
  int id_;
  Role role_;
  std::mt19937 random_;
  std::string table_;
  std::set<int> ids_;  // the ids this client's table holds
};

// One storm: connections opened as fast as the server takes them, until
// there were --storm-connections or --storm-seconds have passed.
void Storm(Run& run) {
  const Options& o = run.options;
  const double began = run.Now();
  const long failedBefore = run.counters.stormFailures.load();
  const long madeBefore = run.counters.stormConnections.load();
  std::atomic<int> next{0};
  auto worker = [&](int index) {
    std::vector<kelm::Client> open;
    const size_t most = static_cast<size_t>(o.stormOpen / o.stormThreads);
    auto closeAll = [&] {
      for (size_t i = 0; i < open.size(); ++i) {
        if (i % 2 == 0) (void)open[i].Disconnect();
        // The other half just goes.
      }
      open.clear();
    };
    while (next.fetch_add(1) < o.stormConnections && run.Now() - began < o.stormSeconds) {
      kelm::ClientOptions options;
      options.connectTimeoutMs = 10000;
      options.ioTimeoutMs = 10000;
      kelm::Client client(options);
      run.counters.stormConnections.fetch_add(1);
      kelm::Status status = client.Connect("127.0.0.1", run.port);
      if (status.ok()) status = client.ValidateUser(kUser, run.password);
      if (!status.ok()) {
        run.counters.stormFailures.fetch_add(1);
        if (run.counters.stormFailures.load() <= 3) {
          std::fprintf(stderr, "soak: storm connection of thread %d: %s\n", index, status.ToString().c_str());
        }
        continue;
      }
      open.push_back(std::move(client));
      if (open.size() >= most) closeAll();
    }
    closeAll();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.stormThreads; ++i) threads.emplace_back(worker, i);
  for (std::thread& thread : threads) thread.join();
  run.counters.storms.fetch_add(1);
  std::fprintf(stderr, "soak: storm at %.0f s: %ld connections in %.1f s, %ld failed\n", began,
               run.counters.stormConnections.load() - madeBefore, run.Now() - began,
               run.counters.stormFailures.load() - failedBefore);
}

struct Sample {
  double at = 0;         // seconds from the start, when it was read
  bool checked = false;  // at or after the baseline: held to the limit
  ServerFigures load;    // read while the clients ran
  ServerFigures held;    // read while they waited
  bool heldAll = true;   // every client reached the hold in time
  long vanishedSoFar = 0;
  long stormsSoFar = 0;
};

std::string Megabytes(long kb) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", kb / 1024.0);
  return text;
}

std::string Table(const std::vector<Sample>& samples, const Sample* baseline) {
  std::ostringstream out;
  out << "| s | RSS MB | descriptors | threads | under load: RSS MB | descriptors | threads | vanished | "
         "storms | |\n"
      << "|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n";
  for (const Sample& s : samples) {
    out << "| " << s.at << " | " << Megabytes(s.held.rssKb) << " | " << s.held.descriptors << " | "
        << s.held.threads << " | " << Megabytes(s.load.rssKb) << " | " << s.load.descriptors << " | "
        << s.load.threads << " | " << s.vanishedSoFar << " | " << s.stormsSoFar << " | "
        << (!s.checked       ? "warm-up"
            : &s == baseline ? "baseline"
                             : "checked")
        << (s.heldAll ? "" : ", clients not held") << " |\n";
  }
  return out.str();
}

std::string Csv(const std::vector<Sample>& samples) {
  std::ostringstream out;
  out << "seconds,rss_mb,descriptors,threads,load_rss_mb,load_descriptors,load_threads\n";
  for (const Sample& s : samples) {
    out << s.at << ',' << Megabytes(s.held.rssKb) << ',' << s.held.descriptors << ',' << s.held.threads << ','
        << Megabytes(s.load.rssKb) << ',' << s.load.descriptors << ',' << s.load.threads << '\n';
  }
  return out.str();
}

// Three panels, one per figure, over time: the held figure (checked), the
// figure under load, and the limit the held one must stay under.
std::string Svg(const std::vector<Sample>& samples, const Sample& baseline, double growth, double seconds) {
  for (const Sample& s : samples) seconds = std::max(seconds, s.at);
  struct Panel {
    const char* title;
    double (*held)(const Sample&);
    double (*load)(const Sample&);
  };
  const Panel panels[] = {
      {"RSS, MB", [](const Sample& s) { return s.held.rssKb / 1024.0; },
       [](const Sample& s) { return s.load.rssKb / 1024.0; }},
      {"descriptors", [](const Sample& s) { return double(s.held.descriptors); },
       [](const Sample& s) { return double(s.load.descriptors); }},
      {"threads", [](const Sample& s) { return double(s.held.threads); },
       [](const Sample& s) { return double(s.load.threads); }},
  };
  constexpr int kWidth = 900, kPanelHeight = 220, kLeft = 70, kRight = 20, kTop = 30, kBottom = 30;
  std::ostringstream out;
  out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << kPanelHeight * 3 + 30
      << "' font-family='sans-serif' font-size='12'>\n"
      << "<rect width='100%' height='100%' fill='white'/>\n"
      << "<text x='" << kLeft
      << "' y='18' font-size='14'>kelm_soak: held (blue, checked), under load (grey), "
      << "limit " << growth << " % over the baseline (red)</text>\n";
  for (int p = 0; p < 3; ++p) {
    const Panel& panel = panels[p];
    const double limit = panel.held(baseline) * (1 + growth / 100);
    double top = limit;
    for (const Sample& s : samples) top = std::max({top, panel.held(s), panel.load(s)});
    top = top > 0 ? std::ceil(top * 1.1) : 1;
    const int y0 = 30 + p * kPanelHeight;
    const int plotHeight = kPanelHeight - kTop - kBottom;
    const int plotWidth = kWidth - kLeft - kRight;
    auto x = [&](double t) { return kLeft + plotWidth * t / std::max(seconds, 1.0); };
    auto y = [&](double v) { return y0 + kTop + plotHeight * (1 - v / top); };
    out << "<text x='" << kLeft << "' y='" << y0 + 20 << "'>" << panel.title << "</text>\n"
        << "<rect x='" << kLeft << "' y='" << y0 + kTop << "' width='" << plotWidth << "' height='"
        << plotHeight << "' fill='none' stroke='black'/>\n"
        << "<text x='" << kLeft - 5 << "' y='" << y(top) + 4 << "' text-anchor='end'>" << top << "</text>\n"
        << "<text x='" << kLeft - 5 << "' y='" << y(0) + 4 << "' text-anchor='end'>0</text>\n"
        << "<text x='" << kLeft + plotWidth << "' y='" << y(0) + 16 << "' text-anchor='end'>" << seconds
        << " s</text>\n"
        << "<line x1='" << x(baseline.at) << "' x2='" << x(seconds) << "' y1='" << y(limit) << "' y2='"
        << y(limit) << "' stroke='red' stroke-dasharray='4 3'/>\n";
    for (auto [series, colour] : {std::pair{panel.load, "grey"}, std::pair{panel.held, "blue"}}) {
      out << "<polyline fill='none' stroke='" << colour << "' stroke-width='2' points='";
      for (const Sample& s : samples) out << x(s.at) << ',' << y(series(s)) << ' ';
      out << "'/>\n";
    }
  }
  out << "</svg>\n";
  return out.str();
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// soak.png from soak.csv, when gnuplot is installed.
void PlotWithGnuplot(const std::filesystem::path& dir) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) return;
  const std::filesystem::path script = dir / "soak.gp";
  WriteFile(script,
            "set terminal png size 900,900\n"
            "set output '" +
                (dir / "soak.png").string() +
                "'\n"
                "set datafile separator ','\n"
                "set key autotitle columnhead\n"
                "set xlabel 'seconds'\n"
                "set multiplot layout 3,1\n"
                "plot '" +
                (dir / "soak.csv").string() +
                "' using 1:2 with linespoints, '' using 1:5 with lines\n"
                "plot '' using 1:3 with linespoints, '' using 1:6 with lines\n"
                "plot '' using 1:4 with linespoints, '' using 1:7 with lines\n"
                "unset multiplot\n");
  const std::string command = "gnuplot '" + script.string() + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "soak: gnuplot failed; soak.svg has the plot\n");
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!ParseOptions(argc, argv, &run.options)) {
    Usage();
    if (run.options.baselineAt > run.options.seconds) {
      std::fprintf(stderr, "kelm_soak: the baseline (--baseline-at %g s) lies after the end (--seconds %g)\n",
                   run.options.baselineAt, run.options.seconds);
    }
    return 2;
  }
  const Options& o = run.options;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const long descriptorLimit = RaiseDescriptorLimit();
  if (o.stormOpen + o.clients + 64 > descriptorLimit) {
    std::fprintf(stderr, "soak: --storm-open %d needs more descriptors than the limit of %ld\n", o.stormOpen,
                 descriptorLimit);
    return 2;
  }
  const Timeline timeline(o);
  Hold hold(o.clients);
  run.hold = &hold;
  run.password = RandomPassword();

  std::string ini = IniText({"ORPHANTIMEOUT=" + std::to_string(o.orphanTimeout)});
  for (int i = 0; i < kDatabases; ++i) {
    ini +=
        IniText({"DATABASENAME=" + DatabaseName(i), std::string("SECURITY=") + kUser + "|" + run.password});
  }
  TestServer server;
  if (!server.Start({.ini = ini})) {
    std::fprintf(stderr, "soak: %s\n", server.error().c_str());
    return 1;
  }
  run.port = server.port();
  {
    // The table the slow readers fetch.
    kelm::Client setup;
    uint32_t db = 0;
    kelm::Status status = setup.Connect("127.0.0.1", run.port);
    if (status.ok()) status = setup.Use(kUser, run.password, DatabaseName(0), &db);
    if (status.ok()) status = setup.Exec(db, "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT)");
    if (status.ok()) {
      status = setup.Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(kBigRows) + ") INSERT INTO big SELECT i, hex(randomblob(" +
                                  std::to_string(kBigValueHex / 2) + ")) FROM n");
    }
    if (status.ok()) status = setup.Disconnect(db);
    if (!status.ok()) {
      std::fprintf(stderr, "soak: cannot set up the database: %s\n", status.ToString().c_str());
      return 1;
    }
  }

  std::printf(
      "soak: %g s, %d clients (%d %% slow readers, %d %% tricklers), %d %% of sessions vanishing, "
      "ORPHANTIMEOUT=%d, a storm of %d connections every %g s from %g s, samples every %g s, "
      "baseline at %g s\n",
      o.seconds, o.clients, o.slowPercent, o.tricklePercent, o.vanishPercent, o.orphanTimeout,
      o.stormConnections, o.stormEvery, o.stormFirst, o.sampleEvery, o.baselineAt);
  std::fflush(stdout);

  run.start = Clock::now();
  std::vector<std::unique_ptr<SoakClient>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    // Roles are spread evenly over the client numbers.
    const int slot = (i * 100 / o.clients) % 100;
    const Role role = slot < o.slowPercent                      ? Role::kSlowReader
                      : slot < o.slowPercent + o.tricklePercent ? Role::kTrickler
                                                                : Role::kRegular;
    clients.push_back(std::make_unique<SoakClient>(run, i, role));
    threads.emplace_back(&SoakClient::Serve, clients.back().get());
  }

  std::vector<Sample> samples;
  std::thread storm;
  double nextStorm = o.stormFirst;
  auto startStormWhenDue = [&] {
    if (run.Now() < nextStorm || nextStorm > o.seconds) return;
    if (storm.joinable()) storm.join();
    storm = std::thread(Storm, std::ref(run));
    nextStorm += o.stormEvery;
  };
  bool serverDied = false;
  const std::vector<double>& due = timeline.samples();
  run.quietFrom = due.front() - timeline.quiet();
  for (size_t i = 0; i < due.size(); ++i) {
    while (run.Now() < due[i]) {
      startStormWhenDue();
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (!server.Running()) {
      serverDied = true;
      break;
    }
    Sample sample;
    sample.load = ReadServerFigures(server.pid());
    // Samples are taken between storms, with every client at rest.
    if (storm.joinable()) storm.join();
    sample.heldAll = hold.Begin(milliseconds(60000));
    sample.at = std::round(run.Now());
    sample.checked = due[i] >= o.baselineAt - 1e-9;
    sample.held = ReadSettledFigures(server.pid(), 3, 100);
    sample.vanishedSoFar = run.counters.vanished.load();
    sample.stormsSoFar = run.counters.storms.load();
    // Samples that fell due while this one waited for a storm are dropped.
    while (i + 1 < due.size() && due[i + 1] <= run.Now()) ++i;
    if (i + 1 < due.size()) run.quietFrom = due[i + 1] - timeline.quiet();
    hold.End();
    std::fprintf(
        stderr, "soak: %.0f s: RSS %s MB, %ld descriptors, %ld threads (under load %s MB, %ld, %ld)\n",
        sample.at, Megabytes(sample.held.rssKb).c_str(), sample.held.descriptors, sample.held.threads,
        Megabytes(sample.load.rssKb).c_str(), sample.load.descriptors, sample.load.threads);
    samples.push_back(sample);
  }
  run.stop = true;
  hold.End();
  if (storm.joinable()) storm.join();
  for (std::thread& thread : threads) thread.join();
  const int exitStatus = serverDied ? server.StopAndWait() : server.StopAndWait(SIGTERM);

  // The verdict.
  std::vector<std::string> failures;
  if (serverDied) failures.push_back("the server died (status " + std::to_string(exitStatus) + ")");
  if (exitStatus != 0 && !serverDied)
    failures.push_back("the server exited with status " + std::to_string(exitStatus));
  const auto baseline =
      std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.checked; });
  if (baseline == samples.end()) {
    failures.push_back("no baseline sample");
  } else {
    for (auto s = baseline; s != samples.end(); ++s) {
      if (!s->heldAll) failures.push_back("clients did not come to rest at " + std::to_string(s->at) + " s");
      if (s == baseline) continue;
      const struct {
        const char* name;
        long value, base;
      } figures[] = {{"RSS", s->held.rssKb, baseline->held.rssKb},
                     {"descriptors", s->held.descriptors, baseline->held.descriptors},
                     {"threads", s->held.threads, baseline->held.threads}};
      for (const auto& f : figures) {
        if (!o.checkRss && f.name == std::string("RSS")) continue;
        if (f.value < 0 || f.base < 0) {
          failures.push_back(std::string(f.name) + " could not be read");
        } else if (f.value > f.base * (1 + o.growthPercent / 100)) {
          char text[160];
          std::snprintf(text, sizeof text, "%s grew from %ld to %ld (%+.0f %%) by %.0f s", f.name, f.base,
                        f.value, 100.0 * (f.value - f.base) / std::max(f.base, 1L), s->at);
          failures.push_back(text);
        }
      }
    }
  }
  if (run.wrong.count() > 0)
    failures.push_back(std::to_string(run.wrong.count()) + " wrong statuses or rows");

  const Counters& c = run.counters;
  std::ostringstream summary;
  summary << "requests " << c.requests.load() << ", wrong statuses or rows " << run.wrong.count()
          << ", sessions " << c.sessions.load() << " (vanished " << c.vanished.load() << " = "
          << (c.sessions.load() ? 100 * c.vanished.load() / c.sessions.load() : 0) << " %, slow readers "
          << c.slowSessions.load() << ", trickled " << c.trickledSessions.load() << "), storms "
          << c.storms.load() << " with " << c.stormConnections.load() << " connections ("
          << c.stormFailures.load() << " failed)\n";
  const std::string table = Table(samples, baseline == samples.end() ? nullptr : &*baseline);
  std::printf("\n%s\n%s", table.c_str(), summary.str().c_str());
  for (const std::string& example : run.wrong.examples()) std::printf("  wrong: %s\n", example.c_str());

  std::error_code error;
  const std::filesystem::path out = o.out;
  std::filesystem::create_directories(out, error);
  bool written =
      WriteFile(out / "soak.md", table + "\n" + summary.str()) && WriteFile(out / "soak.csv", Csv(samples));
  if (baseline != samples.end()) {
    written = WriteFile(out / "soak.svg", Svg(samples, *baseline, o.growthPercent, o.seconds)) && written;
    PlotWithGnuplot(out);
  }
  if (!written) std::fprintf(stderr, "soak: cannot write the results into %s\n", out.c_str());

  if (failures.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  for (const std::string& failure : failures) std::printf("soak: FAIL: %s\n", failure.c_str());
  return 1;
}
