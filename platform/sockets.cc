#include "platform/sockets.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace kelm {

namespace {

// Guards the counter numbers are handed out from; taken only to register, so
// that two sockets registered at once get different numbers.
Mutex g_registryLock;

// One number's state, under a lock of its own: the receives and sends of
// different connections, each of which takes its socket's for a moment at
// either end, never wait for each other, nor share a cache line. Taken after
// g_registryLock, if both.
struct alignas(kCacheLineBytes) Slot {
  Mutex stateLock;
  int fd KELM_GUARDED_BY(stateLock) = -1;              // open descriptor, or -1
  int users KELM_GUARDED_BY(stateLock) = 0;            // live SocketUse objects
  bool registered KELM_GUARDED_BY(stateLock) = false;  // number handed out and not yet closed
  Mutex sendLock;  // keeps whole messages from interleaving on this socket
  // Guards `layer`, and every call into it: a TLS session must not be read
  // and written by two threads at once. Taken after stateLock, if both.
  Mutex layerLock;
  std::unique_ptr<SocketLayer> layer KELM_GUARDED_BY(layerLock);
  // The receive time-out a bounded Receive last gave the descriptor (ms,
  // 0: none; -1: it never did), and the one it had before (-1: not read).
  int boundedTimeoutMs KELM_GUARDED_BY(layerLock) = -1;
  int ownTimeoutMs KELM_GUARDED_BY(layerLock) = -1;
};

Slot g_slots[kMaxSocketNumber + 1];  // index 0 is never used
int32_t g_lastNumber KELM_GUARDED_BY(g_registryLock) = 0;

void CloseIfUnused(Slot& slot) KELM_REQUIRES(slot.stateLock) {
  if (!slot.registered && slot.users == 0 && slot.fd >= 0) {
    {
      // The layer may still write to the descriptor as it goes (TLS's
      // close_notify).
      MutexLock layer(slot.layerLock);
      slot.layer.reset();
    }
    close(slot.fd);
    slot.fd = -1;
  }
}

bool ValidNumber(int32_t number) { return number >= 1 && number <= kMaxSocketNumber; }

using Clock = std::chrono::steady_clock;

// While the peer takes nothing, how often a blocked send looks again at what
// it has taken: the kernel wakes a writer only once much of the send buffer
// is free, long after a slow reader has begun to take its bytes.
constexpr int kProgressCheckMs = 100;

// The rule a send keeps: within every window the peer takes another
// kProgressBytes of what is sent to it, or all that is left.
class SendProgress {
 public:
  // A send of `total` bytes on `fd`, whose windows last the socket's send
  // time-out; without one the peer may take as long as it likes. The first
  // window begins when the send first has to wait: most replies go out at
  // once and never look at the time-out.
  SendProgress(int fd, size_t total) : fd_(fd), total_(static_cast<int64_t>(total)) {}

  // Waits until the socket can take more bytes, `handed` of the message
  // having gone to the kernel so far. False once a window has passed without
  // its bytes taken, or the wait fails. Retries on EINTR.
  bool WaitForRoom(size_t handed) {
    if (!started_) Start(handed);
    for (;;) {
      int waitMs = -1;
      if (window_ != Clock::duration::zero()) {
        const int64_t taken = Taken(handed);
        if (taken >= windowStart_ + owed_) StartWindow(taken);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        waitMs = static_cast<int>(std::min<decltype(left)>(left, kProgressCheckMs));
      }
      pollfd wait{fd_, POLLOUT, 0};
      const int ready = poll(&wait, 1, waitMs);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

 private:
  void Start(size_t handed) {
    started_ = true;
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) == 0 &&
        (timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
      window_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(timeout.tv_sec) +
                                                            std::chrono::microseconds(timeout.tv_usec));
      StartWindow(Taken(handed));
    }
  }

  // How far the peer has got in the message: the bytes handed to the kernel
  // less those still waiting in the socket's send queue (for TCP, not yet
  // acknowledged by the peer). Below 0 while bytes of earlier messages wait
  // there; those count as taken once they are gone.
  int64_t Taken(size_t handed) const {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return static_cast<int64_t>(handed) - queued;
  }

  void StartWindow(int64_t taken) {
    windowStart_ = taken;
    owed_ = std::min<int64_t>(total_ - taken, kProgressBytes);
    deadline_ = Clock::now() + window_;
  }

  int fd_;
  int64_t total_;
  bool started_ = false;                              // the send has had to wait, and the windows have begun
  Clock::duration window_ = Clock::duration::zero();  // zero: no windows
  int64_t windowStart_ = 0;                           // how far the peer had got when the window began
  int64_t owed_ = 0;                                  // what it must take more before deadline_
  Clock::time_point deadline_;
};

}  // namespace

int32_t sockets::Register(int fd) {
  MutexLock hold(g_registryLock);
  for (int32_t tried = 0; tried < kMaxSocketNumber; ++tried) {
    int32_t number = g_lastNumber % kMaxSocketNumber + 1;
    g_lastNumber = number;
    Slot& slot = g_slots[number];
    MutexLock state(slot.stateLock);
    // A number whose descriptor is still held by a user is not free yet.
    if (!slot.registered && slot.fd < 0) {
      slot.registered = true;
      slot.fd = fd;
      MutexLock layer(slot.layerLock);
      slot.boundedTimeoutMs = slot.ownTimeoutMs = -1;
      return number;
    }
  }
  return 0;
}

void sockets::Close(int32_t number) {
  if (!ValidNumber(number)) return;
  Slot& slot = g_slots[number];
  MutexLock hold(slot.stateLock);
  if (!slot.registered) return;
  slot.registered = false;
  shutdown(slot.fd, SHUT_RDWR);
  CloseIfUnused(slot);
}

void sockets::CloseAll() {
  for (int32_t number = 1; number <= kMaxSocketNumber; ++number) sockets::Close(number);
}

bool sockets::IsRegistered(int32_t number) {
  if (!ValidNumber(number)) return false;
  Slot& slot = g_slots[number];
  MutexLock hold(slot.stateLock);
  return slot.registered;
}

std::string SocketPeerText(int32_t number) {
  SocketUse use(number);
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  char address[INET_ADDRSTRLEN];
  if (use.fd() < 0 || getpeername(use.fd(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      peer.sin_family != AF_INET || inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) == nullptr) {
    return "unknown";
  }
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

SocketUse::SocketUse(int32_t number) : number_(number), fd_(-1) {
  if (!ValidNumber(number)) return;
  Slot& slot = g_slots[number];
  MutexLock hold(slot.stateLock);
  if (slot.registered) {
    ++slot.users;
    fd_ = slot.fd;
  }
}

SocketUse::~SocketUse() {
  if (fd_ < 0) return;
  Slot& slot = g_slots[number_];
  MutexLock hold(slot.stateLock);
  --slot.users;
  CloseIfUnused(slot);
}

namespace {

// The socket's receive time-out in ms; -1 when it has none.
int ReceiveTimeoutMs(int fd) {
  timeval timeout{};
  socklen_t size = sizeof timeout;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0 ||
      (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
    return -1;
  }
  return static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
}

bool SetReceiveTimeoutMs(int fd, int ms) {
  const timeval timeout{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// Gives the descriptor the receive time-out `ms` (0: none) for a bounded
// Receive, unless it has it already, keeping what it had before; false
// when it cannot.
bool BoundReceive(Slot& slot, int fd, int ms) {
  MutexLock hold(slot.layerLock);
  if (slot.boundedTimeoutMs == ms) return true;
  if (slot.ownTimeoutMs < 0) slot.ownTimeoutMs = std::max(ReceiveTimeoutMs(fd), 0);
  if (!SetReceiveTimeoutMs(fd, ms)) return false;
  slot.boundedTimeoutMs = ms;
  return true;
}

// Gives back the time-out the descriptor had before a bounded Receive.
void UnboundReceive(Slot& slot, int fd) {
  MutexLock hold(slot.layerLock);
  if (slot.boundedTimeoutMs < 0) return;
  if (slot.boundedTimeoutMs != slot.ownTimeoutMs) SetReceiveTimeoutMs(fd, slot.ownTimeoutMs);
  slot.boundedTimeoutMs = -1;
}

// A receive through the socket's layer, waiting at most `waitMs` (-1: no
// limit) in all; kLayerWantRead when the socket has none.
ssize_t ReceiveThroughLayer(Slot& slot, int fd, void* data, size_t length, int waitMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ssize_t n;
    {
      MutexLock hold(slot.layerLock);
      if (!slot.layer) return kLayerWantRead;
      n = slot.layer->TryRead(data, length);
    }
    if (n >= 0 || n == kRecvError) return n;
    int left = -1;
    if (waitMs >= 0) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) return kRecvTimeout;
      left = static_cast<int>(ms);
    }
    pollfd wait{fd, static_cast<short>(n == kLayerWantWrite ? POLLOUT : POLLIN), 0};
    const int ready = poll(&wait, 1, left);
    if (ready == 0) return kRecvTimeout;
    if (ready < 0 && errno != EINTR) return kRecvError;
  }
}

}  // namespace

bool sockets::SetLayer(int32_t number, std::unique_ptr<SocketLayer> layer) {
  if (!ValidNumber(number)) return false;
  Slot& slot = g_slots[number];
  MutexLock hold(slot.stateLock);
  if (!slot.registered) return false;
  MutexLock hold2(slot.layerLock);
  slot.layer = std::move(layer);
  return true;
}

bool sockets::HasLayer(int32_t number) {
  if (!ValidNumber(number)) return false;
  Slot& slot = g_slots[number];
  MutexLock hold(slot.layerLock);
  return slot.layer != nullptr;
}

bool sockets::PeerGone(int32_t number) {
  SocketUse use(number);
  if (use.fd() < 0) return true;
  pollfd watched{use.fd(), POLLRDHUP, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ssize_t sockets::Receive(int32_t number, void* data, size_t length) {
  SocketUse use(number);
  if (use.fd() < 0) return kRecvError;
  UnboundReceive(g_slots[number], use.fd());
  const ssize_t layered =
      ReceiveThroughLayer(g_slots[number], use.fd(), data, length, ReceiveTimeoutMs(use.fd()));
  if (layered != kLayerWantRead) return layered;
  for (;;) {
    ssize_t n = recv(use.fd(), data, length, 0);
    if (n > 0) return n;
    if (n == 0) return kRecvClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRecvTimeout;
    return kRecvError;
  }
}

ssize_t sockets::Receive(int32_t number, void* data, size_t length, uint32_t waitMs) {
  SocketUse use(number);
  if (use.fd() < 0) return kRecvError;
  const ssize_t layered =
      ReceiveThroughLayer(g_slots[number], use.fd(), data, length, static_cast<int>(waitMs));
  if (layered != kLayerWantRead) return layered;
  // One blocking receive under a time-out of the wait: one system call,
  // whether the bytes are there already or come later. The descriptor keeps
  // that time-out for the next bounded Receive, which mostly waits as long.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (int left = static_cast<int>(waitMs);;) {
    const bool bounded = left > 0 && BoundReceive(g_slots[number], use.fd(), left);
    ssize_t n = recv(use.fd(), data, length, bounded ? 0 : MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) return kRecvClosed;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return kRecvError;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) return kRecvTimeout;
    left = static_cast<int>(ms);
    if (errno == EINTR || bounded) continue;
    // No time-out could be set: the wait is poll's.
    pollfd wait{use.fd(), POLLIN, 0};
    if (poll(&wait, 1, left) < 0 && errno != EINTR) return kRecvError;
  }
}

namespace {

enum class LayerSend { kNoLayer, kSent, kFailed };

// A send through the socket's layer, under the same progress rule as a plain
// one. What the peer has taken is judged from the kernel's send queue, which
// holds the layer's bytes (TLS records, a little longer than the message):
// the rule is, if anything, a little stricter.
LayerSend SendThroughLayer(Slot& slot, int fd, const void* first, size_t firstLength, const void* second,
                           size_t secondLength) {
  {
    MutexLock hold(slot.layerLock);
    if (!slot.layer) return LayerSend::kNoLayer;
  }
  std::string joined;
  if (firstLength > 0 && secondLength > 0 && firstLength + secondLength <= kLayerJoinedWrite) {
    joined.reserve(firstLength + secondLength);
    joined.append(static_cast<const char*>(first), firstLength);
    joined.append(static_cast<const char*>(second), secondLength);
    first = joined.data();
    firstLength = joined.size();
    secondLength = 0;
  }
  SendProgress progress(fd, firstLength + secondLength);
  size_t handed = 0;
  for (auto [data, length] : {std::pair{static_cast<const char*>(first), firstLength},
                              std::pair{static_cast<const char*>(second), secondLength}}) {
    while (length > 0) {
      ssize_t put;
      {
        MutexLock hold(slot.layerLock);
        put = slot.layer ? slot.layer->TryWrite(data, length) : kRecvError;
      }
      if (put > 0) {
        data += put;
        length -= static_cast<size_t>(put);
        handed += static_cast<size_t>(put);
        continue;
      }
      // A layer that must read before it can write (TLS renegotiation, which
      // the server refuses) or that failed ends the connection, as a send
      // that cannot go on does.
      if (put == kLayerWantWrite && progress.WaitForRoom(handed)) continue;
      shutdown(fd, SHUT_RDWR);
      return LayerSend::kFailed;
    }
  }
  return LayerSend::kSent;
}

}  // namespace

bool sockets::Send(int32_t number, const void* first, size_t firstLength, const void* second,
                   size_t secondLength) {
  SocketUse use(number);
  if (use.fd() < 0) return false;
  Slot& slot = g_slots[number];
  MutexLock whole(slot.sendLock);
  const LayerSend layered = SendThroughLayer(slot, use.fd(), first, firstLength, second, secondLength);
  if (layered != LayerSend::kNoLayer) return layered == LayerSend::kSent;
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  int count = 2;
  iovec* next = parts;
  const size_t total = firstLength + secondLength;
  size_t handed = 0;
  SendProgress progress(use.fd(), total);
  while (handed < total) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(use.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && progress.WaitForRoom(handed)) continue;
      // A window passed without its bytes taken, the peer closed, or another
      // error. The peer pairs replies with requests by their order, so a
      // reply lost or cut off would make it misread every later one: end the
      // connection instead. Its reader then sees the end at once.
      shutdown(use.fd(), SHUT_RDWR);
      return false;
    }
    size_t taken = static_cast<size_t>(sent);
    handed += taken;
    while (count > 0 && taken >= next->iov_len) {
      taken -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
    }
  }
  return true;
}

bool sockets::ReadSendQueue(int32_t number, int64_t* queued, int64_t* acked) {
  SocketUse use(number);
  int held = 0;
  if (use.fd() < 0 || ioctl(use.fd(), SIOCOUTQ, &held) != 0 || held < 0) return false;
  *queued = held;
  if (acked == nullptr || held == 0) return true;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(use.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return false;
  }
  *acked = static_cast<int64_t>(info.tcpi_bytes_acked);
  return true;
}

}  // namespace kelm
