// The server's event handling on the main thread: the listening sockets, the
// status window's procedure (accept notifications, the sweep timer, window
// destruction) and the accept path that starts a session per client.
//
// Everything here runs on the main thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace kelm {
struct Window;
}  // namespace kelm

namespace kelm::server {

constexpr uint32_t kMsgAcceptNotify = 5117;  // a client waits on a listening socket
constexpr intptr_t kEventAccept = 8;         // in the low 16 bits of the second parameter
constexpr uintptr_t kSweepTimerId = 808;
constexpr uint32_t kSweepIntervalMs = 2000;
// Pending connections each listening socket holds: the system's maximum (the
// kernel caps it further at net.core.somaxconn), so a burst of clients
// connecting at once waits to be accepted rather than being dropped.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kListenError = 57;  // the error number shown when a listener cannot be opened

// Opens one listening socket per listener record and logs where it listens;
// a record whose socket cannot be opened is reported (address, port and the
// reason) in a message box and the log, and removed. Runs before any other
// thread exists.
void StartListening();

// The status window's procedure.
intptr_t StatusWindowProc(Window* window, uint32_t message, uintptr_t first, intptr_t second);

// Accepts one waiting client on the listener registered as `socketNumber`:
// lists its connection record, shows "KELM_CONNECT" and starts its session.
// A failure at any step undoes the steps before it.
void AcceptConnection(int32_t socketNumber);

// Marks the thread handles of finished sessions as released.
void SweepConnections();

}  // namespace kelm::server
