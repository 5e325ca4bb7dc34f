#include "tools/shell_cancel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "tools/shell_input.h"

namespace shell {

CancelOnInterrupt::CancelOnInterrupt(kelm::Canceller canceller) : canceller_(std::move(canceller)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  // The handler never blocks: a full pipe already holds a wake-up.
  fcntl(wake_[1], F_SETFL, O_NONBLOCK);
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // The thread starts with SIGINT blocked, as its mask is inherited.
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  thread_ = std::thread([this] { Watch(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  SetInterruptWakeFd(wake_[1]);
}

CancelOnInterrupt::~CancelOnInterrupt() {
  SetInterruptWakeFd(-1);
  if (thread_.joinable()) {
    stop_.store(true);
    const char byte = 's';
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void CancelOnInterrupt::Watch() {
  char bytes[64];
  for (;;) {
    const ssize_t got = read(wake_[0], bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || stop_.load()) return;
    if (!busy_.load()) continue;
    // A cancel that fails (the connection lost) leaves the statement to
    // run to its end, as without this watcher; the shell still stops
    // after it.
    (void)canceller_.Cancel();
  }
}

}  // namespace shell
