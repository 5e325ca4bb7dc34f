// Replicated databases: the databases of the cluster (CLUSTERDATABASE grants)
// that USE opens through dqlite's leader rather than from a file. Each open
// one is an OpenDatabase of the registry like a file's, with the same
// handles, grants, users and closing rules; what it holds instead of an
// SQLite connection is a ReplicatedConnection: a connection to the leader
// over dqlite's protocol (cluster/dqlite_client.h), found through any node
// the settings name, so a server whose own node is not the leader passes the
// work on to the leader.
//
// Every command keeps its meaning. A text of several statements runs
// statement by statement; rows are read to their end and held in a
// ResultSet, in the same text or typed form a file's rows take, so a client
// reads the same bytes. What dqlite cannot run, or runs only to crash its
// node, is refused before it is sent (engine/replicated_statements.h, and
// RETURNING, which leaves dqlite 1.11's node asserting).
//
// Group commit. An EXEC of one INSERT, UPDATE, DELETE or REPLACE (the
// original or the extension's, with its values) on a handle in autocommit
// joins its database's queue when a group of that database runs now on
// another handle. The group's leader takes up to 64 queued writes, oldest
// first, and runs them after its own in one transaction (BEGIN IMMEDIATE)
// on its own connection to the leader, committed once: one replicated
// transaction for all of them. The writes are sent together and their
// answers read after (in order), each write inside a savepoint of its own
// so that none commits alone after one that ended the transaction. A write
// that fails keeps its failure alone
// (SQLite undoes that statement); when the transaction itself is lost (an
// OR ROLLBACK, a failed COMMIT) every write of the group runs again alone,
// none having committed. When the leader is lost at the COMMIT, every write
// of the group that ran answers kStatusUnknownOutcome. A write that uses
// changes(), total_changes() or last_insert_rowid(), or a handle with
// temporary objects, never joins: it could tell it ran on another
// connection. When the group ends, the oldest queued write leads the next.
//
// Waiting writers. dqlite answers SQLITE_BUSY at once when another
// connection to the leader holds a write transaction; a statement that
// meets that is sent again after a short, growing pause, until BUSYTIMEOUT
// (counted from the request's start) has passed, and only then is the busy
// answered. A CANCEL ends the wait.
//
// The leader's loss. When the connection to the leader breaks, or the node
// answers that it lost its leadership, with a request in flight, the request
// answers kStatusUnknownOutcome: it may have committed, and is never sent
// again. A statement a node refuses as no longer leader has not run: it
// runs on the new leader, waiting for an election up to 10 s (a node is
// taken for the leader only when it names itself). A handle that had a
// transaction open (or temporary objects, which
// lived on the lost connection) is invalid from then on: every request but
// CLOSE answers kStatusNoDatabase, with a text that says why where the reply
// carries one. Any other handle is opened again on the new leader at its
// next request, which the client does not see.
//
// Memory. dqlite holds every replicated database in memory on every node.
// The engine keeps, per database name, the size (page_count * page_size) it
// last saw, read after every request that may have written; before a
// statement that may make a database larger runs, the sum is held to
// CLUSTERMEMORYLIMIT (ClusterSettings::memoryLimitBytes), and a statement
// met at the bound fails with SQLITE_FULL and a text that says so.
//
// Threads: ReplicatedDatabases may be used from any thread. A
// ReplicatedConnection is its OpenDatabase's, used only under that
// database's use lock (engine/registry.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/client_connection.h"
#include "engine/cluster_settings.h"
#include "platform/mutex.h"

namespace kelm::server {

class Engine;
struct Grant;
struct OpenDatabase;
struct Reply;
using OpenDatabasePtr = std::shared_ptr<OpenDatabase>;

// The status and text a request in flight answers when the leader is lost.
inline constexpr std::string_view kUnknownOutcomeText = "unknown outcome, the write may have committed";

// What an engine knows of its cluster: where its nodes are, and how much the
// replicated databases it has opened hold.
class ReplicatedDatabases {
 public:
  ReplicatedDatabases(ClusterSettings settings, int32_t busyTimeoutMs)
      : settings_(std::move(settings)), busyTimeoutMs_(busyTimeoutMs) {}
  ReplicatedDatabases(const ReplicatedDatabases&) = delete;
  ReplicatedDatabases& operator=(const ReplicatedDatabases&) = delete;

  const ClusterSettings& settings() const { return settings_; }
  int32_t busyTimeoutMs() const { return busyTimeoutMs_; }

  // The bytes the replicated databases this engine has opened hold, as last
  // seen (each database's page_count * page_size).
  uint64_t Bytes() const { return total_.load(); }
  // Notes the size of the database `name`.
  void NoteSize(const std::string& name, uint64_t bytes) KELM_EXCLUDES(lock_);
  // True when the sum has reached the bound (never without one).
  bool Full() const;

  // A number for a new connection to register with (dqlite's client id).
  uint64_t NextClientId() { return nextClientId_.fetch_add(1) + 1; }

  // The writes of one database that wait for the group running now
  // (defined in the .cc); the same object for every call with that name.
  struct WriteQueue;
  std::shared_ptr<WriteQueue> QueueOf(const std::string& name) KELM_EXCLUDES(lock_);
  // How many writes of `name` wait behind the group that runs now.
  size_t QueuedWrites(const std::string& name) KELM_EXCLUDES(lock_);

 private:
  const ClusterSettings settings_;
  const int32_t busyTimeoutMs_;
  Mutex lock_;
  std::map<std::string, uint64_t> sizes_ KELM_GUARDED_BY(lock_);
  std::map<std::string, std::shared_ptr<WriteQueue>> queues_ KELM_GUARDED_BY(lock_);
  std::atomic<uint64_t> total_{0};  // the sum of sizes_, written under lock_
  std::atomic<uint64_t> nextClientId_{0};
};

// An open replicated database's link to the leader (defined in the .cc).
class ReplicatedConnection;

// USE of a replicated database granted by `grant`: connects to the leader
// and opens the database there. A refusal names why in its refusal.
// REQUIRES: the calling thread holds no turn and no lock.
Reply UseReplicated(Engine& engine, const Grant& grant, const ClientConnectionPtr& client);

// EXEC (150), SELECT (160), the extension's EXEC (210), QUERY (220) and bulk
// EXEC (240) on the replicated database `opened`, as their file forms answer
// them (engine/executor.h, engine/extension.h).
// REQUIRES: the calling thread holds no turn and no lock; opened->replicated.
Reply ExecuteReplicated(Engine& engine, int32_t command, std::string_view text, int32_t rowsWanted,
                        const OpenDatabasePtr& opened, const ClientConnectionPtr& client);

// Ends the link of a replicated database being closed: commits an open
// transaction (`commit`) or rolls it back, then closes the connection.
// REQUIRES: the caller holds the use lock.
void CloseReplicated(ReplicatedConnection& connection, bool commit);

// Rolls back the transaction of an abandoned replicated database; true when
// one was open.
// REQUIRES: the caller holds the use lock.
bool RollBackReplicated(ReplicatedConnection& connection);

}  // namespace kelm::server
