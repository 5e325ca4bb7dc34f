#include "server/config.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/program_path.h"
#include "server/number.h"
#include "services/text.h"

namespace kelm::server {

namespace {

// The program's path is read into a buffer of this size, one byte kept for the NUL.
constexpr size_t kProgramPathBuffer = 400;

constexpr char kEndOfFile = 26;  // Ctrl-Z

// `text` as a field of a grant keeps: up to its first NUL byte, cut to `limit`
// bytes.
std::string FieldText(std::string_view text, size_t limit) {
  text = text.substr(0, text.find('\0'));
  return std::string(text.substr(0, limit));
}

// The first IPv4 address of `name` in network byte order, or 0 when it cannot
// be resolved. A name with a NUL byte in it names no host.
uint32_t LookupAddress(const std::string& name) {
  if (name.find('\0') != std::string::npos) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

// The first IPv4 address under which this machine's own host name is known, or 0.
uint32_t OwnAddress() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  return LookupAddress(host);
}

// The whole content of the file at `path`; empty when it cannot be opened
// (which the log says, since the server then starts with no listener and no
// grant). A read error ends the content where it struck.
std::string ReadFileBytes(const std::string& path) {
  std::string content;
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LogWrite(LogLevel::kWarning, "Cannot read the configuration file " + path + ": " + std::strerror(errno) +
                                     "; it reads as empty");
    return content;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

uint32_t ListenAddress(std::string_view value) {
  bool own = value.empty() || text::EqualNoCase(value, "LOCALHOST");
  return own ? OwnAddress() : LookupAddress(std::string(value));
}

// A password field that reads whole as a verifier is kept whole (it is
// longer than any password field); any other is a password, cut as ever.
Grant GrantOf(std::string_view databaseName, std::string_view value) {
  const std::string_view password = text::Field(value, 2);
  std::optional<scram::Verifier> verifier = scram::ParseVerifier(password);
  return Grant{FieldText(databaseName, kMaxDatabaseName), FieldText(text::Field(value, 1), kMaxUserName),
               verifier ? std::string(password) : FieldText(password, kMaxPassword), std::move(verifier)};
}

// The value of a setting that is a count (of milliseconds, seconds, MiB):
// `fallback` for the empty value, DEFAULT, or a negative number, which no
// count can be.
int32_t NonNegativeSetting(std::string_view value, int32_t fallback) {
  if (value.empty() || text::EqualNoCase(value, "DEFAULT")) return fallback;
  int32_t number = NumberValue(value);
  return number < 0 ? fallback : number;
}

// SYNCHRONOUS: OFF, NORMAL or FULL (or SQLite's numbers for them, 0 to 2).
// Any other value leaves the setting as it was, with a warning.
void ReadSynchronous(std::string_view value, int32_t* synchronous) {
  static constexpr std::string_view kNames[] = {"OFF", "NORMAL", "FULL"};
  for (int32_t level = 0; level < 3; ++level) {
    if (text::EqualNoCase(value, kNames[level]) || value == std::to_string(level)) {
      *synchronous = level;
      return;
    }
  }
  LogWrite(LogLevel::kWarning, "SYNCHRONOUS=" + std::string(value) + " is not OFF, NORMAL or FULL: ignored");
}

// JOURNALMODE: DELETE or WAL; empty or DEFAULT: each file keeps its own. Any
// other value leaves the setting as it was, with a warning.
void ReadJournalMode(std::string_view value, JournalMode* journalMode) {
  if (value.empty() || text::EqualNoCase(value, "DEFAULT")) {
    *journalMode = JournalMode::kKeep;
  } else if (text::EqualNoCase(value, "DELETE")) {
    *journalMode = JournalMode::kDelete;
  } else if (text::EqualNoCase(value, "WAL")) {
    *journalMode = JournalMode::kWal;
  } else {
    LogWrite(LogLevel::kWarning, "JOURNALMODE=" + std::string(value) + " is not DELETE or WAL: ignored");
  }
}

// Acts on one line that holds an "=". `databaseName` is the current database
// name, which DATABASENAME lines change.
void ReadLine(std::string_view line, std::string& databaseName, Configuration& configuration) {
  size_t equals = line.find('=');
  std::string_view key = text::TrimSpaces(line.substr(0, equals));
  std::string_view value = text::TrimSpaces(line.substr(equals + 1));
  if (text::EqualNoCase(key, "IPADDRESS")) {
    configuration.listenAddresses.push_back(ListenAddress(value));
  } else if (text::EqualNoCase(key, "PORT")) {
    configuration.port =
        (value.empty() || text::EqualNoCase(value, "DEFAULT")) ? kDefaultPort : NumberValue(value);
  } else if (text::EqualNoCase(key, "DATABASENAME")) {
    databaseName.clear();
    if (!value.empty() && value.front() == '\\') databaseName.push_back('.');
    databaseName.append(value);
  } else if (text::EqualNoCase(key, "SECURITY")) {
    configuration.grants.push_back(GrantOf(databaseName, value));
  } else if (text::EqualNoCase(key, "BUSYTIMEOUT")) {
    configuration.busyTimeout =
        (value.empty() || text::EqualNoCase(value, "DEFAULT")) ? kDefaultBusyTimeout : NumberValue(value);
  } else if (text::EqualNoCase(key, "SYNCHRONOUS")) {
    ReadSynchronous(value, &configuration.synchronous);
  } else if (text::EqualNoCase(key, "JOURNALMODE")) {
    ReadJournalMode(value, &configuration.journalMode);
  } else if (text::EqualNoCase(key, "IDLETIMEOUT")) {
    configuration.idleTimeout = NumberValue(value);
  } else if (text::EqualNoCase(key, "REQUESTPAUSE")) {
    configuration.requestPause = NonNegativeSetting(value, kDefaultRequestPause);
  } else if (text::EqualNoCase(key, "ORPHANTIMEOUT")) {
    configuration.orphanTimeout = NonNegativeSetting(value, kDefaultOrphanTimeout);
  } else if (text::EqualNoCase(key, "MAXCONNECTIONS")) {
    configuration.maxConnections = NonNegativeSetting(value, 0);
  } else if (text::EqualNoCase(key, "MAXCONNECTIONSPERADDRESS")) {
    configuration.maxConnectionsPerAddress = NonNegativeSetting(value, 0);
  } else if (text::EqualNoCase(key, "STALLTIMEOUT")) {
    configuration.stallTimeout = NonNegativeSetting(value, 0);
  } else if (text::EqualNoCase(key, "LOGINDELAY")) {
    configuration.loginDelay = NonNegativeSetting(value, LoginThrottle::kMaxDelayMs);
  } else if (text::EqualNoCase(key, "TLSCERTIFICATE")) {
    configuration.tlsCertificate = value;
  } else if (text::EqualNoCase(key, "TLSKEY")) {
    configuration.tlsKey = value;
  } else if (text::EqualNoCase(key, "TLS")) {
    configuration.tls = value;
  } else if (text::EqualNoCase(key, "MEMORYLIMIT")) {
    configuration.memoryLimit = NonNegativeSetting(value, 0);
  }
}

// True when a regular file (or a link to one) is at `path`.
bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string ProgramFileName() {
  std::string path = ProgramPath();
  if (path.size() > kProgramPathBuffer - 1) path.resize(kProgramPathBuffer - 1);
  return std::string(text::TrimSpaces(path));
}

std::string DirectoryPart(std::string_view path) {
  std::string_view trimmed = text::TrimSpaces(path);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(trimmed.substr(0, slash + 1));
}

int32_t ReadConfigurationFile(const std::string& path, Configuration* configuration) {
  if (!FileExists(path)) {
    // The full path, so that the operator knows where the file belongs.
    std::string text = "Fatal Error: \r\n\r\n";
    text.append(path).append(" initialization file is missing.");
    MessageBox("Fatal Error", text, kMbIconExclamation);
    return 0;
  }

  std::string content = ReadFileBytes(path);
  std::string_view rest(content);
  rest = rest.substr(0, rest.find(kEndOfFile));

  std::string databaseName;
  while (!rest.empty()) {
    // CR LF, a lone CR and a lone LF each end a line, so files written on
    // either platform read the same.
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = std::string_view();
    } else {
      size_t next = end + 1;
      if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
      rest.remove_prefix(next);
    }
    if (line.find('=') != std::string_view::npos) ReadLine(line, databaseName, *configuration);
  }

  return 1;
}

std::string ConfigurationPath() {
  std::string path(text::TrimSpaces(DirectoryPart(ProgramFileName())));
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(kConfigurationFileName);
  return path;
}

EngineSettings Configuration::Engine() const {
  EngineSettings settings;
  settings.busyTimeoutMs = busyTimeout;
  settings.file.synchronous = synchronous;
  settings.file.journalMode = journalMode;
  settings.orphanTimeout = std::chrono::seconds(orphanTimeout);
  return settings;
}

}  // namespace kelm::server
