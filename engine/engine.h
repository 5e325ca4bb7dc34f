// The engine: one database server's state and the requests that use it. The
// server builds one from its settings and grants (server/server_main.cc); a
// test builds its own, and any number may live in one process.
//
// An engine owns the grants, the table of database files in use, the
// registry of open databases, the open queries, the worker thread and the
// pool of threads that make the text of SELECT results (engine/text_pool.h). Its
// requests (engine/executor.h, engine/extension.h) run on the caller's
// thread and return a Reply, which the caller sends once every lock is
// released: the engine never touches a socket.
//
// Threads: every member may be used from any thread once the engine is
// built; StartWorker and StopWorker from one thread at a time. The engine
// must outlive every thread that uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "engine/client_connection.h"
#include "engine/cluster_settings.h"
#include "engine/database_file.h"
#include "engine/file_settings.h"
#include "engine/grants.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "engine/replicated_database.h"
#include "engine/text_pool.h"
#include "platform/log_throttle.h"

namespace kelm::server {

// One reply, as the engine answers a request: its status, the handles it
// names and the payload (a SELECT's column header), not yet compressed.
struct Reply {
  Reply(int32_t status, uint32_t database = 0, uint32_t query = 0, std::string payload = {})
      : status(status), database(database), query(query), payload(std::move(payload)) {}

  int32_t status;
  uint32_t database;
  uint32_t query;
  std::string payload;
  // Why a USE was refused, for the operator's log; never sent to the client.
  std::string refusal;
  // The connection's transaction state once the request ended
  // (kTransactionNone, ...): the extension's replies carry it.
  uint32_t transactionState = 0;
};

// What the engine is told by the configuration.
struct EngineSettings {
  // BUSYTIMEOUT: milliseconds a statement waits for a lock (engine/busy_handler.h);
  // 0 or less: not at all.
  static constexpr int32_t kDefaultBusyTimeoutMs = 5000;
  int32_t busyTimeoutMs = kDefaultBusyTimeoutMs;
  // SYNCHRONOUS and JOURNALMODE, on every connection the engine opens.
  FileSettings file;
  // The cluster of the replicated databases; empty without one.
  ClusterSettings cluster{};
  // ORPHANTIMEOUT: how long an abandoned database stays open before it is
  // rolled back and closed (engine/registry.h); 0 keeps it open until the
  // engine ends.
  std::chrono::milliseconds orphanTimeout{std::chrono::seconds(kDefaultOrphanTimeoutSeconds)};
  // How often the worker sweeps abandoned databases and gives free memory
  // back to the system.
  std::chrono::milliseconds sweepInterval{250};
  std::chrono::milliseconds trimInterval{5000};
  // The threads that make the text of SELECT results beside the stepping
  // thread; 0: as many as suit the machine (TextPool::MachineThreads).
  size_t textThreads = 0;
  // How long a streaming QUERY may hold its read transaction between
  // FETCHes before it steps the rest of its rows into memory and lets go
  // (engine/query_stream.h): in a rollback-journal file, where it keeps
  // every other connection from committing, and in a WAL file, where it
  // keeps back the checkpoints past its snapshot.
  std::chrono::milliseconds streamHoldRollback{1000};
  std::chrono::milliseconds streamHoldWal{std::chrono::seconds(60)};

  static constexpr int32_t kDefaultOrphanTimeoutSeconds = 60;
};

class Engine {
 public:
  Engine(EngineSettings settings, Grants grants);
  // Stops the worker, releases every open query and closes every open
  // database (committing open transactions).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineSettings& settings() const { return settings_; }
  const Grants& grants() const { return grants_; }
  DatabaseFiles& files() { return files_; }
  QueryTable& queries() { return queries_; }
  Registry& registry() { return registry_; }
  TextPool& textPool() { return textPool_; }
  // The cluster of the replicated databases.
  ReplicatedDatabases& replicated() { return replicated_; }
  // The bytes the replicated databases this engine opened hold, as last
  // seen: what dqlite keeps in memory for them on every node.
  uint64_t ReplicatedBytes() const { return replicated_.Bytes(); }
  // What each user's connections hold of the memory account together.
  UserMemoryTable& userMemory() { return userMemory_; }
  // The log line of a failure for want of descriptors, threads or memory (a
  // database's open here, an accept or a session's thread in the server): at
  // most one every 10 s.
  LogThrottle& shortageLog() { return shortageLog_; }

  // Starts the worker thread: every sweep interval it rolls back and closes
  // the databases their clients abandoned; every trim interval it gives the
  // free memory of the C library's arenas back to the system. False when no
  // thread could be started (the engine serves on without one).
  bool StartWorker();
  // Asks the worker to stop and waits for it; nothing when none runs.
  void StopWorker();
  bool WorkerRunning() const { return worker_.joinable(); }

 private:
  void RunWorker(std::stop_token stop);

  const EngineSettings settings_;
  const Grants grants_;
  LogThrottle shortageLog_;
  // Before the queries, whose results may have batches in it.
  TextPool textPool_;
  // Before everything that may hold a share bound to one of its users.
  UserMemoryTable userMemory_;
  DatabaseFiles files_;
  QueryTable queries_;
  // Before the registry, whose replicated databases refer to it.
  ReplicatedDatabases replicated_{settings_.cluster, settings_.busyTimeoutMs};
  Registry registry_{queries_};
  std::jthread worker_;  // used by StartWorker and StopWorker only
};

}  // namespace kelm::server
