#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/mutex.h"

namespace kelm {

namespace {

constexpr mode_t kLogFileMode = 0640;

// Guards the destination below and serialises the writes, so that lines of
// different threads never interleave.
Mutex g_logLock;
int g_logFd KELM_GUARDED_BY(g_logLock) = STDERR_FILENO;  // standard error or the log file
bool g_journal KELM_GUARDED_BY(g_logLock) = false;       // standard error is the journal: "<N>" prefixes

// True when JOURNAL_STREAM ("device:inode") names the file standard error is.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  return fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// True when standard error is the terminal that standard output is: where
// the status panel draws.
bool StderrIsPanelTerminal() {
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  struct stat out {};
  struct stat err {};
  return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kNotice:
      return "notice";
    case LogLevel::kInfo:
      break;
  }
  return "info";
}

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Writes all of `line`, retrying on EINTR; gives up on any other failure.
void WriteLine(std::string_view line) KELM_REQUIRES(g_logLock) {
  while (!line.empty()) {
    ssize_t written = write(g_logFd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void LogStart(const std::string& filePath) {
  std::string failure;
  {
    MutexLock hold(g_logLock);
    if (g_logFd != STDERR_FILENO) close(g_logFd);
    g_logFd = STDERR_FILENO;
    g_journal = StderrIsJournal();
    if (!g_journal && StderrIsPanelTerminal()) {
      int fd;
      do {
        fd = open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kLogFileMode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        g_logFd = fd;
      } else {
        failure = "Cannot open the log file " + filePath + ": " + std::strerror(errno) +
                  "; logging to standard error";
      }
    }
  }
  if (!failure.empty()) LogWrite(LogLevel::kWarning, failure);
}

bool LogToStandardError() {
  MutexLock hold(g_logLock);
  return g_logFd == STDERR_FILENO;
}

bool LogToJournal() {
  MutexLock hold(g_logLock);
  return g_journal;
}

void LogWrite(LogLevel level, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 32);
  MutexLock hold(g_logLock);
  if (g_journal) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(level));
    line += '>';
  } else {
    time_t now = time(nullptr);
    tm local{};
    char stamp[32];
    if (localtime_r(&now, &local) != nullptr &&
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) > 0) {
      line += stamp;
    }
    line += LevelWord(level);
    line += ": ";
  }
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      AppendHex(line, byte);
    } else {
      line += c;
    }
  }
  line += '\n';
  WriteLine(line);
}

std::string LogQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text.substr(0, kLogQuotedLimit)) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      quoted += c;
    } else {
      AppendHex(quoted, byte);
    }
  }
  quoted += '"';
  if (text.size() > kLogQuotedLimit) quoted += "...";
  return quoted;
}

}  // namespace kelm
