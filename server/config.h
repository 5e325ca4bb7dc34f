// The configuration file kelmserver.ini, which lies beside the program: where
// to listen, on which port, and which user name and password may use which
// database file. It is read once at start-up, on the main thread, into a
// Configuration that start-up builds the engine and the listeners from.
//
// The file is read as bytes, line by line: a line ends at CR LF, at a CR
// alone or at a LF alone; a byte 26 (Ctrl-Z) ends the file.
// A line of interest is key "=" value; key and value lose their spaces at both
// ends; keys are matched without regard to ASCII letter case:
//   IPADDRESS     a host name, a dotted IPv4 address, LOCALHOST or nothing;
//                 adds one listener record
//   PORT          a number, DEFAULT or nothing (both mean 12069); last wins
//   DATABASENAME  the database file that the following SECURITY lines grant;
//                 a name that starts with "\" gets a "." put in front
//   SECURITY      user name "|" password; adds one access record
//   BUSYTIMEOUT   milliseconds a statement waits for a lock on its database
//                 file (absent, empty or DEFAULT: 5000; 0 or less: no
//                 wait; engine/busy_handler.h)
//   SYNCHRONOUS   OFF, NORMAL or FULL (or 0 to 2) on every connection the
//                 server opens (absent: NORMAL; another value: ignored, with
//                 a warning)
//   JOURNALMODE   DELETE or WAL set on every file the server opens (absent,
//                 empty or DEFAULT: each file keeps its own; another value:
//                 ignored, with a warning)
//   IDLETIMEOUT   a number, stored but not acted on: idle connections stay
//                 open
//   REQUESTPAUSE  milliseconds a connection waits between its requests
//                 (0: none; absent, DEFAULT, empty or negative: 5)
//   MAXCONNECTIONS, MAXCONNECTIONSPERADDRESS
//                 the sessions served at once, in all and from one address
//                 (absent, DEFAULT, empty, 0 or negative: what the
//                 descriptor limit allows, and a quarter of that;
//                 server/event_loop.h)
//   STALLTIMEOUT  milliseconds within which a request or reply in transit
//                 must move another 64 KiB (or its rest); absent, DEFAULT,
//                 empty, 0 or negative: 10000 (protocol/session.h)
//   TLSCERTIFICATE, TLSKEY
//                 the server's certificate chain and private key, PEM files
//                 (a relative path is taken from the program's directory)
//   TLS           OFF, ON (TLS and plain sessions both) or REQUIRED (logins
//                 only inside TLS); absent or empty: ON with a certificate,
//                 OFF without (protocol/session_tls.h)
//   LOGINDELAY    the longest wait, in ms, of a login from an address that
//                 failed many times (protocol/login_throttle.h); absent,
//                 DEFAULT, empty or negative: 2000; 0: no login waits
//   COMPRESSION   AUTO (gzip where it pays on the connection), ON (every
//                 reply that gzip shrinks) or OFF (every reply plain);
//                 absent, DEFAULT or empty: AUTO; another value: ignored,
//                 with a warning (protocol/reply_compression.h)
//   MEMORYLIMIT   MiB that the clients' requests, held rows and SQLite's
//                 memory for them may hold together (absent, DEFAULT,
//                 empty, 0 or negative: the default of
//                 services/memory_account.h); last wins
//   ORPHANTIMEOUT seconds an abandoned database stays open before it is
//                 rolled back and closed (0: until shutdown; absent,
//                 DEFAULT, empty or negative: 60)
//   STREAMHOLD    ms a streaming QUERY may hold a rollback-journal file's
//                 shared lock between FETCHes (engine/query_stream.h);
//                 absent, DEFAULT, empty or negative: 1000
// The cluster (docs/cluster.md); without CLUSTERID the server runs no node and
// none of the others may be given:
//   CLUSTERID     this node's number, 1 or more (1 starts a new cluster)
//   CLUSTERADDRESS
//                 IPv4 address ":" port of this server's dqlite node
//   CLUSTERPEERS  comma list of the other nodes' address ":" port: where a
//                 new node asks to join, and where the leader is looked for
//   CLUSTERDATA   the node's directory of its log and snapshots (a relative
//                 path is taken from the program's directory)
//   CLUSTERDATABASE
//                 a database of the cluster that the following SECURITY
//                 lines grant, as DATABASENAME grants a file
//   CLUSTERMEMORYLIMIT
//                 MiB the replicated databases may hold together (each is
//                 held in memory on every node); absent, empty or DEFAULT:
//                 1024; 0: no bound
//   CLUSTERLATENCY
//                 the network's one-way latency between the nodes in ms,
//                 from which dqlite derives the leader's heartbeat and the
//                 election time-outs (absent, empty or DEFAULT: 20)
// A cluster value that cannot be used stops the start (Configuration::fatal).
// Lines whose key begins with ";" or "#" are comments. Other lines are
// ignored; the log warns, naming the file and the line number, of each line
// of an unknown key (never its value), each number that does not read as one
// as a whole (and what it reads as), and each DATABASENAME whose directory is
// missing or not writable, whose file is not writable, or that holds a
// control character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/grants.h"
#include "protocol/login_throttle.h"
#include "protocol/reply_compression.h"

namespace kelm::server {

inline constexpr std::string_view kConfigurationFileName = "kelmserver.ini";

// The port setting that PORT=DEFAULT or an empty PORT value gives.
inline constexpr int32_t kDefaultPort = 12069;
// BUSYTIMEOUT when absent, empty or DEFAULT, in ms.
inline constexpr int32_t kDefaultBusyTimeout = EngineSettings::kDefaultBusyTimeoutMs;
// SYNCHRONOUS when absent: NORMAL.
inline constexpr int32_t kDefaultSynchronous = FileSettings::kDefaultSynchronous;
// The pause between requests when REQUESTPAUSE does not give a usable one, in ms.
inline constexpr int32_t kDefaultRequestPause = 5;
// Seconds an abandoned database stays open when ORPHANTIMEOUT does not say.
inline constexpr int32_t kDefaultOrphanTimeout = EngineSettings::kDefaultOrphanTimeoutSeconds;
// The ms a streaming QUERY holds a rollback-journal file's shared lock when
// STREAMHOLD does not say.
inline constexpr int32_t kDefaultStreamHold = 1000;
// The window of a message in transit when STALLTIMEOUT does not give a
// usable one, in ms: the sessions' default (protocol/session.h).
inline constexpr int32_t kDefaultStallTimeout = 10000;

// Bytes of a grant's fields that are kept: longer values are cut.
inline constexpr size_t kMaxDatabaseName = 299;
inline constexpr size_t kMaxUserName = 49;
inline constexpr size_t kMaxPassword = 49;

// CLUSTERMEMORYLIMIT and CLUSTERLATENCY when absent, empty or DEFAULT.
inline constexpr uint64_t kDefaultClusterMemoryLimitMiB = 1024;
inline constexpr uint32_t kDefaultClusterLatencyMs = 20;
// The largest CLUSTERLATENCY dqlite takes (an hour).
inline constexpr uint32_t kMaxClusterLatencyMs = 3600000;

// The dqlite node the configuration asks for.
struct ClusterConfiguration {
  uint64_t id = 0;                 // CLUSTERID; 0: the server runs no node
  std::string address;             // CLUSTERADDRESS, "a.b.c.d:port"
  std::vector<std::string> peers;  // CLUSTERPEERS, in the file's order
  std::string dataDirectory;       // CLUSTERDATA, as written
  uint64_t memoryLimitMiB = kDefaultClusterMemoryLimitMiB;
  uint32_t latencyMs = kDefaultClusterLatencyMs;

  bool enabled() const { return id != 0; }
};

// What the configuration file says.
struct Configuration {
  std::vector<uint32_t> listenAddresses;  // one per IPADDRESS line; 0 where the name did not resolve
  int32_t port = 0;
  std::vector<Grant> grants;  // in the file's order
  int32_t busyTimeout = kDefaultBusyTimeout;
  int32_t synchronous = kDefaultSynchronous;     // 0 OFF, 1 NORMAL, 2 FULL
  JournalMode journalMode = JournalMode::kKeep;  // kKeep: each file keeps its own
  int32_t idleTimeout = 0;                       // read, not acted on
  int32_t requestPause = kDefaultRequestPause;
  int32_t orphanTimeout = kDefaultOrphanTimeout;
  int32_t streamHold = kDefaultStreamHold;  // ms
  int32_t memoryLimit = 0;                  // MiB; 0: the account's default
  int32_t maxConnections = 0;               // 0: what the descriptor limit allows (server/event_loop.h)
  int32_t maxConnectionsPerAddress = 0;     // 0: a quarter of the connection ceiling
  int32_t stallTimeout = 0;                 // ms; 0: kDefaultStallTimeout
  std::string tlsCertificate;               // TLSCERTIFICATE, as written
  std::string tlsKey;                       // TLSKEY, as written
  std::string tls;                          // TLS, as written
  int32_t loginDelay = LoginThrottle::kMaxDelayMs;  // ms; 0: failed logins slow nobody down
  ReplyCompressionMode compression = ReplyCompressionMode::kAuto;
  ClusterConfiguration cluster;
  // The first value that keeps the server from starting, as one line that
  // names the file, the line and the cause; empty when there is none.
  std::string fatal;

  // The window of a message in transit, in ms: STALLTIMEOUT, or its default.
  uint32_t StallWindowMs() const {
    return static_cast<uint32_t>(stallTimeout > 0 ? stallTimeout : kDefaultStallTimeout);
  }

  // The engine's part of it.
  EngineSettings Engine() const;
};

// The full path of the running program's file, at most 399 bytes, with spaces
// removed at both ends; empty when the system does not report it.
std::string ProgramFileName();

// The directory part of `path` after spaces are removed at both ends: the text
// up to and including the last "/", or empty when there is none. Only "/"
// separates directories here; "\" is an ordinary file-name byte.
std::string DirectoryPart(std::string_view path);

// Reads the configuration file at `path` into `*configuration`, which starts
// from the defaults.
//
// When no regular file is there (nothing, or a directory of that name), shows
// the "Fatal Error" message box naming `path`, leaves `*configuration` as it
// was and returns 0. Otherwise fills it from the file and returns 1. A file
// that exists but cannot be opened reads as an empty one.
// REQUIRES: the main thread.
int32_t ReadConfigurationFile(const std::string& path, Configuration* configuration);

// The path of kelmserver.ini in the program's own directory.
std::string ConfigurationPath();

}  // namespace kelm::server
