#include "engine/queue.h"

#include <malloc.h>

#include <chrono>
#include <new>
#include <string>

#include "engine/executor.h"
#include "engine/registry.h"
#include "platform/clock.h"
#include "server/state.h"
#include "services/list.h"

namespace kelm::server {

namespace {

// A request waiting for the worker. It keeps its client's record alive, so
// that the request runs with the proofs its connection had made.
struct QueuedRequest {
  int32_t command;
  std::string requestText;
  int32_t openFlag;
  uint32_t databaseHandle;
  int32_t rowCount;
  int32_t connection;
  ClientConnectionPtr client;
};

// All guarded by g_processLock.
List* g_requestQueue = nullptr;
bool g_submitInProgress = false;
bool g_workerInProgress = false;

// Raises an in-progress flag for a scope and lowers it however the scope
// ends, so that an exception cannot leave later requests turned away.
class InProgress {
 public:
  explicit InProgress(bool& flag) : flag_(flag) { flag_ = true; }
  ~InProgress() { flag_ = false; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  bool& flag_;
};


}  // namespace

void SubmitRequest(int32_t command, std::string_view requestText, int32_t openFlag,
                   uint32_t databaseHandle, int32_t rowCount, int32_t connection,
                   const ClientConnectionPtr& client) {
  std::lock_guard<std::recursive_mutex> hold(g_processLock);
  if (g_submitInProgress) return;
  InProgress submitting(g_submitInProgress);
  if (list::GetCount(g_requestQueue) == 0) {
    ExecuteRequest(command, requestText, openFlag, databaseHandle, rowCount, connection, client);
  } else {
    auto* request = new (std::nothrow) QueuedRequest{command, std::string(requestText), openFlag,
                                                     databaseHandle, rowCount, connection, client};
    if (request && !list::Add(g_requestQueue, "", reinterpret_cast<uintptr_t>(request))) {
      delete request;
      request = nullptr;
    }
    // A request that cannot be queued still gets its one reply.
    if (!request) ExecuteRequest(command, requestText, openFlag, databaseHandle, rowCount, connection, client);
  }
}

int32_t RunNextRequest() {
  if (g_workerInProgress) return 0;
  InProgress working(g_workerInProgress);
  int32_t status = 0;
  if (ListEntry* entry = list::GetFirst(g_requestQueue)) {
    auto* request = list::Record<QueuedRequest>(entry);
    list::Delete(g_requestQueue, entry);
    status = ExecuteRequest(request->command, request->requestText, request->openFlag,
                            request->databaseHandle, request->rowCount, request->connection,
                            request->client);
    delete request;
  }
  return status;
}

void WorkerThread() {
  const std::chrono::seconds orphanTimeout(g_orphanTimeout);
  uint32_t lastSweep = GetTickCount();
  uint32_t lastTrim = lastSweep;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> hold(g_processLock);
      if (g_shutdownFlag.load() != 0) break;
      RunNextRequest();
      if (GetTickCount() - lastSweep >= kAbandonedSweepMs) {
        lastSweep = GetTickCount();
        CloseAbandonedDatabases(orphanTimeout);
      }
    }
    if (GetTickCount() - lastTrim >= kMemoryTrimMs) {
      lastTrim = GetTickCount();
      // Each session thread allocates from one of the C library's arenas,
      // which keep the free memory of threads that have ended: after a burst
      // of connections the server would hold that memory for good. Trimming
      // gives the free pages of every arena back to the system.
      malloc_trim(0);
    }
    SleepMs(kWorkerCycleMs);
  }
  g_workerRunning.store(0);
}

void DestroyRequestQueue() {
  while (ListEntry* entry = list::GetFirst(g_requestQueue)) {
    auto* request = list::Record<QueuedRequest>(entry);
    list::Delete(g_requestQueue, entry);
    delete request;
  }
  g_requestQueue = list::Destroy(g_requestQueue);
}

}  // namespace kelm::server
