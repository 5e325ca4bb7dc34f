#include "tools/shell_cancel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "tools/shell_input.h"

namespace shell {
namespace {

// How often the cancel goes out again while an interrupted statement runs on.
constexpr int kRepeatMs = 500;

}  // namespace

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
  int timeoutMs = -1;
  for (;;) {
    pollfd wake{.fd = wake_[0], .events = POLLIN, .revents = 0};
    const int ready = poll(&wake, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || stop_.load()) return;
    if (ready > 0 && read(wake_[0], bytes, sizeof bytes) <= 0) return;
    if (stop_.load()) return;
    // While the interrupted statement goes on, the cancel is sent again
    // now and then: a Ctrl-C that came just before a request reached the
    // server would otherwise miss it.
    timeoutMs = -1;
    if (!busy_.load() || !Interrupted()) continue;
    // A cancel that fails (the connection lost) leaves the statement to
    // run to its end, as without this watcher.
    {
      kelm::MutexLock lock(mutex_);
      (void)canceller_.Cancel();
    }
    timeoutMs = kRepeatMs;
  }
}

void CancelOnInterrupt::Replace(kelm::Canceller canceller) {
  // The one replaced closes its connection once the lock is released.
  kelm::MutexLock lock(mutex_);
  std::swap(canceller_, canceller);
}

}  // namespace shell
