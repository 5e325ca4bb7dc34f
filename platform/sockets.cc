#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

struct Slot {
  int fd = -1;              // open descriptor, or -1; guarded by g_registryLock
  int users = 0;            // live SocketUse objects; guarded by g_registryLock
  bool registered = false;  // number handed out and not yet closed; guarded by g_registryLock
  std::mutex sendLock;      // keeps whole messages from interleaving on this socket
};

std::mutex g_registryLock;
Slot g_slots[kMaxSocketNumber + 1];  // index 0 is never used
int32_t g_lastNumber = 0;            // guarded by g_registryLock

// REQUIRES: g_registryLock is held.
void CLOSEIFUNUSED(Slot& slot) {
  if (!slot.registered && slot.users == 0 && slot.fd >= 0) {
    close(slot.fd);
    slot.fd = -1;
  }
}

bool VALIDNUMBER(int32_t number) { return number >= 1 && number <= kMaxSocketNumber; }

}  // namespace

int32_t SOCKET_REGISTER(int fd) {
  std::lock_guard<std::mutex> hold(g_registryLock);
  for (int32_t tried = 0; tried < kMaxSocketNumber; ++tried) {
    int32_t number = g_lastNumber % kMaxSocketNumber + 1;
    g_lastNumber = number;
    Slot& slot = g_slots[number];
    // A number whose descriptor is still held by a user is not free yet.
    if (!slot.registered && slot.fd < 0) {
      slot.registered = true;
      slot.fd = fd;
      return number;
    }
  }
  return 0;
}

void SOCKET_CLOSE(int32_t number) {
  if (!VALIDNUMBER(number)) return;
  std::lock_guard<std::mutex> hold(g_registryLock);
  Slot& slot = g_slots[number];
  if (!slot.registered) return;
  slot.registered = false;
  shutdown(slot.fd, SHUT_RDWR);
  CLOSEIFUNUSED(slot);
}

void SOCKET_CLOSEALL() {
  for (int32_t number = 1; number <= kMaxSocketNumber; ++number) SOCKET_CLOSE(number);
}

bool SOCKET_ISREGISTERED(int32_t number) {
  if (!VALIDNUMBER(number)) return false;
  std::lock_guard<std::mutex> hold(g_registryLock);
  return g_slots[number].registered;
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
  if (!VALIDNUMBER(number)) return;
  std::lock_guard<std::mutex> hold(g_registryLock);
  Slot& slot = g_slots[number];
  if (slot.registered) {
    ++slot.users;
    fd_ = slot.fd;
  }
}

SocketUse::~SocketUse() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> hold(g_registryLock);
  Slot& slot = g_slots[number_];
  --slot.users;
  CLOSEIFUNUSED(slot);
}

ssize_t SOCKET_RECV(int32_t number, void* data, size_t length) {
  SocketUse use(number);
  if (use.fd() < 0) return kRecvError;
  for (;;) {
    ssize_t n = recv(use.fd(), data, length, 0);
    if (n > 0) return n;
    if (n == 0) return kRecvClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRecvTimeout;
    return kRecvError;
  }
}

bool SOCKET_SEND(int32_t number, const void* first, size_t firstLength, const void* second,
                 size_t secondLength) {
  SocketUse use(number);
  if (use.fd() < 0) return false;
  std::lock_guard<std::mutex> whole(g_slots[number].sendLock);
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  int count = 2;
  iovec* next = parts;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(use.fd(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A time-out (EAGAIN), a closed peer or another error. The peer pairs
      // replies with requests by their order, so a reply lost or cut off
      // would make it misread every later one: end the connection instead.
      // Its reader then sees the end at once.
      shutdown(use.fd(), SHUT_RDWR);
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}
