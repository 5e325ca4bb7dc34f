#include "bench/rate_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/loopback.h"

namespace {

// The most one forwarding step moves, and so the bucket's depth: a burst
// of one step passes at once, the rate holds over anything longer.
constexpr size_t kStep = 16 * 1024;

// The relay's socket buffers (the kernel doubles what is asked): with one
// step in hand, the relay holds about 300 KB of a direction at most, some
// 25 ms at 100 Mbit/s.
constexpr int kSocketBuffer = 64 * 1024;

// How often a blocked step looks whether the relay is stopping.
constexpr int kPollMs = 100;

void SetBuffers(int fd) {
  const int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

RateRelay::~RateRelay() {
  stopping_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  for (std::thread& forwarder : forwarders_) forwarder.join();
  for (int fd : sockets_) close(fd);
  if (listener_ >= 0) close(listener_);
}

bool RateRelay::Start(std::string* error) {
  listener_ = ListenOnLoopback(64, &port_);
  if (listener_ < 0) {
    *error = std::string("relay: cannot listen: ") + std::strerror(errno);
    return false;
  }
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void RateRelay::Accept() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, kPollMs) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ConnectToLoopback(target_);
    if (server < 0) {
      close(client);
      continue;
    }
    // Fixed buffers (which also end the kernel's growing of them) on both
    // sides of the relay.
    SetBuffers(client);
    SetBuffers(server);
    sockets_.push_back(client);
    sockets_.push_back(server);
    forwarders_.emplace_back([this, client, server] { Forward(client, server); });
    forwarders_.emplace_back([this, client, server] { Forward(server, client); });
  }
}

// Moves bytes from `from` to `to` at the relay's rate until either side
// ends; then ends the other side's writing too.
void RateRelay::Forward(int from, int to) {
  using Clock = std::chrono::steady_clock;
  char buffer[kStep];
  // The bucket: the time at which the bytes let through so far are paid
  // for. It never lags now by more than one step's worth, so that a pause
  // saves up no burst beyond one step.
  Clock::time_point paidUntil = Clock::now();
  const auto stepTime = std::chrono::duration<double>(kStep / bytesPerSecond_);
  while (!stopping_) {
    pollfd wait{from, POLLIN, 0};
    const int ready = poll(&wait, 1, kPollMs);
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t got = ready > 0 ? recv(from, buffer, sizeof buffer, 0) : -1;
    if (got <= 0) break;
    const Clock::time_point now = Clock::now();
    paidUntil = std::max(paidUntil, now - std::chrono::duration_cast<Clock::duration>(stepTime));
    paidUntil += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(got) / bytesPerSecond_));
    if (paidUntil > now) std::this_thread::sleep_until(paidUntil);
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        shutdown(from, SHUT_RD);
        return;
      }
      sent += put;
    }
  }
  shutdown(to, SHUT_WR);
}
