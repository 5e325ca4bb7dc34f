#include "tests/server_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/process_probe.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr char kProgramName[] = "kelmserver";
constexpr char kStdoutName[] = "stdout.txt";
constexpr char kStderrName[] = "stderr.txt";

std::string ErrnoText() { return std::strerror(errno); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the program byte for byte. The copy's descriptor is close-on-exec,
// so no child started meanwhile holds it open for writing (which would make
// running the copy fail with ETXTBSY).
bool CopyProgram(const std::string& from, const std::string& to, std::string* error) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "open " + from + ": " + ErrnoText();
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    *error = "create " + to + ": " + ErrnoText();
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "read " + from + ": " + ErrnoText();
      ok = false;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        *error = "write " + to + ": " + ErrnoText();
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0 && ok) {
    *error = "close " + to + ": " + ErrnoText();
    ok = false;
  }
  return ok;
}

}  // namespace

std::string IniText(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

TestServer::~TestServer() {
  if (pid_ > 0) StopAndWait();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool TestServer::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

std::string TestServer::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

std::string TestServer::Stdout() const { return ReadFile(Path(kStdoutName)); }

std::string TestServer::Stderr() const { return ReadFile(Path(kStderrName)); }

std::string TestServer::StderrBesidesLog() const {
  static const std::regex kLogLine(
      R"((<[3-6]>|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (error|warning|notice|info): ).*)");
  std::string rest;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, kLogLine)) rest += line + "\n";
  }
  return rest;
}

bool TestServer::Start(const ServerOptions& options) {
  error_.clear();
  ports_.clear();
  if (pid_ > 0) return Fail("the server is already running");
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelmserver-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp " + pattern + ": " + ErrnoText());
    dir_ = pattern;
  }
  if (access(Path(kProgramName).c_str(), X_OK) != 0) {
    std::string why;
    const std::string built =
        options.program.empty() ? std::string(KELM_BUILD_DIR) + "/" + kProgramName : options.program;
    if (!CopyProgram(built, Path(kProgramName), &why)) {
      unlink(Path(kProgramName).c_str());
      return Fail(why);
    }
  }

  const std::string iniPath = Path("kelmserver.ini");
  if (options.writeIni) {
    std::ofstream ini(iniPath, std::ios::binary | std::ios::trunc);
    if (options.defaultListen) ini << "IPADDRESS=127.0.0.1\r\n";
    ini << options.ini;
    if (!ini.flush()) return Fail("cannot write " + iniPath);
  } else {
    std::error_code ignored;
    std::filesystem::remove(iniPath, ignored);
  }

  // Everything the child needs is prepared here: after fork it may only make
  // plain system calls.
  const std::string program = Path(kProgramName);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(Path(kStdoutName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(Path(kStderrName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) {
    const std::string why = ErrnoText();
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
    return Fail("cannot open the server's standard files: " + why);
  }
  std::vector<char*> argv;
  for (const std::string& word : options.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> added = options.environment;
  if (options.stderrIsJournal) {
    struct stat info {};
    fstat(err, &info);
    added.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
  }
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view name(*variable, std::strcspn(*variable, "="));
    bool replaced = false;
    for (const std::string& setting : added) {
      replaced = replaced || setting.compare(0, setting.find('='), name) == 0;
    }
    if (!replaced) envp.push_back(*variable);
  }
  for (const std::string& setting : added) envp.push_back(const_cast<char*>(setting.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit files{static_cast<rlim_t>(options.fileLimit), static_cast<rlim_t>(options.fileLimit)};
    if (options.fileLimit > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    rlimit soft{};
    if (options.softFileLimit > 0) {
      if (getrlimit(RLIMIT_NOFILE, &soft) != 0) _exit(127);
      soft.rlim_cur = static_cast<rlim_t>(options.softFileLimit);
      if (setrlimit(RLIMIT_NOFILE, &soft) != 0) _exit(127);
    }
    if (chdir(dir_.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int forkError = errno;
  close(in);
  close(out);
  close(err);
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(forkError));
  pid_ = child;
  exitStatus_ = -1;
  if (options.listeners <= 0) return true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.startTimeoutMs);
  for (;;) {
    if (!Running()) {
      return Fail("kelmserver ended with status " + std::to_string(exitStatus_) +
                  " before listening; its standard error:\n" + Stderr());
    }
    ports_ = ListeningPortsOf(pid_);
    if (static_cast<int>(ports_.size()) >= options.listeners) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      const size_t seen = ports_.size();
      ports_.clear();
      return Fail("kelmserver listened on " + std::to_string(seen) + " of " +
                  std::to_string(options.listeners) + " sockets within " +
                  std::to_string(options.startTimeoutMs) + " ms; its standard error:\n" + Stderr());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool TestServer::Reap(bool wait) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  exitStatus_ = done == pid_ ? ExitStatusOf(status) : -1;
  pid_ = -1;
  return true;
}

bool TestServer::Running() { return !Reap(false); }

bool TestServer::WaitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

int TestServer::StopAndWait(int sig, int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, sig);
  if (WaitForExit(timeoutMs)) return exitStatus_;
  kill(pid_, SIGKILL);
  Reap(true);
  exitStatus_ = -1;
  return -1;
}

bool TestServer::Kill9() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGKILL);
  Reap(true);
  return exitStatus_ == 128 + SIGKILL;
}

kelm::Client ConnectTo(const TestServer& server, kelm::ClientOptions options) {
  kelm::Client client(options);
  const kelm::Status s = client.Connect("127.0.0.1", server.port());
  if (!s.ok()) ADD_FAILURE() << "cannot connect to the test server: " << s.ToString();
  return client;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}
