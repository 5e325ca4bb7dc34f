// The worker thread: the server's periodic work, apart from any request.
// Every kAbandonedSweepMs it rolls back and closes the databases their
// clients abandoned (engine/registry.h); every kMemoryTrimMs it gives the
// free memory of the C library's arenas back to the system. It runs until
// the shutdown flag is raised; its last act lowers g_workerRunning.
#pragma once

#include <cstdint>

namespace kelm::server {

void WorkerThread();

constexpr uint32_t kWorkerCycleMs = 50;  // how often it looks at the time and the shutdown flag
constexpr uint32_t kAbandonedSweepMs = 250;
constexpr uint32_t kMemoryTrimMs = 5000;

}  // namespace kelm::server
