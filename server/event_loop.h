// The server's event handling on the main thread: the listening sockets, the
// status window's procedure (accept notifications, window destruction) and
// the accept path that starts a session per client.
//
// Everything here runs on the main thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace kelm {
struct Window;
}  // namespace kelm

namespace kelm::server {

class ActivityDisplay;
class Connections;
class Engine;
struct Configuration;
struct SessionContext;

constexpr uint32_t kMsgAcceptNotify = 5117;  // a client waits on a listening socket
constexpr intptr_t kEventAccept = 8;         // in the low 16 bits of the second parameter
// Pending connections each listening socket holds: the system's maximum (the
// kernel caps it further at net.core.somaxconn), so a burst of clients
// connecting at once waits to be accepted rather than being dropped.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kListenError = 57;  // the error number shown when a listener cannot be opened

// A place to listen: one per IPADDRESS line of the configuration.
struct ListenerRecord {
  int32_t socketNumber = 0;  // the listening socket's number; 0 until it is opened
  uint32_t address = 0;      // IPv4 address in network byte order; 0 when unresolved
};

// What the loop serves: set by start-up before the loop runs, and living
// until the loop has ended.
struct LoopTargets {
  std::vector<ListenerRecord>& listeners;
  Connections& connections;
  ActivityDisplay& activity;
  Engine& engine;
  const SessionContext&
      sessions;  // its stall window is every accepted connection's send and receive time-out
};
void SetLoopTargets(LoopTargets* targets);

// Raises the descriptor limit to the hard one, opens one listening socket on
// the configuration's port per address and logs where it listens; an address
// whose socket cannot be opened is reported (address, port and the reason) in
// a message box and the log, and left out. Sets the connection ceilings from
// MAXCONNECTIONS, MAXCONNECTIONSPERADDRESS and what the descriptors allow,
// and logs the limits. Returns the listeners opened.
std::vector<ListenerRecord> StartListening(const Configuration& configuration);

// Has the window's loop tell of clients waiting on each listener.
void WatchListeners(Window* window, const std::vector<ListenerRecord>& listeners);

// The status window's procedure.
intptr_t StatusWindowProc(Window* window, uint32_t message, uintptr_t first, intptr_t second);

// Accepts one waiting client on the listener registered as `socketNumber`:
// closes it at once when a connection ceiling is reached, else takes its
// connection on, shows "KELM_CONNECT" and starts its session. A failure at
// any step undoes the steps before it and is logged (at most every 10 s).
void AcceptConnection(const LoopTargets& targets, int32_t socketNumber);

}  // namespace kelm::server
