// The process-wide state of the server: one instance of each item for the
// whole process, each with the guard that makes sharing it safe. This is the
// only server/ header the lower layers (protocol, engine) include.
//
// Records held in the lists are allocated zero-filled with MemAlloc and
// released with MemFree by whoever removes them from their list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log_throttle.h"
#include "platform/mutex.h"
#include "services/list.h"
#include "services/tls.h"

namespace kelm {
struct Window;
}  // namespace kelm

namespace kelm::server {

// A place to listen: one per IPADDRESS line of the configuration.
struct ListenerRecord {
  int32_t socketNumber;  // the listening socket's number; 0 until it is opened
  uint32_t address;      // IPv4 address in network byte order; 0 when unresolved
};

// A grant of a database file to a user name and password: one per SECURITY
// line. Each field is a NUL-terminated text cut to its size less one byte.
struct AccessRecord {
  char databaseName[300];
  char userName[50];
  char password[50];
};
static_assert(sizeof(AccessRecord) == 400);

// One accepted client connection. Session threads are detached and release
// their own thread objects, so threadHandle only records that one was started.
struct ConnectionRecord {
  int32_t connectionNumber;  // socket number of the accepted connection
  uint32_t peerAddress;      // the client's IPv4 address in network byte order; set before it is listed
  uint32_t threadHandle;     // 1 once a session thread was started; the sweep sets 0
  int32_t activeFlag;        // 1 while the session runs; read and written through std::atomic_ref
};

// 0 while serving, 1 from the start of shutdown. No guard: a single word
// that only ever goes from 0 to 1 after start-up.
inline std::atomic<int32_t> g_shutdownFlag{0};

// The status window. Set once by CreateStatusWindow before any other thread
// exists, never changed afterwards; no guard needed.
inline Window* g_statusWindow = nullptr;

// The number of the SIGINT, SIGTERM or SIGHUP that arrived while the server
// was starting, before the status window's loop took those signals over; 0
// when none did. The window then closes as soon as it is shown. Set only by
// the start-up signal handler; a lock-free atomic, so the handler may set it
// and the main thread read it.
inline std::atomic<int32_t> g_closeDuringStartUp{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Events shown by ShowActivity. Changed only by ShowActivity's one atomic update.
inline std::atomic<int32_t> g_hitCounter{0};

// The worker thread. Written by CreateStatusWindow, read by ShutdownServer,
// both on the main thread; no guard needed.
inline std::thread g_workerThread;

// 1 from just before the worker starts until its last act. A single word read
// and written whole; no guard needed.
inline std::atomic<int32_t> g_workerRunning{0};

// Settings from the configuration. Written only while it is read, before any
// other thread exists; read-only afterwards, so no guard is needed.
inline int32_t g_portSetting = 0;
// BUSYTIMEOUT: the ms a statement waits for a lock (engine/busy_handler.h);
// 0 or less: not at all.
inline constexpr int32_t kDefaultBusyTimeout = 5000;
inline int32_t g_busyTimeout = kDefaultBusyTimeout;
// SYNCHRONOUS: SQLite's synchronous setting on every connection the server
// opens (0 OFF, 1 NORMAL, 2 FULL).
inline constexpr int32_t kDefaultSynchronous = 1;
inline int32_t g_synchronous = kDefaultSynchronous;
// JOURNALMODE: the journal mode every connection the server opens sets on its
// file; kKeep: the file keeps its own.
enum class JournalMode { kKeep, kDelete, kWal };
inline JournalMode g_journalMode = JournalMode::kKeep;
inline int32_t g_idleTimeout = 0;  // IDLETIMEOUT: read, not acted on (server/config.h)
// The pause between requests when REQUESTPAUSE does not give a usable one, in ms.
inline constexpr int32_t kDefaultRequestPause = 5;
inline int32_t g_requestPause = kDefaultRequestPause;  // ms of pause between the requests of one connection
// Seconds an abandoned database stays open before it is rolled back and
// closed (engine/registry.h); 0 keeps it open until shutdown.
inline constexpr int32_t kDefaultOrphanTimeout = 60;
inline int32_t g_orphanTimeout = kDefaultOrphanTimeout;
// STALLTIMEOUT: the window, in ms, within which a message in transit must
// make progress (protocol/session.h); 0: the session's default.
inline int32_t g_stallTimeout = 0;

// TLSCERTIFICATE, TLSKEY: the server's certificate chain and key (PEM files,
// relative to the program's directory unless absolute); TLS: OFF, ON or
// REQUIRED, empty when absent (ON with a certificate, OFF without). Read at
// start-up; g_tlsContext is made from them before any session starts, and
// holds the context while the server runs.
inline std::string g_tlsCertificate;
inline std::string g_tlsKey;
inline std::string g_tlsSetting;
inline std::unique_ptr<tls::Context> g_tlsContext;
inline bool g_tlsRequired = false;
// MAXCONNECTIONS and MAXCONNECTIONSPERADDRESS: the sessions the server
// serves at once, in all and from one IPv4 address; 0: what the descriptor
// limit allows (server/event_loop.h).
inline int32_t g_maxConnections = 0;
inline int32_t g_maxConnectionsPerAddress = 0;
// MEMORYLIMIT: the MiB that the clients' requests, held rows and SQLite's
// memory for them may hold together (services/memory_account.h); 0: the
// account's default.
inline int32_t g_memoryLimitSetting = 0;

// Listener records. Only the main thread uses it; no guard needed.
inline List* g_listenerList = nullptr;

// Connection records. Guarded by g_connectionListLock for every addition,
// removal and walk; list::GetCount may read it without the lock. The lock is
// a leaf: it is held only to change or walk the list (and, on the main
// thread, around the accept that adds to it), never while SQL runs.
inline Mutex g_connectionListLock;
inline List* g_connectionList KELM_PT_GUARDED_BY(g_connectionListLock) = nullptr;

// Access records. Filled while the configuration is read and never changed
// afterwards, so any thread may read it without a lock.
inline List* g_accessTable = nullptr;

// Session threads still running (they are detached). Shutdown waits, bounded,
// until it reaches 0 so that no session touches the process-wide state after
// the program has begun to end. Atomic; no guard needed.
inline std::atomic<int32_t> g_liveSessions{0};

// The log line of a failure for want of descriptors, threads or memory (an
// accept, a session's thread, a database's open): at most one every 10 s.
// Safe from any thread (platform/log_throttle.h).
inline LogThrottle g_shortageLog;

// The activity display (server/status_window.cc): counts one hit and shows
// the text with the time of day in the status window. Never blocks.
void ShowActivity(std::string_view text);

}  // namespace kelm::server
