#include "server/event_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "engine/registry.h"
#include "platform/clock.h"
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

// The sessions served at once, in all and from one address: set by
// StartListening before any session starts. Main thread only; no guard needed.
int32_t g_connectionCeiling = 1;
int32_t g_addressCeiling = 1;

// The log line of a connection closed at the ceiling, at most one every 10 s
// (a client retrying in a loop would fill the log). Main thread only.
LogThrottle g_ceilingLog;

// How long the loop waits before it looks at a listener again when a client
// can be neither accepted nor refused (no descriptor, no memory), so that it
// does not spin on a listener that stays ready.
constexpr uint32_t kShortageBackoffMs = 100;

// The descriptors each session may hold: its socket and its database file
// (a journal or WAL file comes and goes beside it, from the reserve).
constexpr int64_t kDescriptorsPerConnection = 2;
// The descriptors kept free beside those in use at start-up, for database
// files, journals, the log and the system's own needs: an eighth of the
// limit, at most this many.
constexpr int64_t kMaxReservedDescriptors = 64;

// Raises the soft limit of open descriptors to the hard one and returns it
// (the limit left as it was when it cannot be raised), with `*text` saying
// what both are for the log.
int64_t RaiseDescriptorLimit(std::string* text) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    *text = std::string("Descriptor limit unknown: getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno);
    return 1024;
  }
  const rlim_t before = files.rlim_cur;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      files = raised;
    } else {
      LogWrite(LogLevel::kWarning, "setrlimit(RLIMIT_NOFILE) to the hard limit " +
                                       std::to_string(files.rlim_max) + ": " + std::strerror(errno));
    }
  }
  const auto shown = [](rlim_t limit) {
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
  };
  *text = "Descriptor limit " + shown(files.rlim_cur) +
          (before != files.rlim_cur ? " (raised from " + shown(before) + ")" : "") + ", hard limit " +
          shown(files.rlim_max);
  return files.rlim_cur == RLIM_INFINITY ? INT32_MAX : static_cast<int64_t>(files.rlim_cur);
}

// The descriptors the process has open now.
int64_t DescriptorsInUse() {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return 0;
  int64_t count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the directory's own
}

// Sets the ceilings from MAXCONNECTIONS, MAXCONNECTIONSPERADDRESS and what
// `limit` descriptors allow beside those in use, and returns them as the log
// tells them. A setting
// beyond what the descriptors allow is held to it: past it, the sessions
// would take the last descriptors every database open needs.
std::string SetConnectionCeilings(int64_t limit) {
  const int64_t reserve = DescriptorsInUse() + std::min(kMaxReservedDescriptors, limit / 8);
  const auto allowed =
      static_cast<int32_t>(std::clamp<int64_t>((limit - reserve) / kDescriptorsPerConnection, 1, INT32_MAX));
  g_connectionCeiling = g_maxConnections > 0 ? std::min(g_maxConnections, allowed) : allowed;
  if (g_maxConnections > allowed) {
    LogWrite(LogLevel::kWarning, "MAXCONNECTIONS=" + std::to_string(g_maxConnections) +
                                     " is more than the descriptor limit allows; it is held to " +
                                     std::to_string(allowed));
  }
  g_addressCeiling = g_maxConnectionsPerAddress > 0
                         ? std::min(g_maxConnectionsPerAddress, g_connectionCeiling)
                         : std::max(1, g_connectionCeiling / 4);
  return "serving at most " + std::to_string(g_connectionCeiling) + " connections, " +
         std::to_string(g_addressCeiling) + " from one address";
}

// Accepts one waiting connection on `listenFd` and gives its peer; -1 when
// there is none or it cannot be had. A failure for want of descriptors or
// memory is logged (at most every 10 s), and the client is closed when the
// spare descriptor lets it be accepted; otherwise the loop waits a little.
int AcceptWaiting(int listenFd, sockaddr_in* peer) {
  socklen_t size = sizeof *peer;
  int fd;
  do {
    fd = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &size, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)) return fd;
  g_shortageLog.Write(LogLevel::kError, std::string("Cannot accept a connection: ") + std::strerror(errno) +
                                            "; the open connections are served on");
  int refused = -1;
  if (g_spareDescriptor >= 0) {
    close(g_spareDescriptor);
    refused = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) close(refused);
  }
  g_spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (refused < 0) SleepMs(kShortageBackoffMs);
  return -1;
}

// A ceiling: the setting that names it and its value.
struct Ceiling {
  const char* setting;  // null: none is reached
  int32_t limit;
};

// The ceiling a new connection from `address` would pass, if any.
// REQUIRES: g_connectionListLock is held.
Ceiling CeilingReached(uint32_t address) KELM_REQUIRES(g_connectionListLock) {
  if (list::GetCount(g_connectionList) >= g_connectionCeiling) return {"MAXCONNECTIONS", g_connectionCeiling};
  int32_t fromAddress = 0;
  for (ListEntry* entry = list::GetFirst(g_connectionList); entry; entry = list::GetNext(entry)) {
    if (list::Record<ConnectionRecord>(entry)->peerAddress == address) ++fromAddress;
  }
  if (fromAddress >= g_addressCeiling) return {"MAXCONNECTIONSPERADDRESS", g_addressCeiling};
  return {nullptr, 0};
}

// What every session is started with, from the configuration.
SessionSettings SettingsOfSessions() {
  SessionSettings settings;
  if (g_stallTimeout > 0) settings.stallWindowMs = static_cast<uint32_t>(g_stallTimeout);
  settings.tls = g_tlsContext.get();
  settings.tlsRequired = g_tlsRequired;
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
  std::string limits;
  const int64_t descriptorLimit = RaiseDescriptorLimit(&limits);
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
  limits += "; " + SetConnectionCeilings(descriptorLimit);
  if (list::GetCount(g_listenerList) > 0) LogWrite(LogLevel::kInfo, limits);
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

    sockaddr_in peer{};
    int fd;
    {
      SocketUse use(listener->socketNumber);
      fd = AcceptWaiting(use.fd(), &peer);
    }
    if (fd < 0) continue;
    const std::string peerText =
        IpAddressText(peer.sin_addr.s_addr) + ":" + std::to_string(ntohs(peer.sin_port));
    if (const Ceiling reached = CeilingReached(peer.sin_addr.s_addr); reached.setting) {
      // Logged first, so the line is there once the client sees the end.
      g_ceilingLog.Write(LogLevel::kWarning, "Closed the connection from " + peerText +
                                                 " at once: " + reached.setting + " (" +
                                                 std::to_string(reached.limit) + ") reached");
      close(fd);
      continue;
    }
    auto* connection = MemAllocRecord<ConnectionRecord>();
    if (!connection) {
      close(fd);
      g_shortageLog.Write(LogLevel::kError, "Out of memory: closed the connection from " + peerText);
      continue;
    }
    connection->peerAddress = peer.sin_addr.s_addr;
    const SessionSettings settings = SettingsOfSessions();
    SetConnectionOptions(fd, settings.stallWindowMs);
    connection->connectionNumber = sockets::Register(fd);
    if (connection->connectionNumber == 0) {
      close(fd);
      MemFree(connection);
      g_shortageLog.Write(LogLevel::kError,
                          "Every socket number is in use: closed the connection from " + peerText);
      continue;
    }
    if (!list::Add(g_connectionList, "", reinterpret_cast<uintptr_t>(connection))) {
      sockets::Close(connection->connectionNumber);
      MemFree(connection);
      g_shortageLog.Write(LogLevel::kError, "Out of memory: closed the connection from " + peerText);
      continue;
    }
    ShowActivity("KELM_CONNECT");

    g_liveSessions.fetch_add(1);
    try {
      std::thread(SessionThread, connection, settings).detach();
      connection->threadHandle = 1;
    } catch (const std::exception& failure) {
      // No session can serve it: undo the listing and drop the connection.
      g_liveSessions.fetch_sub(1);
      list::Delete(g_connectionList,
                   list::FindByData(g_connectionList, reinterpret_cast<uintptr_t>(connection)));
      sockets::Close(connection->connectionNumber);
      MemFree(connection);
      g_shortageLog.Write(LogLevel::kError, std::string("Cannot start a session thread (") + failure.what() +
                                                "): closed the connection from " + peerText +
                                                "; the open connections are served on");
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
