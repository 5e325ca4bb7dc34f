// Runs the real kelmserver for end-to-end tests and the benchmarks.
//
// Each TestServer gets a temporary directory of its own holding a copy of the
// built program and the kelmserver.ini that the test gives (the program reads
// its configuration beside its own file). Without a PORT line the server
// listens on a port the system picks; Start finds it by polling /proc, so
// tests run in parallel without clashing. The server's working directory is
// the temporary directory, so relative database names land there; its
// standard output and error go to files there.
//
//   TestServer server;
//   ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=t.db", "SECURITY=u|p"})}))
//       << server.error();
//   kelm::Client client = ConnectTo(server);
//
// Threads: a TestServer is used by one thread at a time, and must be started
// from a thread that outlives the server: the system kills the server when
// the thread that started it ends, so that no server outlives a crashed test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_client.h"

struct ServerOptions {
  // Text of kelmserver.ini, written as given (see IniText for CR LF lines).
  std::string ini;
  // Put the line IPADDRESS=127.0.0.1 (with CR LF) before `ini`.
  bool defaultListen = true;
  // False: write no kelmserver.ini at all.
  bool writeIni = true;
  // How many listening sockets Start waits for; 0 waits for none (Start then
  // only starts the process).
  int listeners = 1;
  // How long Start waits for the listening sockets.
  int startTimeoutMs = 10000;
  // The program to copy and run; empty: the kelmserver of this build.
  std::string program{};
  // A command that runs the program (valgrind, say), which must keep the
  // server's process id; empty: the program runs by itself.
  std::vector<std::string> wrapper{};
  // The server's limit of open descriptors (soft and hard); 0 keeps the
  // test's own.
  int fileLimit = 0;
  // The server's soft limit of open descriptors alone, its hard limit left
  // as the test's; 0 keeps the test's own.
  int softFileLimit = 0;
  // Variables ("NAME=VALUE") set in the server's environment, beside the
  // test's own.
  std::vector<std::string> environment{};
  // Set JOURNAL_STREAM to name the server's standard error file, as systemd
  // does when standard error is the journal.
  bool stderrIsJournal = false;
};

// The lines joined into one text, each ended by CR LF.
std::string IniText(std::initializer_list<std::string_view> lines);

class TestServer {
 public:
  TestServer() = default;
  // Stops a running server (SIGTERM, then SIGKILL after a while) and removes
  // the temporary directory.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server. The first Start makes the temporary directory; a later
  // Start (after the server stopped) reuses it, with its files, and rewrites
  // kelmserver.ini. Returns false with error() saying why when the program
  // cannot be started, exits early, or does not listen in time; a process
  // that is still running then stays so until StopAndWait or the destructor.
  bool Start(const ServerOptions& options = {});

  const std::string& error() const { return error_; }

  // The first listening port found, 0 before a successful Start.
  uint16_t port() const { return ports_.empty() ? 0 : ports_.front(); }
  // Every listening port found, in the order the server opened them.
  const std::vector<uint16_t>& ports() const { return ports_; }
  // The server's process id, or -1 when it is not running.
  pid_t pid() const { return pid_; }
  // The temporary directory (empty before the first Start).
  const std::string& dir() const { return dir_; }
  // A path inside the temporary directory.
  std::string Path(std::string_view name) const;

  // What the server wrote to its standard output and error since its start.
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error without the lines of the server's log (in either of its
  // forms): what else the server, or a sanitizer, had to say.
  std::string StderrBesidesLog() const;

  // True while the process has not ended (reaps it when it has).
  bool Running();

  // Sends `sig` and waits up to `timeoutMs` for the process to end. Returns
  // its exit code, 128 plus the signal number when a signal ended it, or -1
  // when it did not end in time (it is then killed with SIGKILL and reaped).
  // When the process already ended, returns how it ended.
  int StopAndWait(int sig = SIGTERM, int timeoutMs = 15000);

  // Kills the process with SIGKILL and reaps it. True when SIGKILL ended it.
  bool Kill9();

  // How the last run ended, as StopAndWait reports it; -1 while running or
  // before any run.
  int exitStatus() const { return exitStatus_; }

 private:
  bool Fail(std::string message);
  bool Reap(bool wait);
  bool WaitForExit(int timeoutMs);

  std::string dir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::vector<uint16_t> ports_;
  std::string error_;
};

// A client connected to the server's first port on 127.0.0.1. A failure to
// connect is reported as a test failure; the client is then not connected.
kelm::Client ConnectTo(const TestServer& server, kelm::ClientOptions options = {});

// How many times `part` occurs in `text` (overlapping occurrences count).
size_t CountOf(const std::string& text, const std::string& part);
