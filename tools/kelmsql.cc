// kelmsql: the shell of Kelm Server. Connects to a server, opens a database
// with a user name and password, and runs SQL and dot commands: typed at the
// terminal with line editing and history, or read from a file, a pipe or -c.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "client/kelm_database.h"
#include "tools/shell_args.h"
#include "tools/shell_cancel.h"
#include "tools/shell_input.h"
#include "tools/shell_password.h"
#include "tools/shell_session.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::string ProgramName(const char* argv0) {
  const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
  return slash ? slash + 1 : (argv0 && *argv0 ? argv0 : "kelmsql");
}

// The client's words for a failed connect, without the "connect to
// HOST:PORT failed: " that the shell's own message already says.
std::string ConnectFailure(const kelm::Status& status, const std::string& peer) {
  const std::string repeated = "connect to " + peer + " failed: ";
  if (status.message.compare(0, repeated.size(), repeated) == 0) {
    return status.message.substr(repeated.size());
  }
  return status.message;
}

std::string PeerText(const kelm::ServerAddress& server) {
  return server.host + ":" + std::to_string(server.port);
}

// The password from KELM_PASSWORD (set, even when empty), else asked for on
// the terminal.
bool GetPassword(std::string* password, std::string* error) {
  if (const char* fromEnvironment = std::getenv("KELM_PASSWORD")) {
    password->assign(fromEnvironment);
    return true;
  }
  return shell::ReadPassword("Password: ", password, error);
}

int RunShell(const shell::ShellOptions& options, std::FILE* script) {
  const bool interactive =
      !options.hasCommand && options.file.empty() && !options.noninteractive && isatty(STDIN_FILENO);

  std::string password;
  std::string error;
  if (!GetPassword(&password, &error)) {
    std::fprintf(stderr, "Error: cannot read the password: %s\n", error.c_str());
    return kExitFailed;
  }

  // The password stays in memory for as long as the session may have to
  // connect again, as psql keeps it.
  struct Wiped {
    std::string* secret;
    ~Wiped() { shell::WipeSecret(secret); }
  } wiped{&password};
  auto connect = [&](kelm::Database* database) {
    kelm::DatabaseOptions databaseOptions{.servers = options.servers,
                                          .user = options.user,
                                          .password = password,
                                          .database = options.database,
                                          .rowsPerFetch = options.batch};
    // A statement may run for as long as it needs; Ctrl-C stops it.
    databaseOptions.client.ioTimeoutMs = 0;
    databaseOptions.client.compressRequests = options.compress;
    databaseOptions.tls = options.tls;
    databaseOptions.tlsCaFile = options.tlsCa;
    databaseOptions.allowClearPassword = options.allowClearPassword;
    return kelm::Database::Open(std::move(databaseOptions), database);
  };
  kelm::Database database;
  const kelm::Status status = connect(&database);
  if (!status.ok()) {
    const std::string peer = options.servers.size() == 1 ? PeerText(options.servers[0]) : std::string();
    if (status.code > 0) {
      std::fprintf(stderr, "Error %d: %s\n", status.code, status.message.c_str());
    } else if (status.code == kelm::kErrorNotSupported && !options.allowClearPassword) {
      std::fprintf(stderr,
                   "Error: the server offers no SCRAM login, and --no-clear-password forbids sending the "
                   "password\n");
    } else if (peer.empty() && status.message.rfind("no server could be reached: ", 0) == 0) {
      std::fprintf(stderr, "Error: cannot connect to %s: %s\n", options.host.c_str(),
                   status.message.substr(std::strlen("no server could be reached: ")).c_str());
    } else if (!peer.empty() &&
               (status.code == kelm::kErrorConnect || status.message.rfind("connect to " + peer, 0) == 0)) {
      std::fprintf(stderr, "Error: cannot connect to %s: %s\n", peer.c_str(),
                   ConnectFailure(status, peer).c_str());
    } else {
      std::fprintf(stderr, "Error: cannot open database \"%s\": %s\n", options.database.c_str(),
                   status.message.c_str());
    }
    return kExitFailed;
  }

  shell::Shell session(&database, options);
  // Ctrl-C's cancel, at the terminal.
  std::optional<shell::CancelOnInterrupt> watcher;
  session.SetReconnect([&]() {
    kelm::Database fresh;
    kelm::Status opened = connect(&fresh);
    if (opened.ok()) database = std::move(fresh);
    return opened;
  });
  // Ctrl-C cancels through a connection to the server the database is open on.
  session.SetOnReconnected([&]() {
    kelm::Canceller canceller;
    if (watcher && database.MakeCanceller(&canceller).ok()) watcher->Replace(std::move(canceller));
  });
  // -cmd: before the input, as a script.
  auto startCommands = [&]() {
    shell::RunEnd started = shell::RunEnd::kFinished;
    for (const std::string& command : options.startCommands) {
      shell::TextSource source(command);
      started = session.Run(&source, {.name = "", .showLines = false, .interactive = false, .depth = 0});
      if (started != shell::RunEnd::kFinished) break;
    }
    return started;
  };
  shell::RunEnd end = shell::RunEnd::kFinished;
  if (interactive) {
    // Line editing needs to know the terminal's character set.
    std::setlocale(LC_CTYPE, "");
    const std::string tls = database.client().TlsVersion();
    const char* login = database.loginMethod() == kelm::LoginMethod::kScram ? "password proved by SCRAM"
                        : tls.empty()                                       ? "password sent in the clear"
                                                                            : "password sent inside TLS";
    std::printf(
        "kelmsql %s: connected to %s, database \"%s\" as %s, %s, %s.\n"
        "Enter \".help\" for usage hints.\n",
        KELM_VERSION, PeerText(database.server()).c_str(), options.database.c_str(), options.user.c_str(),
        tls.empty() ? "not encrypted"
                    : (tls + (options.tls == kelm::TlsMode::kVerifyFull ? ", certificate verified"
                                                                        : ", certificate not verified"))
                          .c_str(),
        login);
    std::fflush(stdout);
    shell::CatchInterrupts();
    // Ctrl-C cancels a running statement on the server where the server
    // offers cancel; otherwise it stops what the shell reads, as before.
    kelm::Canceller canceller;
    if (database.MakeCanceller(&canceller).ok()) {
      watcher.emplace(std::move(canceller));
      session.SetCancelOnInterrupt(&*watcher);
    }
    end = startCommands();
    if (end != shell::RunEnd::kQuit && end != shell::RunEnd::kLost) {
      shell::TerminalSource source(shell::HistoryPath(), [&](std::string_view word, bool atLineStart) {
        return session.Completions(word, atLineStart);
      });
      end = session.Run(&source, {.name = "", .showLines = false, .interactive = true, .depth = 0});
    }
    session.SetCancelOnInterrupt(nullptr);
  } else if ((end = startCommands()) != shell::RunEnd::kFinished) {
    // A failed -cmd stops the run as a failed statement of a script does.
  } else if (options.hasCommand) {
    shell::TextSource source(options.command);
    end = session.Run(&source, {.name = "", .showLines = false, .interactive = false, .depth = 0});
  } else {
    shell::StreamSource source(script ? script : stdin);
    end = session.Run(
        &source, {.name = script ? options.file : "", .showLines = true, .interactive = false, .depth = 0});
  }

  // Leaving never commits what the user did not commit: the server's CLOSE
  // would. On a terminal the shell says so, as psql does.
  session.RollBackOpenTransaction(isatty(STDERR_FILENO) != 0);
  // What the session did is already reported; a failure to say goodbye
  // changes nothing of it.
  if (database.client().connected()) (void)database.Close();
  if (end == shell::RunEnd::kLost) return kExitFailed;
  if (interactive) return kExitOk;
  return session.failed() ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  shell::ShellOptions options;
  std::string error;
  switch (shell::ParseShellArgs(argc, argv, &options, &error)) {
    case shell::ArgsResult::kHelp:
      std::fputs(shell::ShellUsage(program).c_str(), stdout);
      return kExitOk;
    case shell::ArgsResult::kVersion:
      std::printf("kelmsql %s\n", KELM_VERSION);
      return kExitOk;
    case shell::ArgsResult::kUsageError:
      // One line that names what is wrong; the usage is a --help away.
      std::fprintf(stderr, "%s: %s; try '%s --help'\n", program.c_str(), error.c_str(), program.c_str());
      return kExitUsage;
    case shell::ArgsResult::kRun:
      break;
  }

  // The script is opened before anything is asked for or connected to, so
  // that a wrong name fails at once.
  std::FILE* script = nullptr;
  if (!options.file.empty() && options.file != "-") {
    script = std::fopen(options.file.c_str(), "re");
    if (script == nullptr) {
      std::fprintf(stderr, "Error: cannot open \"%s\": %s\n", options.file.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }
  const int code = RunShell(options, script);
  if (script) std::fclose(script);
  return code;
}
