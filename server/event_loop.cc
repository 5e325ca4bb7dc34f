#include "server/event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "protocol/session.h"
#include "server/connections.h"
#include "server/state.h"
#include "server/status_window.h"

namespace kelm::server {

namespace {

// Opens, binds and puts in the listening state one IPv4 TCP socket; returns
// its descriptor, or -1 with `reason` saying why it failed.
int OpenListeningSocket(uint32_t address, int32_t port, std::string& reason) {
  // An unresolved address fails like any other: listening on every interface
  // instead would expose the server where the operator did not ask for it.
  if (address == 0) {
    reason = "the name did not resolve, or names every address";
    return -1;
  }
  if (port < 0) {
    reason = "a negative port";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  linger noLinger{0, 0};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  // Lets a restarted server bind while old connections sit in TIME_WAIT; two
  // listeners on one address still fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  where.sin_addr.s_addr = address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, kListenBacklog) != 0) {
    reason = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The port as a listener uses it: its low 16 bits (a negative one as it is,
// since it cannot be used).
std::string PortText(int32_t port) { return std::to_string(port < 0 ? port : port & 0xFFFF); }

// The port the system gave the listening socket `fd` (the configured one, or
// the one it picked for port 0).
uint16_t BoundPort(int fd) {
  sockaddr_in where{};
  socklen_t size = sizeof where;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  return ntohs(where.sin_port);
}

// A descriptor held in reserve. When the process has no descriptor left, a
// waiting client can never be accepted and its listener stays ready, which
// would turn the loop into a spin; giving up the spare lets that client be
// accepted and closed at once. Main thread only; no guard needed.
int g_spareDescriptor = -1;

// Accepts one waiting connection on `listenFd`; -1 when there is none or it
// cannot be had (a client refused for want of descriptors is closed).
int AcceptWaiting(int listenFd) {
  int fd;
  do {
    fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && g_spareDescriptor >= 0) {
    close(g_spareDescriptor);
    int refused = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) close(refused);
    g_spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

// What start-up set for the loop; main thread only, no guard needed.
LoopTargets* g_targets = nullptr;

void SetConnectionOptions(int fd, int timeoutMs) {
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void SetLoopTargets(LoopTargets* targets) { g_targets = targets; }

std::vector<ListenerRecord> StartListening(const std::vector<uint32_t>& addresses, int32_t port) {
  if (g_spareDescriptor < 0) g_spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<ListenerRecord> listeners;
  for (uint32_t address : addresses) {
    std::string reason;
    int fd = OpenListeningSocket(address, port, reason);
    const int32_t number = fd >= 0 ? sockets::Register(fd) : 0;
    if (number != 0) {
      LogWrite(LogLevel::kInfo,
               "Listening on " + IpAddressText(address) + ":" + std::to_string(BoundPort(fd)));
      listeners.push_back(ListenerRecord{number, address});
      continue;
    }
    if (fd >= 0) {
      close(fd);
      reason = "every socket number is in use";
    }
    const std::string failure = "Unable to listen to " + IpAddressText(address) + ":" + PortText(port) +
                                " Err=" + std::to_string(kListenError) + " (" + reason + ")";
    LogWrite(LogLevel::kError, failure);
    MessageBox("Error", failure, kMbIconExclamation);
  }
  return listeners;
}

void WatchListeners(Window* window, const std::vector<ListenerRecord>& listeners) {
  for (const ListenerRecord& listener : listeners) {
    SocketUse use(listener.socketNumber);
    window::NotifyReadable(window, use.fd(), kMsgAcceptNotify, static_cast<uintptr_t>(listener.socketNumber),
                           kEventAccept);
  }
}

intptr_t StatusWindowProc(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  switch (message) {
    case kWmInitDialog:
      // The loop handles the close signals from here on; one that came during
      // start-up closes the window now.
      if (g_closeDuringStartUp.load() != 0) window::PostMessage(window, kWmClose, 0, 0);
      return 0;
    case kWmDestroy:
      if (g_targets) g_targets->engine.registry().CloseAll();
      return 0;
    case kMsgAcceptNotify:
      if ((second & 0xFFFF) == kEventAccept && g_targets) {
        AcceptConnection(*g_targets, static_cast<int32_t>(first));
      }
      return 1;
    default:
      return 0;
  }
}

void AcceptConnection(const LoopTargets& targets, int32_t socketNumber) {
  for (const ListenerRecord& listener : targets.listeners) {
    if (listener.socketNumber == 0 || listener.socketNumber != socketNumber) continue;
    int fd;
    {
      SocketUse use(listener.socketNumber);
      fd = AcceptWaiting(use.fd());
    }
    if (fd < 0) continue;
    SetConnectionOptions(fd, targets.socketTimeoutMs);
    const int32_t number = sockets::Register(fd);
    if (number == 0) {
      close(fd);
      continue;
    }
    const uint64_t id = targets.connections.Add(number);
    targets.activity.Show("KELM_CONNECT");
    const SessionContext& sessions = targets.sessions;
    ActivityDisplay& activity = targets.activity;
    targets.connections.Run(
        id, [&sessions](int32_t connection) { RunSession(sessions, connection); },
        [&activity] { activity.Show("KELM_DISCONNECT"); });
  }
}

}  // namespace kelm::server
