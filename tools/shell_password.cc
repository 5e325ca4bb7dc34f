#include "tools/shell_password.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace shell {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The signal that ended the wait for the password, 0 for none. Written by the
// handler, read by the thread that installed it once the read returns.
volatile sig_atomic_t g_caughtSignal = 0;

void CatchSignal(int signal) { g_caughtSignal = signal; }

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = write(fd, text, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    length -= static_cast<size_t>(put);
  }
}

}  // namespace

bool ReadPassword(const char* prompt, std::string* password, std::string* error) {
  // Room ahead of need, so that the text is not copied (and left behind in
  // freed memory) as it grows.
  password->clear();
  password->reserve(256);
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "no terminal to ask for the password on: set KELM_PASSWORD";
    return false;
  }
  termios saved{};
  const bool isTerminal = tcgetattr(fd, &saved) == 0;

  // The handlers interrupt the read (no SA_RESTART), so that the terminal
  // gets its echo back before the signal is let through.
  g_caughtSignal = 0;
  struct sigaction catcher {};
  catcher.sa_handler = CatchSignal;
  sigemptyset(&catcher.sa_mask);
  struct sigaction previous[kSignalCount];
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &catcher, &previous[i]);

  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  WriteAll(fd, prompt, std::strlen(prompt));

  bool gotLine = false;
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR && g_caughtSignal == 0) continue;
    if (got <= 0) break;
    if (c == '\n') {
      gotLine = true;
      break;
    }
    password->push_back(c);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();

  if (isTerminal) tcsetattr(fd, TCSAFLUSH, &saved);
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &previous[i], nullptr);
  const int caught = g_caughtSignal;
  if (caught != 0) {
    WriteAll(fd, "\n", 1);
    close(fd);
    WipeSecret(password);
    raise(caught);
    *error = "interrupted";
    return false;
  }
  close(fd);
  if (!gotLine) {
    WipeSecret(password);
    *error = "no password given";
    return false;
  }
  return true;
}

void WipeSecret(std::string* secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace shell
