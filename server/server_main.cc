#include "server/server_main.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/service_notify.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "protocol/dispatcher.h"
#include "server/cluster_node.h"
#include "server/config.h"
#include "server/connections.h"
#include "server/event_loop.h"
#include "server/state.h"
#include "server/status_window.h"
#include "services/memory_account.h"
#include "services/text.h"

namespace kelm::server {

namespace {
constexpr uint32_t kShutdownSettleMs = 100;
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

// Stops the server in order: stops the worker thread (whose sweep would roll
// back the transactions of the sessions about to end, which the engine's end
// commits), asks the sessions to stop, closes every client connection and
// every socket, and waits (bounded) for the session threads to end. True
// when every session ended.
bool ShutdownServer(Engine& engine, Connections& connections, std::stop_source& stop) {
  engine.StopWorker();
  stop.request_stop();
  SleepMs(kShutdownSettleMs);
  connections.CloseAll();
  sockets::CloseAll();
  // Session threads are detached; none may touch what the server holds once
  // the program has begun to end.
  return connections.WaitForSessions(kSessionDrainMs);
}

// A relative path of the configuration is taken from the program's directory.
std::string BesideProgram(const std::string& path) {
  return path.empty() || path.front() == '/' ? path : DirectoryPart(ProgramFileName()) + path;
}

// Makes the TLS context the configuration asks for (null for none), and
// sets `*required` for TLS=REQUIRED. `*ok` is false, with one log line that
// names the cause, when the setting is not one of its values or the
// certificate or key cannot be used: a server told to encrypt never serves
// in the clear instead.
std::unique_ptr<tls::Context> SetUpTls(const Configuration& configuration, bool* ok, bool* required) {
  *ok = false;
  *required = false;
  const std::string& setting = configuration.tls;
  const std::string& certificate = configuration.tlsCertificate;
  const std::string& key = configuration.tlsKey;
  const bool hasCertificate = !certificate.empty() || !key.empty();
  if (!setting.empty() && !text::EqualNoCase(setting, "OFF") && !text::EqualNoCase(setting, "ON") &&
      !text::EqualNoCase(setting, "REQUIRED")) {
    LogWrite(LogLevel::kError, "TLS=" + setting + " in the configuration: TLS takes OFF, ON or REQUIRED");
    return nullptr;
  }
  if (text::EqualNoCase(setting, "OFF") || (setting.empty() && !hasCertificate)) {
    *ok = true;
    return nullptr;
  }
  if (certificate.empty() || key.empty()) {
    LogWrite(LogLevel::kError, "TLS needs both TLSCERTIFICATE and TLSKEY in the configuration");
    return nullptr;
  }
  std::string error;
  std::unique_ptr<tls::Context> context =
      tls::Context::ForServer(BesideProgram(certificate), BesideProgram(key), &error);
  if (!context) {
    LogWrite(LogLevel::kError, "TLS: " + error);
    return nullptr;
  }
  *ok = true;
  *required = text::EqualNoCase(setting, "REQUIRED");
  LogWrite(LogLevel::kInfo, std::string("TLS is ") + (*required ? "required" : "offered") +
                                " (TLS 1.2 and 1.3) with the certificate " + BesideProgram(certificate));
  return context;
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
  const std::string configurationPath = ConfigurationPath();
  LogStart(DirectoryPart(configurationPath) + std::string(kLogFileName));
  LogWrite(LogLevel::kInfo,
           "Kelm Server " KELM_VERSION " starting with the configuration " + configurationPath);

  // 1. The configuration.
  Configuration configuration;
  if (ReadConfigurationFile(configurationPath, &configuration) != 1) {
    LogWrite(LogLevel::kError, "The configuration file " + configurationPath + " is missing");
    return kExitStartFailed;
  }
  if (!configuration.fatal.empty()) {
    LogWrite(LogLevel::kError, configuration.fatal);
    return kExitStartFailed;
  }
  bool tlsOk = false;
  bool tlsRequired = false;
  const std::unique_ptr<tls::Context> tlsContext = SetUpTls(configuration, &tlsOk, &tlsRequired);
  if (!tlsOk) return kExitStartFailed;
  memory_account::SetLimit(configuration.memoryLimit > 0
                               ? static_cast<size_t>(configuration.memoryLimit) << 20
                               : memory_account::DefaultLimit());

  // 2. The cluster node, which the engine reaches the replicated databases
  // through; it stops after the engine.
  std::unique_ptr<ClusterNode> clusterNode;
  if (configuration.cluster.enabled()) {
    const ClusterConfiguration& cluster = configuration.cluster;
    const std::string directory = BesideProgram(cluster.dataDirectory);
    std::string error;
    clusterNode = ClusterNode::Start(cluster, directory, &error);
    if (!clusterNode) {
      LogWrite(LogLevel::kError, "Cluster: " + error);
      return kExitStartFailed;
    }
    LogWrite(LogLevel::kInfo, "Cluster: node " + std::to_string(cluster.id) + " serves at " +
                                  cluster.address + " with its data in " + directory + ", network latency " +
                                  std::to_string(cluster.latencyMs) + " ms");
    // dqlite's protocol has no login and no encryption: whoever reaches the
    // node's port may read and write every replicated database and change
    // the members.
    if (cluster.address.rfind("127.", 0) != 0) {
      LogWrite(LogLevel::kWarning,
               "Cluster: dqlite's protocol has no login: let only the cluster's nodes reach " +
                   cluster.address + " (docs/cluster.md)");
    }
  }

  // 3. The engine, and what the sessions reach beside it.
  Engine engine(configuration.Engine(), Grants(configuration.grants));
  Connections connections;
  ActivityDisplay activity([&connections] { return connections.Count(); });
  LoginThrottle loginThrottle{std::chrono::milliseconds(configuration.loginDelay)};
  std::stop_source stop;
  const SessionContext sessions{engine,
                                [&activity](std::string_view text) { activity.Show(text); },
                                static_cast<uint32_t>(configuration.requestPause),
                                configuration.StallWindowMs(),
                                tlsContext.get(),
                                tlsRequired,
                                configuration.loginDelay > 0 ? &loginThrottle : nullptr,
                                stop.get_token(),
                                configuration.compression};

  // 4. The listeners.
  std::vector<ListenerRecord> listeners = StartListening(configuration);
  if (listeners.empty()) {
    ReportNothingToListenOn(configurationPath, static_cast<int32_t>(configuration.listenAddresses.size()));
    ShutdownServer(engine, connections, stop);
    return kExitStartFailed;
  }

  // 5. The worker. The server runs on without one when none can be started;
  // nothing is reported.
  engine.StartWorker();

  // 6. The panel, and the loop that accepts clients and draws it.
  Window* window = CreateStatusWindow(ServerLineText(listeners, configuration.port), StatusWindowProc,
                                      clusterNode != nullptr);
  activity.SetWindow(window);
  if (clusterNode) {
    clusterNode->Tend(
        {[window](std::string_view text) { window::SetLabelText(window, kLabelCluster, text); },
         [window](std::string_view text) { window::SetLabelText(window, kLabelReplicated, text); }},
        [&engine] { return engine.ReplicatedBytes(); });
  }
  LoopTargets targets{listeners, connections, activity, engine, sessions};
  SetLoopTargets(&targets);
  WatchListeners(window, listeners);
  NotifyServiceManager("READY=1");
  window::RunModal(window);
  LogWrite(LogLevel::kNotice, "Shutting down on " + CloseCause());
  NotifyServiceManager("STOPPING=1");
  const bool drained = ShutdownServer(engine, connections, stop);
  if (clusterNode) clusterNode->StopTending();
  SetLoopTargets(nullptr);
  LogWrite(LogLevel::kInfo, "Stopped");
  if (!drained) {
    // A session thread that has not ended after the drain would race with
    // the destruction of the engine and the connections: end without running
    // destructors.
    fflush(nullptr);
    _exit(0);
  }
  // No session is left to show its activity on the panel.
  window::Free(window);
  return 0;
}

}  // namespace kelm::server
