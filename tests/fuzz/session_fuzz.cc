// Fuzz target: a whole session, from the bytes a client sends to the replies
// it gets back. The input is the byte stream of requests (44-byte header,
// then PAYLOADLEN payload bytes, again and again; the last request may be cut
// short). It goes over a socket pair into a real session thread, the
// dispatcher and the engine, on a fresh database for each input, the way an
// accepted connection of the server is served.
//
// A header whose COMMAND is kSplitNext is not sent: it says how the request
// after it goes. Its ROWCOUNT (modulo the request's length) is where that
// request is cut in two; with OPENFLAG 0 both pieces go at once (a message
// that arrives in parts), otherwise the client waits after the first piece
// until the session has given up on the message (a stalled one), then sends
// the rest, which must never be read as requests of their own.
//
// The client end sends one whole request at a time and reads its reply
// before the next, and checks what the server promises:
//  - every request that arrived whole is answered with exactly one reply;
//    only ENDSESSION and DISCONNECT may end the session after theirs, and a
//    request cut short by the end of the input gets none;
//  - a message stalled after its first byte ends the session with no reply;
//  - a reply is well framed: COMMAND 0, a PAYLOADLEN within kMaxPayload, a
//    compressed payload that decompresses;
//  - a successful USE names a database handle; a successful SELECT sends a
//    well-formed column header; FETCH sends rows only for a query of this
//    session, each value ended by the column terminator; the extension's
//    EXEC and QUERY answer every failure but 1060 with a well-formed failure
//    payload; a SCRAM step (250) answers 0 with one message of the exchange
//    or 1020 with nothing; CANCEL and every other original command send no
//    payload.
//
// Handles: the server chooses them, so an input cannot know them. A
// DBHANDLE or QUERYHANDLE of 1 to 8 in a request stands for the first to
// eighth database or query handle the server has issued in this session,
// and is replaced by it before the request is sent; other values go as
// they are (and so try handles that were never issued).
//
// The engine's grants give user "fuzz", password "pw", the file "fuzz.db"
// and ":memory:", and user "other", password "pw2", "other.db". Database
// files live in a directory of the target's own: relative names are taken
// relative to it (a default SQLite VFS that resolves them there), and
// fuzz.db starts every input as the same small database with table
// t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB). SQL is bounded in work
// (SQLite's progress handler) and in the size of one value, so that no
// input can run for long or exhaust memory by legitimate means.
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/registry.h"
#include "platform/sockets.h"
#include "protocol/session.h"
#include "services/gzip.h"
#include "services/scram.h"
#include "tests/fuzz/fuzz_target.h"
#include "wire/values.h"
#include "wire/wire.h"

using namespace kelm;
using namespace kelm::server;

namespace {

namespace fs = std::filesystem;

// The session's window for a message in transit, short so that a stalled
// input costs little, and its socket's send time-out, as the server sets it.
constexpr uint32_t kStallWindowMs = 500;
// The COMMAND of a header that tells how the next request is sent.
constexpr int32_t kSplitNext = 0x74696c70;  // "plit"
// How long the client end waits for a reply before it calls the session hung.
constexpr int kReplyWaitMs = 20000;
// Requests may name the first kStandInHandles handles by their place.
constexpr uint32_t kStandInHandles = 8;
// SQL work per input: progress callbacks, each after this many VM steps.
constexpr int kProgressSteps = 1000;
constexpr int64_t kProgressBudget = 5000;
// The largest text or blob one statement may make.
constexpr int kMaxValueBytes = 1 << 20;

// Progress callbacks of the current input. Atomic: the session thread
// counts, the fuzzing thread resets it between inputs.
std::atomic<int64_t> g_progress{0};

// The directory of the target's database files. Set once, before any
// database is opened; read-only afterwards.
std::string g_dataDir;

// The system's own VFS, and the default VFS that resolves relative names in
// g_dataDir. Both set once, before any database is opened.
sqlite3_vfs* g_systemVfs = nullptr;
sqlite3_vfs g_dataVfs;

int FullPathInDataDir(sqlite3_vfs*, const char* name, int size, char* out) {
  std::string path = name;
  if (path.empty() || path.front() != '/') path = g_dataDir + "/" + path;
  return g_systemVfs->xFullPathname(g_systemVfs, path.c_str(), size, out);
}

int StopLongWork(void*) { return g_progress.fetch_add(1) >= kProgressBudget ? 1 : 0; }

// Runs for every database connection opened, the engine's included.
int BoundWork(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxValueBytes);
  sqlite3_progress_handler(db, kProgressSteps, StopLongWork, nullptr);
  return SQLITE_OK;
}

// The bytes of the database every input starts from.
std::string MakeStartingDatabase() {
  const std::string path = g_dataDir + "/start.db";
  sqlite3* db = nullptr;
  FuzzCheck(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "cannot create the starting database");
  FuzzCheck(sqlite3_exec(db,
                         "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);"
                         "INSERT INTO t VALUES (1, 'one', 1.5, x'00ff'), (2, '', -0.0, NULL),"
                         " (3, NULL, 1e308, x''), (4, 'f\xc3\xbcnf', NULL, zeroblob(3));"
                         "CREATE INDEX tb ON t(b);",
                         nullptr, nullptr, nullptr) == SQLITE_OK,
            "cannot fill the starting database");
  sqlite3_close(db);
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  return bytes;
}

// The process-wide state a session needs, made on the first input the way
// the server's start-up makes it; the data directory goes at exit.
class Harness {
 public:
  Harness() {
    // The server's own SQLite set-up, before anything else touches SQLite.
    FuzzCheck(sqlite3_config(SQLITE_CONFIG_SERIALIZED) == SQLITE_OK, "SQLite is not thread-safe");
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);

    // Memory-backed when there is /dev/shm, so that commits cost no disk syncs.
    std::error_code error;
    const fs::path base = access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kelm-session-fuzz-XXXXXX").string();
    FuzzCheck(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    g_dataDir = pattern;

    g_systemVfs = sqlite3_vfs_find(nullptr);
    FuzzCheck(g_systemVfs != nullptr, "no SQLite VFS");
    g_dataVfs = *g_systemVfs;
    g_dataVfs.zName = "kelm-fuzz-data";
    g_dataVfs.xFullPathname = FullPathInDataDir;
    FuzzCheck(sqlite3_vfs_register(&g_dataVfs, 1) == SQLITE_OK, "cannot register the VFS");
    FuzzCheck(sqlite3_auto_extension(reinterpret_cast<void (*)()>(BoundWork)) == SQLITE_OK,
              "cannot bound SQL work");

    startingDatabase_ = MakeStartingDatabase();
  }
  ~Harness() {
    std::error_code ignored;
    fs::remove_all(g_dataDir, ignored);
  }

  // The engine of one input: its grants, and nothing open yet.
  static std::unique_ptr<Engine> NewEngine() {
    return std::make_unique<Engine>(EngineSettings{},
                                    Grants({Grant{"fuzz.db", "fuzz", "pw"}, Grant{":memory:", "fuzz", "pw"},
                                            Grant{"other.db", "other", "pw2"}}));
  }

  // Empties the data directory and puts the starting database in place.
  void FreshDatabase() const {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(g_dataDir, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
    std::ofstream out(g_dataDir + "/fuzz.db", std::ios::binary);
    out.write(startingDatabase_.data(), static_cast<std::streamsize>(startingDatabase_.size()));
    FuzzCheck(out.good(), "cannot write the starting database");
  }

 private:
  std::string startingDatabase_;
};

enum class Got { kBytes, kEnd, kTimedOut };

// Reads exactly `count` bytes into `*into`, waiting at most until `deadline`.
Got ReadBytes(int fd, size_t count, std::string* into, std::chrono::steady_clock::time_point deadline) {
  into->clear();
  while (into->size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::kTimedOut;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Got::kTimedOut;
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - into->size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Got::kEnd;
    into->append(buffer, static_cast<size_t>(got));
  }
  return Got::kBytes;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// A column header: a 32-bit count, then that many names each ended by the
// column terminator, and nothing after. Nothing in a payload is escaped, so
// a name may hold the terminator byte itself: there may be more terminators
// than names, never fewer. Sets `*columns` to the count.
bool WellFormedColumnHeader(std::string_view payload, uint32_t* columns) {
  if (payload.size() < 4) return false;
  *columns = wire::Get32(reinterpret_cast<const unsigned char*>(payload.data()));
  payload.remove_prefix(4);
  if (*columns == 0) return payload.empty();
  const auto ends = static_cast<size_t>(std::count(payload.begin(), payload.end(), kColumnTerminator));
  return payload.back() == kColumnTerminator && ends >= *columns;
}

// Rows: values each ended by the column terminator (which a value may hold
// too, so only the last byte can be checked).
bool WellFormedRows(std::string_view payload) {
  return payload.empty() || payload.back() == kColumnTerminator;
}

// Typed rows: values one after another, a whole number of rows of
// `columns` values.
bool WellFormedTypedRows(std::string_view payload, uint32_t columns) {
  wire::Reader reader(payload);
  size_t values = 0;
  WireValue value;
  while (!reader.AtEnd()) {
    if (!reader.Value(&value)) return false;
    ++values;
  }
  return columns == 0 ? values == 0 : values % columns == 0;
}

// A QUERY reply: the typed column header, then typed rows. Sets `*columns`.
bool TypedReplyWellFormed(std::string_view payload, uint32_t* columns) {
  wire::Reader reader(payload);
  if (!reader.U32(columns)) return false;
  std::string_view name;
  std::string_view declared;
  for (uint32_t column = 0; column < *columns; ++column) {
    if (!reader.Bytes(&name) || !reader.Bytes(&declared)) return false;
  }
  return WellFormedTypedRows(payload.substr(reader.position()), *columns);
}

// The client end of one session.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}

  // Sends one whole request and checks its reply; with `cut` > 0 the
  // request goes in two pieces, and with `stall` the client waits between
  // them until the session gives up. False when the session has ended (after
  // an ENDSESSION or DISCONNECT, or a stall).
  bool Exchange(std::string request, size_t cut = 0, bool stall = false) {
    MessageHeader header = DecodeHeader(reinterpret_cast<const unsigned char*>(request.data()));
    header.DBHANDLE = StandIn(header.DBHANDLE, databases_);
    header.QUERYHANDLE = StandIn(header.QUERYHANDLE, queryHandles_);
    // A released handle may be issued again: the latest query under it counts.
    uint32_t columns = 0;
    bool typed = false;
    for (size_t i = 0; i < queryHandles_.size(); ++i) {
      if (queryHandles_[i] == header.QUERYHANDLE) {
        columns = queryColumns_[i];
        typed = queryTyped_[i];
      }
    }
    const HeaderBytes bytes = EncodeHeader(header);
    std::memcpy(request.data(), bytes.data(), kHeaderSize);

    const std::string_view whole(request);
    if (cut > 0 && !SendAll(fd_, whole.substr(0, cut))) {
      FuzzCheck(mayEnd_, "the session stopped reading before an ENDSESSION or DISCONNECT");
      return false;
    }
    if (stall) {
      std::string extra;
      const Got got = ReadBytes(fd_, 1, &extra,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs));
      FuzzCheck(got != Got::kTimedOut, "the session waited on a stalled message past its window");
      FuzzCheck(got == Got::kEnd && extra.empty(), "the session answered a message that never arrived whole");
      // What comes after the window is never read.
      SendAll(fd_, whole.substr(cut));
      return false;
    }
    if (!SendAll(fd_, whole.substr(cut))) {
      FuzzCheck(mayEnd_, "the session stopped reading before an ENDSESSION or DISCONNECT");
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    std::string replyBytes;
    const Got got = ReadBytes(fd_, kHeaderSize, &replyBytes, deadline);
    FuzzCheck(got != Got::kTimedOut, "a whole request got no reply in time");
    if (got == Got::kEnd) {
      FuzzCheck(mayEnd_ && replyBytes.empty(),
                "the session ended without answering a whole request, or in the middle of a reply");
      return false;
    }
    const MessageHeader reply = DecodeHeader(reinterpret_cast<const unsigned char*>(replyBytes.data()));
    FuzzCheck(reply.COMMAND == 0, "a reply's COMMAND is not 0");
    FuzzCheck(reply.PAYLOADLEN >= 0 && static_cast<size_t>(reply.PAYLOADLEN) <= kMaxPayload,
              "a reply's PAYLOADLEN is out of range");
    std::string payload;
    FuzzCheck(ReadBytes(fd_, static_cast<size_t>(reply.PAYLOADLEN), &payload, deadline) == Got::kBytes,
              "a reply was cut short");
    if (reply.COMPRESSED == 1 && !payload.empty()) {
      std::string plain;
      FuzzCheck(gzip::Decompress(payload, plain) == 1, "a compressed reply does not decompress");
      FuzzCheck(plain.size() <= kMaxPayload, "a reply's plain payload is larger than kMaxPayload");
      payload.swap(plain);
    }

    const bool ok = reply.STATUS == kStatusOk;
    switch (header.COMMAND) {
      case kCmdUse:
        FuzzCheck(!ok || reply.DBHANDLE != 0, "a successful USE named no database handle");
        if (ok) databases_.push_back(reply.DBHANDLE);
        FuzzCheck(payload.empty(), "a USE reply has a payload");
        break;
      case kCmdSelect:
        if (ok && reply.QUERYHANDLE != 0) {
          uint32_t count = 0;
          FuzzCheck(WellFormedColumnHeader(payload, &count), "a SELECT reply's column header is malformed");
          queryHandles_.push_back(reply.QUERYHANDLE);
          queryColumns_.push_back(count);
          queryTyped_.push_back(false);
        } else {
          FuzzCheck(payload.empty(), "a SELECT reply without a query has a payload");
        }
        break;
      case kCmdFetch:
        if (ok || reply.STATUS == kStatusEndOfRows) {
          FuzzCheck(typed ? WellFormedTypedRows(payload, columns)
                          : WellFormedRows(payload) && (columns != 0 || payload.empty()),
                    "a FETCH reply's rows are malformed");
        }
        break;
      case kCmdExtensions:
        break;
      case kCmdExecOne:
      case kCmdQuery:
        if (ok) {
          uint32_t count = 0;
          if (header.COMMAND == kCmdExecOne) {
            FuzzCheck(payload.size() == 16, "a successful EXEC of the extension is not changes and rowid");
          } else {
            FuzzCheck(TypedReplyWellFormed(payload, &count), "a QUERY reply is malformed");
          }
          if (reply.QUERYHANDLE != 0) {
            FuzzCheck(header.COMMAND == kCmdQuery, "an EXEC of the extension named a query");
            queryHandles_.push_back(reply.QUERYHANDLE);
            queryColumns_.push_back(count);
            queryTyped_.push_back(true);
          }
        } else if (reply.STATUS == kStatusNoDatabase) {
          FuzzCheck(payload.empty(), "a 1060 reply has a payload");
        } else {
          wire::Reader reader(payload);
          int32_t code = 0;
          std::string_view message;
          FuzzCheck(reader.Failure(&code, &message) && (code & 0xFF) == reply.STATUS,
                    "a failed EXEC or QUERY of the extension has no failure payload of its status");
        }
        break;
      case kCmdScram:
        if (ok) {
          wire::Reader reader(payload);
          std::string_view message;
          FuzzCheck(reader.Bytes(&message) && reader.AtEnd() && message.size() <= scram::kMaxMessageBytes,
                    "a SCRAM reply is not one message of the exchange");
        } else {
          FuzzCheck(reply.STATUS == kStatusAccessDenied && payload.empty(),
                    "a refused SCRAM step is not 1020 with nothing");
        }
        break;
      case kCmdEndSession:
      case kCmdDisconnect:
        mayEnd_ = true;
        [[fallthrough]];
      default:
        FuzzCheck(payload.empty(), "a reply that carries no result has a payload");
    }
    return true;
  }

  // After the end of the input: the session must end with nothing more sent.
  void Finish() {
    shutdown(fd_, SHUT_WR);
    std::string extra;
    const Got got =
        ReadBytes(fd_, 1, &extra, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs));
    FuzzCheck(got != Got::kTimedOut, "the session did not end at the end of its input");
    FuzzCheck(got == Got::kEnd && extra.empty(), "a reply came for a request that never arrived whole");
  }

 private:
  static uint32_t StandIn(uint32_t handle, const std::vector<uint32_t>& issued) {
    if (handle >= 1 && handle <= kStandInHandles && handle <= issued.size()) return issued[handle - 1];
    return handle;
  }

  int fd_;
  bool mayEnd_ = false;
  std::vector<uint32_t> databases_;     // database handles issued, in order
  std::vector<uint32_t> queryHandles_;  // query handles issued, in order
  std::vector<uint32_t> queryColumns_;  // the column count of each of them
  std::vector<bool> queryTyped_;        // whether each holds typed rows (a QUERY's)
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Harness harness;
  harness.FreshDatabase();
  g_progress = 0;

  int fds[2];
  FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  const timeval timeout{kStallWindowMs / 1000, (kStallWindowMs % 1000) * 1000};
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int32_t number = sockets::Register(fds[0]);
  FuzzCheck(number != 0, "cannot register the session's socket");
  std::unique_ptr<Engine> engine = Harness::NewEngine();
  const SessionContext context{*engine, nullptr, 0, kStallWindowMs, nullptr, false, nullptr, {}};
  std::thread session([&] {
    RunSession(context, number);
    sockets::Close(number);
  });

  Client client(fds[1]);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool going = true;
  // How the next request goes: its cut (0: whole) and whether it stalls there.
  uint32_t cutAt = 0;
  bool split = false;
  bool stall = false;
  while (going && input.size() >= kHeaderSize) {
    const MessageHeader header = DecodeHeader(reinterpret_cast<const unsigned char*>(input.data()));
    if (header.COMMAND == kSplitNext) {
      split = true;
      cutAt = static_cast<uint32_t>(header.ROWCOUNT);
      stall = header.OPENFLAG != 0;
      input.remove_prefix(kHeaderSize);
      continue;
    }
    const size_t length = kHeaderSize + (header.PAYLOADLEN > 0 ? static_cast<size_t>(header.PAYLOADLEN) : 0);
    if (length > input.size()) break;
    // A stall needs a first piece: before its first byte a message owes nothing.
    const size_t cut = split ? 1 + cutAt % (length - 1) : 0;
    going = client.Exchange(std::string(input.substr(0, length)), cut, split && stall);
    split = false;
    input.remove_prefix(length);
  }
  if (going) {
    // A request cut short by the end of the input.
    SendAll(fds[1], input);
    client.Finish();
  }
  session.join();
  close(fds[1]);
  // What the session left open (a database it did not close, its queries)
  // goes with its engine.
  engine.reset();
  return 0;
}
