#include "tools/shell_args.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace shell {
namespace {

enum class Option {
  kHost,
  kPort,
  kUser,
  kDatabase,
  kCommand,
  kCompress,
  kTls,
  kTlsCa,
  kNoClearPassword,
  kBatch,
  kMode,
  kContinue,
  kHelp,
  kVersion,
  kPassword,
  // The sqlite3 shell's forms.
  kSetMode,  // the mode named by the flag's word
  kHeader,
  kNoHeader,
  kBail,
  kNoninteractive,
  kEcho,
  kStartCommand,
  kSeparator,
  kNewline,
  kNullValue,
};

struct OptionSpec {
  Option option;
  char shortName;  // 0: long form only
  const char* longName;
  bool takesValue;
};

constexpr OptionSpec kOptions[] = {
    {Option::kHost, 'h', "host", true},
    {Option::kPort, 'p', "port", true},
    {Option::kUser, 'u', "user", true},
    {Option::kDatabase, 'd', "database", true},
    {Option::kCommand, 'c', "command", true},
    {Option::kCompress, 0, "compress", false},
    {Option::kTls, 0, "tls", true},
    {Option::kTlsCa, 0, "tls-ca", true},
    {Option::kNoClearPassword, 0, "no-clear-password", false},
    {Option::kBatch, 0, "batch", true},
    {Option::kMode, 0, "mode", true},
    {Option::kContinue, 0, "continue", false},
    {Option::kHelp, 0, "help", false},
    {Option::kVersion, 0, "version", false},
    // Recognised only to explain why it is refused.
    {Option::kPassword, 'W', "password", false},
};

// The sqlite3 shell's flags: recognised when the whole word matches.
struct WordSpec {
  const char* word;
  Option option;
  bool takesValue;
};

constexpr WordSpec kWords[] = {
    {"-csv", Option::kSetMode, false},
    {"-json", Option::kSetMode, false},
    {"-list", Option::kSetMode, false},
    {"-line", Option::kSetMode, false},
    {"-column", Option::kSetMode, false},
    {"-markdown", Option::kSetMode, false},
    {"-html", Option::kSetMode, false},
    {"-box", Option::kSetMode, false},
    {"-table", Option::kSetMode, false},
    {"-quote", Option::kSetMode, false},
    {"-tabs", Option::kSetMode, false},
    {"-header", Option::kHeader, false},
    {"-noheader", Option::kNoHeader, false},
    {"-bail", Option::kBail, false},
    {"-batch", Option::kNoninteractive, false},
    {"-echo", Option::kEcho, false},
    {"-cmd", Option::kStartCommand, true},
    {"-separator", Option::kSeparator, true},
    {"-newline", Option::kNewline, true},
    {"-nullvalue", Option::kNullValue, true},
    {"-help", Option::kHelp, false},
    {"-version", Option::kVersion, false},
};

// True when the argument after the options is FILE rather than SQL: "-",
// a file that exists, or one word that no dot command begins (a missing
// script is then reported as missing, not as an SQL error).
bool IsScript(std::string_view arg) {
  struct stat info {};
  if (arg == "-" || stat(std::string(arg).c_str(), &info) == 0) return true;
  if (arg.find_first_of(" \t\r\n;") != std::string_view::npos) return false;
  return !(arg.size() > 1 && arg[0] == '.' && std::isalpha(static_cast<unsigned char>(arg[1])));
}

// A whole decimal number in [low, high].
bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t* value) {
  int64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

std::string LoginName() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name) return entry->pw_name;
  return std::string();
}

// Applies one option and its value; false with *error set when the value is
// not acceptable.
bool Apply(Option option, std::string_view value, ShellOptions* options, std::string* error) {
  int64_t number = 0;
  switch (option) {
    case Option::kHost:
      if (value.empty()) {
        *error = "the host name is empty";
        return false;
      }
      options->host = value;
      return true;
    case Option::kPort:
      if (!ParseNumber(value, 1, 65535, &number)) {
        *error = "the port must be a number from 1 to 65535, not '" + std::string(value) + "'";
        return false;
      }
      options->port = static_cast<uint16_t>(number);
      return true;
    case Option::kUser:
      options->user = value;
      return true;
    case Option::kDatabase:
      options->database = value;
      return true;
    case Option::kCommand:
      if (options->hasCommand) {
        *error = "-c may be given once, and not beside SQL";
        return false;
      }
      options->hasCommand = true;
      options->command = value;
      return true;
    case Option::kCompress:
      options->compress = true;
      return true;
    case Option::kTls:
      if (value == "off") {
        options->tls = kelm::TlsMode::kOff;
      } else if (value == "require") {
        options->tls = kelm::TlsMode::kRequire;
      } else if (value == "verify-full") {
        options->tls = kelm::TlsMode::kVerifyFull;
      } else {
        *error = "--tls takes off, require or verify-full, not '" + std::string(value) + "'";
        return false;
      }
      return true;
    case Option::kTlsCa:
      options->tlsCa = value;
      return true;
    case Option::kNoClearPassword:
      options->allowClearPassword = false;
      return true;
    case Option::kBatch:
      if (!ParseNumber(value, 1, kMaxBatch, &number)) {
        *error = "the batch size must be a number from 1 to " + std::to_string(kMaxBatch) + ", not '" +
                 std::string(value) + "'";
        return false;
      }
      options->batch = static_cast<int32_t>(number);
      return true;
    case Option::kMode:
    case Option::kSetMode:
      if (!SetOutputMode(value, false, "", &options->format)) {
        *error = "unknown output mode '" + std::string(value) + "' (" + kModeList + ")";
        return false;
      }
      return true;
    case Option::kHeader:
    case Option::kNoHeader:
      options->format.headers = option == Option::kHeader;
      return true;
    case Option::kBail:
      options->continueOnError = false;
      return true;
    case Option::kNoninteractive:
      options->noninteractive = true;
      return true;
    case Option::kEcho:
      options->echo = true;
      return true;
    case Option::kStartCommand:
      options->startCommands.emplace_back(value);
      return true;
    case Option::kSeparator:
      options->format.columnSeparator = value;
      return true;
    case Option::kNewline:
      options->format.rowSeparator = value;
      return true;
    case Option::kNullValue:
      options->format.nullValue = value;
      return true;
    case Option::kContinue:
      options->continueOnError = true;
      return true;
    case Option::kPassword:
      *error =
          "the password is never taken from the command line: set KELM_PASSWORD or type it "
          "when asked";
      return false;
    case Option::kHelp:
    case Option::kVersion:
      return true;
  }
  return true;
}

}  // namespace

ArgsResult ParseShellArgs(int argc, char** argv, ShellOptions* options, std::string* error) {
  bool optionsEnded = false;
  bool hasFile = false;
  bool hasSql = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      if (hasFile || hasSql) {
        *error = "only one FILE or SQL may be given";
        return ArgsResult::kUsageError;
      }
      if (IsScript(arg)) {
        hasFile = true;
        options->file = arg;
        continue;
      }
      if (options->hasCommand) {
        *error = "give either -c SQL or SQL, not both";
        return ArgsResult::kUsageError;
      }
      hasSql = true;
      options->hasCommand = true;
      options->command = arg;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const WordSpec* word = nullptr;
    for (const WordSpec& candidate : kWords) {
      if (arg == candidate.word) word = &candidate;
    }
    if (word) {
      std::string_view value = arg.substr(1);
      if (word->takesValue) {
        if (i + 1 >= argc) {
          *error = "option '" + std::string(arg) + "' needs a value";
          return ArgsResult::kUsageError;
        }
        value = argv[++i];
      }
      if (word->option == Option::kHelp) return ArgsResult::kHelp;
      if (word->option == Option::kVersion) return ArgsResult::kVersion;
      if (!Apply(word->option, value, options, error)) return ArgsResult::kUsageError;
      continue;
    }
    const OptionSpec* matched = nullptr;
    std::string_view value;
    bool hasValue = false;
    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      if (const size_t equals = name.find('='); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
        hasValue = true;
      }
      for (const OptionSpec& candidate : kOptions) {
        if (name == candidate.longName) matched = &candidate;
      }
    } else {
      for (const OptionSpec& candidate : kOptions) {
        if (candidate.shortName != 0 && arg[1] == candidate.shortName) matched = &candidate;
      }
      if (matched && arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
    }
    if (!matched) {
      *error = "unknown option '" + std::string(arg) + "'";
      return ArgsResult::kUsageError;
    }
    if (matched->takesValue && !hasValue) {
      if (i + 1 >= argc) {
        *error = "option '" + std::string(arg) + "' needs a value";
        return ArgsResult::kUsageError;
      }
      value = argv[++i];
    } else if (!matched->takesValue && hasValue && matched->option != Option::kPassword) {
      *error = "option '" + std::string(arg) + "' takes no value";
      return ArgsResult::kUsageError;
    }
    if (matched->option == Option::kHelp) return ArgsResult::kHelp;
    if (matched->option == Option::kVersion) return ArgsResult::kVersion;
    if (!Apply(matched->option, value, options, error)) return ArgsResult::kUsageError;
  }
  if (options->hasCommand && hasFile) {
    *error = "give either -c SQL or a FILE, not both";
    return ArgsResult::kUsageError;
  }
  if (options->database.empty()) {
    *error = "no database given (-d DATABASE)";
    return ArgsResult::kUsageError;
  }
  if (const kelm::Status read = kelm::ParseServerAddresses(options->host, options->port, &options->servers);
      !read.ok()) {
    *error = read.message;
    return ArgsResult::kUsageError;
  }
  if (options->user.empty()) options->user = LoginName();
  return ArgsResult::kRun;
}

std::string ShellUsage(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]... -d DATABASE [FILE | SQL]\n"
         "Runs SQL on a Kelm Server: interactively when standard input is a terminal,\n"
         "otherwise the statements of FILE, of SQL (or -c) or of standard input.\n"
         "\n"
         "  -h, --host HOST[,HOST]   server host name or IPv4 address (default 127.0.0.1);\n"
         "                           several servers of the same databases (HOST or\n"
         "                           HOST:PORT each) are tried in order\n"
         "  -p, --port PORT          server port where HOST names none (default 12069)\n"
         "  -u, --user USER          user name (default: your login name)\n"
         "  -d, --database DATABASE  database file name, as the server grants it\n"
         "  -c, --command SQL        run SQL (statements and dot commands) and exit\n"
         "      --compress           gzip requests (replies are gzipped by the server)\n"
         "      --tls MODE           off (the default), require (encrypt, accept any\n"
         "                           certificate) or verify-full (the certificate must\n"
         "                           chain to a trusted CA and name HOST)\n"
         "      --tls-ca FILE        the CA certificates to trust (PEM; default: the system's)\n"
         "      --no-clear-password  log in by SCRAM or not at all: never send the password\n"
         "                           itself, even inside TLS\n"
         "      --batch N            rows fetched per request, 1 to 1000000 (default 1000)\n"
         "      --mode MODE          table, box, csv, tsv, json, line, list, tabs, column,\n"
         "                           markdown, html, insert or quote (default table)\n"
         "      --continue           in a script, go on after a failed statement\n"
         "\n"
         "The sqlite3 shell's forms:\n"
         "  -csv -json -list -line -column -markdown -html -box -table -quote -tabs\n"
         "                           set the output mode\n"
         "  -header, -noheader       column names on (the default) or off\n"
         "  -cmd SQL                 run SQL (or a dot command) before the input; repeatable\n"
         "  -bail                    stop at the first failure (the default in scripts)\n"
         "  -batch                   read standard input as a script, even from a terminal\n"
         "  -echo                    write each command before it runs\n"
         "  -separator SEP, -newline SEP, -nullvalue TEXT\n"
         "                           as .separator and .nullvalue\n"
         "      --help               show this text and exit\n"
         "      --version            show the version and exit\n"
         "\n"
         "The password is read from the environment variable KELM_PASSWORD or asked for\n"
         "on the terminal. It never crosses the network when the server offers SCRAM;\n"
         "otherwise it is sent as it is, in the clear without TLS. Exit status: 0 when every statement "
         "succeeded, 1 when one\n"
         "failed or the server could not be reached, 2 for a bad command line.\n";
}

}  // namespace shell
