// The kelmsql shell's command line: what may be given and what it means.
//
// Threads: pure functions over plain values.
#pragma once

#include <cstdint>
#include <string>

#include "tools/shell_output.h"

namespace shell {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr uint16_t kDefaultPort = 12069;
constexpr int32_t kDefaultBatch = 1000;
constexpr int32_t kMaxBatch = 1000000;

struct ShellOptions {
  std::string host = kDefaultHost;
  uint16_t port = kDefaultPort;
  std::string user;      // the login name when not given
  std::string database;  // required
  bool hasCommand = false;
  std::string command;  // -c: SQL and dot commands to run instead of reading input
  std::string file;     // FILE: a script to run; empty for standard input; "-" is standard input too
  bool compress = false;
  int32_t batch = kDefaultBatch;  // rows asked for per FETCH
  OutputMode mode = OutputMode::kTable;
  bool continueOnError = false;
};

enum class ArgsResult {
  kRun,         // *options is complete
  kHelp,        // --help: print the usage on standard output, exit 0
  kVersion,     // --version
  kUsageError,  // *error says what is wrong, in one line: print it on standard error, exit 2
};

// Reads argv[1..argc) into *options. Options may be given as "-p 5000",
// "-p5000", "--port 5000" or "--port=5000"; "--" ends the options.
ArgsResult ParseShellArgs(int argc, char** argv, ShellOptions* options, std::string* error);

// The usage text, for `program` (argv[0]).
std::string ShellUsage(const std::string& program);

}  // namespace shell
