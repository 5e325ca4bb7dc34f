#include "engine/worker.h"

#include <malloc.h>

#include <chrono>

#include "engine/registry.h"
#include "platform/clock.h"
#include "server/state.h"

namespace kelm::server {

void WorkerThread() {
  const std::chrono::seconds orphanTimeout(g_orphanTimeout);
  uint32_t lastSweep = GetTickCount();
  uint32_t lastTrim = lastSweep;
  while (g_shutdownFlag.load() == 0) {
    if (GetTickCount() - lastSweep >= kAbandonedSweepMs) {
      lastSweep = GetTickCount();
      CloseAbandonedDatabases(orphanTimeout);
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

}  // namespace kelm::server
