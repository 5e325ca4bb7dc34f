// The kelmsql shell's command line: what may be given and what it means.
//
// Threads: functions over plain values (the parser looks whether FILE exists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/kelm_client.h"
#include "client/kelm_database.h"
#include "tools/shell_output.h"

namespace shell {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr uint16_t kDefaultPort = 12069;
constexpr int32_t kDefaultBatch = 1000;
constexpr int32_t kMaxBatch = 1000000;

struct ShellOptions {
  // -h: one server, or a comma list of servers that serve the same
  // databases, each HOST or HOST:PORT (-p where it has none).
  std::string host = kDefaultHost;
  uint16_t port = kDefaultPort;
  std::vector<kelm::ServerAddress> servers;  // -h and -p read, in order
  std::string user;                          // the login name when not given
  std::string database;                      // required
  bool hasCommand = false;
  std::string command;  // -c or SQL: statements and dot commands to run instead of reading input
  std::string file;     // FILE: a script to run; empty for standard input; "-" is standard input too
  std::vector<std::string> startCommands;  // -cmd: run before the input, in order
  bool compress = false;
  kelm::TlsMode tls = kelm::TlsMode::kOff;  // --tls off|require|verify-full
  std::string tlsCa;                        // --tls-ca: the CA certificates to trust (PEM)
  bool allowClearPassword = true;           // false: --no-clear-password
  int32_t batch = kDefaultBatch;            // rows asked for per FETCH
  OutputFormat format;
  bool continueOnError = false;
  bool echo = false;
  // -batch: read standard input as a script even when it is a terminal.
  bool noninteractive = false;
};

enum class ArgsResult {
  kRun,         // *options is complete
  kHelp,        // --help: print the usage on standard output, exit 0
  kVersion,     // --version
  kUsageError,  // *error says what is wrong, in one line: print it on standard error, exit 2
};

// Reads argv[1..argc) into *options. Options may be given as "-p 5000",
// "-p5000", "--port 5000" or "--port=5000"; "--" ends the options. The
// sqlite3 shell's forms are read too when the whole word is one of them:
// -csv, -json, -list, -line, -column, -markdown, -html, -box, -table,
// -quote, -tabs, -header, -noheader, -bail, -batch, -echo, -cmd SQL,
// -separator SEP, -newline SEP, -nullvalue TEXT, -help and -version.
// The argument after the options is FILE when it is "-", names a file
// that exists, or is one word that does not begin a dot command; otherwise
// SQL to run (as -c): `kelmsql -d db 'SELECT 1'`.
ArgsResult ParseShellArgs(int argc, char** argv, ShellOptions* options, std::string* error);

// The usage text, for `program` (argv[0]).
std::string ShellUsage(const std::string& program);

}  // namespace shell
