#include "server/server_main.h"

#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/service_notify.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "server/config.h"
#include "server/event_loop.h"
#include "server/state.h"
#include "server/status_window.h"
#include "services/memory.h"
#include "services/memory_account.h"
#include "services/text.h"

namespace kelm::server {

namespace {
constexpr uint32_t kShutdownSettleMs = 100;
constexpr uint32_t kWorkerPollMs = 10;
constexpr std::string_view kLogFileName = "kelmserver.log";

void OnStartUpClose(int signal) { g_closeDuringStartUp.store(signal); }

// Until the window's loop installs its own handlers, a close signal is noted
// rather than ending the process at once: the window closes as soon as it is
// shown and the server shuts down in order. Without SA_RESTART, so that the
// signal also dismisses a message box that waits for Enter.
void CatchStartUpClose() {
  struct sigaction action {};
  action.sa_handler = OnStartUpClose;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Why the window closed, for the log.
std::string CloseCause() {
  int signal = WindowCloseSignal();
  if (signal == 0) signal = g_closeDuringStartUp.load();
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a close request";
  }
}

// Start-up left nothing listening: says so in one line that names the
// configuration file. The line goes to the log; when the log is a file (the
// operator watches the terminal), a message box shows it there too.
void ReportNothingToListenOn(const std::string& configuration, int32_t configured) {
  const std::string text =
      configured == 0 ? "Nothing to listen on: " + configuration + " has no IPADDRESS line"
                      : "Nothing to listen on: no address in " + configuration + " could be listened on";
  LogWrite(LogLevel::kError, text);
  if (!LogToStandardError()) MessageBox("Fatal Error", text, kMbIconExclamation);
}

// A relative path of the configuration is taken from the program's directory.
std::string BesideProgram(const std::string& path) {
  return path.empty() || path.front() == '/' ? path : DirectoryPart(ProgramFileName()) + path;
}

// Makes the TLS context the configuration asks for. False, with one log
// line that names the cause, when the setting is not one of its values or
// the certificate or key cannot be used: a server told to encrypt never
// serves in the clear instead.
bool SetUpTls() {
  const std::string& setting = g_tlsSetting;
  const bool hasCertificate = !g_tlsCertificate.empty() || !g_tlsKey.empty();
  if (!setting.empty() && !text::EqualNoCase(setting, "OFF") && !text::EqualNoCase(setting, "ON") &&
      !text::EqualNoCase(setting, "REQUIRED")) {
    LogWrite(LogLevel::kError, "TLS=" + setting + " in the configuration: TLS takes OFF, ON or REQUIRED");
    return false;
  }
  if (text::EqualNoCase(setting, "OFF") || (setting.empty() && !hasCertificate)) return true;
  if (g_tlsCertificate.empty() || g_tlsKey.empty()) {
    LogWrite(LogLevel::kError, "TLS needs both TLSCERTIFICATE and TLSKEY in the configuration");
    return false;
  }
  std::string error;
  g_tlsContext = tls::Context::ForServer(BesideProgram(g_tlsCertificate), BesideProgram(g_tlsKey), &error);
  if (!g_tlsContext) {
    LogWrite(LogLevel::kError, "TLS: " + error);
    return false;
  }
  g_tlsRequired = text::EqualNoCase(setting, "REQUIRED");
  LogWrite(LogLevel::kInfo, std::string("TLS is ") + (g_tlsRequired ? "required" : "offered") +
                                " (TLS 1.2 and 1.3) with the certificate " + BesideProgram(g_tlsCertificate));
  return true;
}

}  // namespace

bool AnswerCommandLine(int argc, const char* const* argv, std::FILE* out) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string_view asked = argv[1];
  if (asked == "--version") {
    std::fprintf(out, "kelmserver (Kelm Server) %s, SQLite %s\n", KELM_VERSION, sqlite3_libversion());
    return true;
  }
  if (asked != "--help") return false;
  std::fprintf(out,
               "Usage: kelmserver [--help | --version]\n"
               "\n"
               "Serves SQLite database files to clients over TCP. The server takes no\n"
               "options: it is configured by the file\n"
               "  %s\n"
               "beside its program, which names the addresses to listen on, the port and\n"
               "which user and password may open which database file.\n"
               "\n"
               "At a terminal it draws a status panel and appends its log to kelmserver.log\n"
               "beside the configuration; otherwise (a service) it logs to standard error.\n"
               "Ctrl-C, SIGTERM or SIGHUP shut it down in order.\n"
               "\n"
               "  --help     print this text and exit\n"
               "  --version  print the version and exit\n",
               ConfigurationPath().c_str());
  return true;
}

int32_t ServerMain() {
  CatchStartUpClose();
  const std::string configuration = ConfigurationPath();
  LogStart(DirectoryPart(configuration) + std::string(kLogFileName));
  LogWrite(LogLevel::kInfo, "Kelm Server " KELM_VERSION " starting with the configuration " + configuration);
  if (ReadConfiguration() != 1) {
    LogWrite(LogLevel::kError, "The configuration file " + configuration + " is missing");
    return kExitStartFailed;
  }
  if (!SetUpTls()) return kExitStartFailed;
  const int32_t configured = list::GetCount(g_listenerList);
  memory_account::SetLimit(g_memoryLimitSetting > 0 ? static_cast<size_t>(g_memoryLimitSetting) << 20
                                                    : memory_account::DefaultLimit());
  CreateStatusWindow();
  if (list::GetCount(g_listenerList) == 0) {
    ReportNothingToListenOn(configuration, configured);
    ShutdownServer();
    return kExitStartFailed;
  }
  NotifyServiceManager("READY=1");
  window::RunModal(g_statusWindow);
  LogWrite(LogLevel::kNotice, "Shutting down on " + CloseCause());
  NotifyServiceManager("STOPPING=1");
  ShutdownServer();
  LogWrite(LogLevel::kInfo, "Stopped");
  return 0;
}

void ShutdownServer() {
  g_shutdownFlag.store(1);
  SleepMs(kShutdownSettleMs);
  window::KillTimer(g_statusWindow, kSweepTimerId);

  {
    MutexLock hold(g_connectionListLock);
    while (ListEntry* entry = list::GetFirst(g_connectionList)) {
      auto* connection = list::Record<ConnectionRecord>(entry);
      list::Delete(g_connectionList, entry);
      // Shutting the socket down wakes its session thread at once; the thread
      // finds its record gone and leaves it alone.
      sockets::Close(connection->connectionNumber);
      MemFree(connection);
    }
  }

  while (g_workerRunning.load() != 0) SleepMs(kWorkerPollMs);
  if (g_workerThread.joinable()) g_workerThread.join();

  sockets::CloseAll();

  // Session threads are detached; none may touch the process-wide state once
  // the program has begun to end.
  uint32_t start = GetTickCount();
  while (g_liveSessions.load() > 0 && GetTickCount() - start < kSessionDrainMs) {
    SleepMs(kWorkerPollMs);
  }
}

}  // namespace kelm::server
