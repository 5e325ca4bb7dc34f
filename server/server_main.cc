#include "server/server_main.h"

#include <signal.h>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "server/config.h"
#include "server/event_loop.h"
#include "server/state.h"
#include "server/status_window.h"
#include "services/memory.h"
#include "services/memory_account.h"

namespace {
constexpr uint32_t kShutdownSettleMs = 100;
constexpr uint32_t kWorkerPollMs = 10;

void ONSTARTUPCLOSE(int) { g_closeDuringStartUp.store(1); }

// Until the window's loop installs its own handlers, a close signal is noted
// rather than ending the process at once: the window closes as soon as it is
// shown and the server shuts down in order. Without SA_RESTART, so that the
// signal also dismisses a message box that waits for Enter.
void CATCHSTARTUPCLOSE() {
  struct sigaction action {};
  action.sa_handler = ONSTARTUPCLOSE;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int32_t SERVERMAIN() {
  CATCHSTARTUPCLOSE();
  if (READCONFIGURATION() != 1) return 0;
  memory_account::SetLimit(g_memoryLimitSetting > 0 ? static_cast<size_t>(g_memoryLimitSetting) << 20
                                                    : memory_account::DefaultLimit());
  CREATESTATUSWINDOW();
  WINDOW_RUNMODAL(g_statusWindow);
  SHUTDOWNSERVER();
  return 0;
}

void SHUTDOWNSERVER() {
  g_shutdownFlag.store(1);
  SLEEPMS(kShutdownSettleMs);
  WINDOW_KILLTIMER(g_statusWindow, kSweepTimerId);

  {
    std::lock_guard<std::recursive_mutex> hold(g_processLock);
    while (ListEntry* entry = LIST_GETFIRST(g_connectionList)) {
      auto* connection = LIST_RECORD<ConnectionRecord>(entry);
      LIST_DELETE(g_connectionList, entry);
      // Shutting the socket down wakes its session thread at once; the thread
      // finds its record gone and leaves it alone.
      SOCKET_CLOSE(connection->connectionNumber);
      MEMFREE(connection);
    }
  }

  while (g_workerRunning.load() != 0) SLEEPMS(kWorkerPollMs);
  if (g_workerThread.joinable()) g_workerThread.join();

  SOCKET_CLOSEALL();

  // Session threads are detached; none may touch the process-wide state once
  // the program has begun to end.
  uint32_t start = GETTICKCOUNT();
  while (g_liveSessions.load() > 0 && GETTICKCOUNT() - start < kSessionDrainMs) {
    SLEEPMS(kWorkerPollMs);
  }
}
