#include "server/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/file_access.h"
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

// What the SECURITY lines grant: the database that the last DATABASENAME or
// CLUSTERDATABASE line named.
struct GrantTarget {
  std::string databaseName;
  bool replicated = false;
};

// A password field that reads whole as a verifier is kept whole (it is
// longer than any password field); any other is a password, cut as ever.
Grant GrantOf(const GrantTarget& target, std::string_view value) {
  const std::string_view password = text::Field(value, 2);
  std::optional<scram::Verifier> verifier = scram::ParseVerifier(password);
  Grant grant{FieldText(target.databaseName, kMaxDatabaseName),
              FieldText(text::Field(value, 1), kMaxUserName),
              verifier ? std::string(password) : FieldText(password, kMaxPassword), std::move(verifier)};
  grant.replicated = target.replicated;
  return grant;
}

// Where a line of the configuration is, for the warnings that name it.
struct LineSource {
  const std::string& path;
  int number;
};

// One warning about the line at `at`, which the operator can find by it.
void Warn(const LineSource& at, std::string_view text) {
  LogWrite(LogLevel::kWarning, at.path + ":" + std::to_string(at.number) + ": " + std::string(text));
}

// Notes the first value that keeps the server from starting.
void Fatal(const LineSource& at, std::string_view text, Configuration& configuration) {
  if (configuration.fatal.empty()) {
    configuration.fatal = at.path + ":" + std::to_string(at.number) + ": " + std::string(text);
  }
}

// The number of a setting, as NumberValue reads it. A value that is not a
// number as a whole (nothing that reads as one, or text after it) is read
// all the same, and the operator is told what it reads as.
int32_t NumberSetting(std::string_view key, std::string_view value, const LineSource& at) {
  size_t end = 0;
  const int32_t number = NumberValue(value, &end);
  if (end == 0 || value.find_first_not_of(" \t", end) != std::string_view::npos) {
    Warn(at, std::string(key) + " value " + LogQuoted(value) + " is not a number; it reads as " +
                 std::to_string(number));
  }
  return number;
}

// The value of a setting that is a count (of milliseconds, seconds, MiB):
// `fallback` for the empty value, DEFAULT, or a negative number, which no
// count can be.
int32_t NonNegativeSetting(std::string_view key, std::string_view value, int32_t fallback,
                           const LineSource& at) {
  if (value.empty() || text::EqualNoCase(value, "DEFAULT")) return fallback;
  int32_t number = NumberSetting(key, value, at);
  return number < 0 ? fallback : number;
}

// True for a byte that no file name is meant to hold: a control character.
bool IsControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Tells the operator, once per DATABASENAME line, what will keep its grants
// from working as meant: a control byte in the name (a tab pasted after it
// is kept, and a client's name must then hold it too), a directory that is
// missing, or a directory or file the server may not write (engine/
// file_access.h), which USE then opens for reading only.
void CheckDatabaseName(const std::string& name, const LineSource& at) {
  if (std::any_of(name.begin(), name.end(), IsControlByte)) {
    Warn(at, "DATABASENAME " + LogQuoted(name) +
                 " holds a tab or another control character; a client's database name must hold it too");
  }
  if (name.empty() || name == ":memory:") return;
  const std::string directory = DatabaseDirectory(name);
  struct stat status {};
  const bool found = stat(directory.c_str(), &status) == 0;
  if (!found || !S_ISDIR(status.st_mode)) {
    const std::string why = found ? std::strerror(ENOTDIR) : std::strerror(errno);
    Warn(at, "the directory " + LogQuoted(directory) + " of DATABASENAME " + LogQuoted(name) +
                 " cannot be used (" + why + "); a USE of it fails");
    return;
  }
  std::string why = WhyReadOnly(directory);
  if (!why.empty()) {
    Warn(at, "the directory " + LogQuoted(directory) + " of DATABASENAME " + LogQuoted(name) +
                 " is not writable (" + why +
                 "); USE opens the file for reading only, and cannot make it while it is missing");
    return;
  }
  std::string opened = name;
  std::replace(opened.begin(), opened.end(), '\\', '/');
  if (stat(opened.c_str(), &status) == 0 && !(why = WhyReadOnly(opened)).empty()) {
    Warn(at,
         "DATABASENAME " + LogQuoted(name) + " is not writable (" + why + "); it is served for reading only");
  }
}

// Whether the key of a line marks it as a comment: it begins with ";" or
// "#". Such lines are ignored, like every line of an unknown key, but
// without a warning.
bool IsComment(std::string_view key) { return !key.empty() && (key.front() == ';' || key.front() == '#'); }

// SYNCHRONOUS: OFF, NORMAL or FULL (or SQLite's numbers for them, 0 to 2).
// Any other value leaves the setting as it was, with a warning.
void ReadSynchronous(std::string_view value, const LineSource& at, int32_t* synchronous) {
  static constexpr std::string_view kNames[] = {"OFF", "NORMAL", "FULL"};
  for (int32_t level = 0; level < 3; ++level) {
    if (text::EqualNoCase(value, kNames[level]) || value == std::to_string(level)) {
      *synchronous = level;
      return;
    }
  }
  Warn(at, "SYNCHRONOUS value " + LogQuoted(value) + " is not OFF, NORMAL or FULL; it is ignored");
}

// JOURNALMODE: DELETE or WAL; empty or DEFAULT: each file keeps its own. Any
// other value leaves the setting as it was, with a warning.
void ReadJournalMode(std::string_view value, const LineSource& at, JournalMode* journalMode) {
  if (value.empty() || text::EqualNoCase(value, "DEFAULT")) {
    *journalMode = JournalMode::kKeep;
  } else if (text::EqualNoCase(value, "DELETE")) {
    *journalMode = JournalMode::kDelete;
  } else if (text::EqualNoCase(value, "WAL")) {
    *journalMode = JournalMode::kWal;
  } else {
    Warn(at, "JOURNALMODE value " + LogQuoted(value) + " is not DELETE or WAL; it is ignored");
  }
}

// `value` as a whole number of decimal digits no greater than `most`.
std::optional<uint64_t> Digits(std::string_view value, uint64_t most) {
  if (value.empty() || value.size() > 20) return std::nullopt;
  uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (most - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Whether `value` is a dotted IPv4 address, ":" and a port from 1 to 65535:
// the form in which dqlite's nodes, and the server's client of them, find
// one another.
bool IsNodeAddress(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  in_addr address{};
  const std::string host(value.substr(0, colon));
  const std::optional<uint64_t> port = Digits(value.substr(colon + 1), 65535);
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && port && *port > 0;
}

// The cluster's keys. Their values are checked whole: a node started on a
// misread number or address would join another cluster, or none.
// True when `key` was one of them.
bool ReadClusterLine(std::string_view key, std::string_view value, GrantTarget& target, const LineSource& at,
                     Configuration& configuration) {
  ClusterConfiguration& cluster = configuration.cluster;
  const bool byDefault = value.empty() || text::EqualNoCase(value, "DEFAULT");
  if (text::EqualNoCase(key, "CLUSTERID")) {
    const std::optional<uint64_t> id = Digits(value, INT64_MAX);
    if (!id || *id == 0) {
      Fatal(at, "CLUSTERID " + LogQuoted(value) + " is not a number from 1 up", configuration);
      return true;
    }
    cluster.id = *id;
  } else if (text::EqualNoCase(key, "CLUSTERADDRESS")) {
    if (!IsNodeAddress(value)) {
      Fatal(at, "CLUSTERADDRESS " + LogQuoted(value) + " is not an IPv4 address:port", configuration);
      return true;
    }
    cluster.address = value;
  } else if (text::EqualNoCase(key, "CLUSTERPEERS")) {
    cluster.peers.clear();
    for (size_t start = 0; start <= value.size();) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view peer = text::TrimSpaces(value.substr(start, comma - start));
      if (!IsNodeAddress(peer)) {
        Fatal(at, "CLUSTERPEERS " + LogQuoted(peer) + " is not an IPv4 address:port", configuration);
        return true;
      }
      if (std::find(cluster.peers.begin(), cluster.peers.end(), peer) == cluster.peers.end()) {
        cluster.peers.emplace_back(peer);
      }
      start = comma + 1;
    }
  } else if (text::EqualNoCase(key, "CLUSTERDATA")) {
    if (value.empty() || value.find('\0') != std::string_view::npos) {
      Fatal(at, "CLUSTERDATA names no directory", configuration);
      return true;
    }
    cluster.dataDirectory = value;
  } else if (text::EqualNoCase(key, "CLUSTERDATABASE")) {
    // The name becomes a file name in dqlite's own store on every node.
    if (value.empty() || value.find('/') != std::string_view::npos ||
        std::any_of(value.begin(), value.end(), IsControlByte)) {
      Fatal(at, "CLUSTERDATABASE " + LogQuoted(value) + " is not a name without \"/\" or control characters",
            configuration);
      return true;
    }
    target = GrantTarget{std::string(value), true};
  } else if (text::EqualNoCase(key, "CLUSTERMEMORYLIMIT")) {
    // At most 16 TiB, which keeps the bytes within 64 bits.
    const std::optional<uint64_t> mib = byDefault ? kDefaultClusterMemoryLimitMiB : Digits(value, 1ull << 24);
    if (!mib) {
      Fatal(at, "CLUSTERMEMORYLIMIT " + LogQuoted(value) + " is not a number of MiB", configuration);
      return true;
    }
    cluster.memoryLimitMiB = *mib;
  } else if (text::EqualNoCase(key, "CLUSTERLATENCY")) {
    const std::optional<uint64_t> ms =
        byDefault ? kDefaultClusterLatencyMs : Digits(value, kMaxClusterLatencyMs);
    if (!ms || *ms == 0) {
      Fatal(at,
            "CLUSTERLATENCY " + LogQuoted(value) + " is not a number of ms from 1 to " +
                std::to_string(kMaxClusterLatencyMs),
            configuration);
      return true;
    }
    cluster.latencyMs = static_cast<uint32_t>(*ms);
  } else {
    return false;
  }
  return true;
}

// What the cluster's keys ask for as a whole: a node needs its address and
// its directory, a node other than the first needs peers to join, and
// neither a cluster key nor a replicated grant means anything without a node.
void CheckCluster(const std::string& path, int firstClusterLine, Configuration& configuration) {
  const ClusterConfiguration& cluster = configuration.cluster;
  const LineSource at{path, firstClusterLine};
  if (firstClusterLine == 0 || !configuration.fatal.empty()) return;
  if (!cluster.enabled()) {
    Fatal(at, "a cluster key without CLUSTERID: this server runs no node", configuration);
  } else if (cluster.address.empty() || cluster.dataDirectory.empty()) {
    Fatal(at, "CLUSTERID needs CLUSTERADDRESS and CLUSTERDATA", configuration);
  } else if (cluster.id != 1 && cluster.peers.empty()) {
    Fatal(at, "CLUSTERID " + std::to_string(cluster.id) + " needs CLUSTERPEERS, the nodes it joins",
          configuration);
  } else if (std::find(cluster.peers.begin(), cluster.peers.end(), cluster.address) != cluster.peers.end()) {
    Fatal(at, "CLUSTERPEERS holds this node's own CLUSTERADDRESS " + cluster.address, configuration);
  }
}

// COMPRESSION: AUTO, ON or OFF; empty or DEFAULT: AUTO. Any other value
// leaves the setting as it was, with a warning.
void ReadCompression(std::string_view value, const LineSource& at, ReplyCompressionMode* mode) {
  if (value.empty() || text::EqualNoCase(value, "DEFAULT") || text::EqualNoCase(value, "AUTO")) {
    *mode = ReplyCompressionMode::kAuto;
  } else if (text::EqualNoCase(value, "ON")) {
    *mode = ReplyCompressionMode::kAlways;
  } else if (text::EqualNoCase(value, "OFF")) {
    *mode = ReplyCompressionMode::kNever;
  } else {
    Warn(at, "COMPRESSION value " + LogQuoted(value) + " is not AUTO, ON or OFF; it is ignored");
  }
}

// Acts on one line that holds an "=". `target` is what SECURITY lines grant,
// which DATABASENAME and CLUSTERDATABASE lines change.
// `*firstClusterLine` becomes the number of the first line of a cluster key.
void ReadLine(std::string_view line, GrantTarget& target, const LineSource& at, int* firstClusterLine,
              Configuration& configuration) {
  size_t equals = line.find('=');
  std::string_view key = text::TrimSpaces(line.substr(0, equals));
  std::string_view value = text::TrimSpaces(line.substr(equals + 1));
  if (ReadClusterLine(key, value, target, at, configuration)) {
    if (*firstClusterLine == 0) *firstClusterLine = at.number;
  } else if (text::EqualNoCase(key, "IPADDRESS")) {
    configuration.listenAddresses.push_back(ListenAddress(value));
  } else if (text::EqualNoCase(key, "PORT")) {
    configuration.port = (value.empty() || text::EqualNoCase(value, "DEFAULT"))
                             ? kDefaultPort
                             : NumberSetting("PORT", value, at);
  } else if (text::EqualNoCase(key, "DATABASENAME")) {
    target = GrantTarget{};
    if (!value.empty() && value.front() == '\\') target.databaseName.push_back('.');
    target.databaseName.append(value);
    CheckDatabaseName(target.databaseName, at);
  } else if (text::EqualNoCase(key, "SECURITY")) {
    configuration.grants.push_back(GrantOf(target, value));
  } else if (text::EqualNoCase(key, "BUSYTIMEOUT")) {
    configuration.busyTimeout = (value.empty() || text::EqualNoCase(value, "DEFAULT"))
                                    ? kDefaultBusyTimeout
                                    : NumberSetting("BUSYTIMEOUT", value, at);
  } else if (text::EqualNoCase(key, "SYNCHRONOUS")) {
    ReadSynchronous(value, at, &configuration.synchronous);
  } else if (text::EqualNoCase(key, "JOURNALMODE")) {
    ReadJournalMode(value, at, &configuration.journalMode);
  } else if (text::EqualNoCase(key, "IDLETIMEOUT")) {
    configuration.idleTimeout = value.empty() ? 0 : NumberSetting("IDLETIMEOUT", value, at);
  } else if (text::EqualNoCase(key, "REQUESTPAUSE")) {
    configuration.requestPause = NonNegativeSetting("REQUESTPAUSE", value, kDefaultRequestPause, at);
  } else if (text::EqualNoCase(key, "ORPHANTIMEOUT")) {
    configuration.orphanTimeout = NonNegativeSetting("ORPHANTIMEOUT", value, kDefaultOrphanTimeout, at);
  } else if (text::EqualNoCase(key, "STREAMHOLD")) {
    configuration.streamHold = NonNegativeSetting("STREAMHOLD", value, kDefaultStreamHold, at);
  } else if (text::EqualNoCase(key, "MAXCONNECTIONS")) {
    configuration.maxConnections = NonNegativeSetting("MAXCONNECTIONS", value, 0, at);
  } else if (text::EqualNoCase(key, "MAXCONNECTIONSPERADDRESS")) {
    configuration.maxConnectionsPerAddress = NonNegativeSetting("MAXCONNECTIONSPERADDRESS", value, 0, at);
  } else if (text::EqualNoCase(key, "STALLTIMEOUT")) {
    configuration.stallTimeout = NonNegativeSetting("STALLTIMEOUT", value, 0, at);
  } else if (text::EqualNoCase(key, "LOGINDELAY")) {
    configuration.loginDelay = NonNegativeSetting("LOGINDELAY", value, LoginThrottle::kMaxDelayMs, at);
  } else if (text::EqualNoCase(key, "TLSCERTIFICATE")) {
    configuration.tlsCertificate = value;
  } else if (text::EqualNoCase(key, "TLSKEY")) {
    configuration.tlsKey = value;
  } else if (text::EqualNoCase(key, "TLS")) {
    configuration.tls = value;
  } else if (text::EqualNoCase(key, "COMPRESSION")) {
    ReadCompression(value, at, &configuration.compression);
  } else if (text::EqualNoCase(key, "MEMORYLIMIT")) {
    configuration.memoryLimit = NonNegativeSetting("MEMORYLIMIT", value, 0, at);
  } else if (!IsComment(key)) {
    // Only the key: the value of a misspelt SECURITY line is a password.
    Warn(at, "unknown key " + LogQuoted(key) + "; the line is ignored");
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

  GrantTarget target;
  int lineNumber = 0;
  int firstClusterLine = 0;
  while (!rest.empty()) {
    ++lineNumber;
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
    if (line.find('=') != std::string_view::npos)
      ReadLine(line, target, {path, lineNumber}, &firstClusterLine, *configuration);
  }
  CheckCluster(path, firstClusterLine, *configuration);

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
  settings.streamHoldRollback = std::chrono::milliseconds(streamHold);
  if (cluster.enabled()) {
    settings.cluster.nodes.push_back(cluster.address);
    settings.cluster.nodes.insert(settings.cluster.nodes.end(), cluster.peers.begin(), cluster.peers.end());
    settings.cluster.memoryLimitBytes = cluster.memoryLimitMiB << 20;
  }
  return settings;
}

}  // namespace kelm::server
