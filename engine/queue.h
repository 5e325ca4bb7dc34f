// The request queue and the worker thread. Every USE, EXEC and SELECT reaches
// the executor through SubmitRequest, which runs it at once on the calling
// thread or, when requests already wait, queues it for the worker. Both run
// under g_processLock, so one request executes at a time in the whole
// process.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/client_connection.h"

namespace kelm::server {

// Executes the request now, or queues it behind those already waiting. The
// reply is sent by the executor. Takes g_processLock.
void SubmitRequest(int32_t command, std::string_view requestText, int32_t openFlag,
                   uint32_t databaseHandle, int32_t rowCount, int32_t connection,
                   const ClientConnectionPtr& client);

// Executes the first queued request, if any; returns its status, or 0.
// REQUIRES: g_processLock held; called by the worker thread only.
int32_t RunNextRequest();

// The worker thread: one RunNextRequest every cycle of kWorkerCycleMs, and a
// sweep for abandoned databases (engine/registry.h) every kAbandonedSweepMs,
// free memory given back to the system every kMemoryTrimMs,
// until the shutdown flag is raised; its last act lowers g_workerRunning.
void WorkerThread();
constexpr uint32_t kWorkerCycleMs = 5;
constexpr uint32_t kAbandonedSweepMs = 250;
constexpr uint32_t kMemoryTrimMs = 5000;

// Drops every queued request without a reply and destroys the queue.
// REQUIRES: g_processLock held.
void DestroyRequestQueue();

}  // namespace kelm::server
