#include "engine/engine.h"

#include <malloc.h>

#include "platform/clock.h"

namespace kelm::server {

namespace {
// How often the worker looks at the time and its stop token.
constexpr uint32_t kWorkerCycleMs = 50;
}  // namespace

Engine::Engine(EngineSettings settings, Grants grants)
    : settings_(std::move(settings)),
      grants_(std::move(grants)),
      textPool_(settings_.textThreads != 0 ? settings_.textThreads : TextPool::MachineThreads()) {}

Engine::~Engine() {
  StopWorker();
  registry_.CloseAll();
}

bool Engine::StartWorker() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::jthread([this](std::stop_token stop) { RunWorker(stop); });
    return true;
  } catch (...) {
    return false;
  }
}

void Engine::StopWorker() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

void Engine::RunWorker(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastSweep = Clock::now();
  Clock::time_point lastTrim = lastSweep;
  while (!stop.stop_requested()) {
    if (Clock::now() - lastSweep >= settings_.sweepInterval) {
      lastSweep = Clock::now();
      registry_.CloseAbandoned(settings_.orphanTimeout);
      queries_.LetGoLongReads(lastSweep - settings_.streamHoldRollback, lastSweep - settings_.streamHoldWal);
    }
    if (Clock::now() - lastTrim >= settings_.trimInterval) {
      lastTrim = Clock::now();
      // Each session thread allocates from one of the C library's arenas,
      // which keep the free memory of threads that have ended: after a burst
      // of connections the server would hold that memory for good. Trimming
      // gives the free pages of every arena back to the system.
      malloc_trim(0);
    }
    SleepMs(kWorkerCycleMs);
  }
}

}  // namespace kelm::server
