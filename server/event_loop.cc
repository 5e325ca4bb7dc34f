#include "server/event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "engine/registry.h"
#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "protocol/session.h"
#include "server/state.h"
#include "server/status_window.h"
#include "services/memory.h"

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

// What every session is started with, from the configuration.
SessionSettings SettingsOfSessions() {
  SessionSettings settings;
  if (g_stallTimeout > 0) settings.stallWindowMs = static_cast<uint32_t>(g_stallTimeout);
  return settings;
}

// The send and receive time-outs are the sessions' window: a reply must
// make progress by the same rule as a request (platform/sockets.h).
void SetConnectionOptions(int fd, uint32_t windowMs) {
  timeval timeout{static_cast<time_t>(windowMs / 1000), static_cast<suseconds_t>((windowMs % 1000) * 1000)};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void StartListening() {
  g_spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ListEntry* entry = list::GetFirst(g_listenerList);
  while (entry) {
    auto* listener = list::Record<ListenerRecord>(entry);
    std::string reason;
    int fd = OpenListeningSocket(listener->address, g_portSetting, reason);
    listener->socketNumber = fd >= 0 ? sockets::Register(fd) : 0;
    if (listener->socketNumber != 0) {
      LogWrite(LogLevel::kInfo,
               "Listening on " + IpAddressText(listener->address) + ":" + std::to_string(BoundPort(fd)));
      SocketUse use(listener->socketNumber);
      window::NotifyReadable(g_statusWindow, use.fd(), kMsgAcceptNotify,
                             static_cast<uintptr_t>(listener->socketNumber), kEventAccept);
      entry = list::GetNext(entry);
      continue;
    }
    if (fd >= 0) {
      close(fd);
      reason = "every socket number is in use";
    }
    const std::string failure = "Unable to listen to " + IpAddressText(listener->address) + ":" +
                                PortText(g_portSetting) + " Err=" + std::to_string(kListenError) + " (" +
                                reason + ")";
    LogWrite(LogLevel::kError, failure);
    MessageBox("Error", failure, kMbIconExclamation);
    ListEntry* next = list::GetNext(entry);
    list::Delete(g_listenerList, entry);
    MemFree(listener);
    entry = next;
  }
}

intptr_t StatusWindowProc(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  switch (message) {
    case kWmInitDialog:
      window::SetTimer(window, kSweepTimerId, kSweepIntervalMs);
      // The loop handles the close signals from here on; one that came during
      // start-up closes the window now.
      if (g_closeDuringStartUp.load() != 0) window::PostMessage(window, kWmClose, 0, 0);
      return 0;
    case kWmDestroy:
      CloseAllDatabases();
      return 0;
    case kWmTimer:
      if (first == kSweepTimerId) SweepConnections();
      return 0;
    case kMsgAcceptNotify:
      if ((second & 0xFFFF) == kEventAccept) AcceptConnection(static_cast<int32_t>(first));
      return 1;
    default:
      return 0;
  }
}

void AcceptConnection(int32_t socketNumber) {
  MutexLock hold(g_connectionListLock);
  for (ListEntry* entry = list::GetFirst(g_listenerList); entry; entry = list::GetNext(entry)) {
    auto* listener = list::Record<ListenerRecord>(entry);
    if (listener->socketNumber == 0 || listener->socketNumber != socketNumber) continue;

    auto* connection = MemAllocRecord<ConnectionRecord>();
    if (!connection) continue;
    int fd;
    {
      SocketUse use(listener->socketNumber);
      fd = AcceptWaiting(use.fd());
    }
    if (fd < 0) {
      MemFree(connection);
      continue;
    }
    const SessionSettings settings = SettingsOfSessions();
    SetConnectionOptions(fd, settings.stallWindowMs);
    connection->connectionNumber = sockets::Register(fd);
    if (connection->connectionNumber == 0) {
      close(fd);
      MemFree(connection);
      continue;
    }
    if (!list::Add(g_connectionList, "", reinterpret_cast<uintptr_t>(connection))) {
      sockets::Close(connection->connectionNumber);
      MemFree(connection);
      continue;
    }
    ShowActivity("KELM_CONNECT");

    g_liveSessions.fetch_add(1);
    try {
      std::thread(SessionThread, connection, settings).detach();
      connection->threadHandle = 1;
    } catch (...) {
      // No session can serve it: undo the listing and drop the connection.
      g_liveSessions.fetch_sub(1);
      list::Delete(g_connectionList,
                   list::FindByData(g_connectionList, reinterpret_cast<uintptr_t>(connection)));
      sockets::Close(connection->connectionNumber);
      MemFree(connection);
    }
  }
}

void SweepConnections() {
  MutexLock hold(g_connectionListLock);
  for (ListEntry* entry = list::GetFirst(g_connectionList); entry; entry = list::GetNext(entry)) {
    auto* connection = list::Record<ConnectionRecord>(entry);
    if (std::atomic_ref<int32_t>(connection->activeFlag).load() == 0 && connection->threadHandle != 0) {
      connection->threadHandle = 0;
    }
  }
}

}  // namespace kelm::server
