// The status window: where the server listens, how many events it handled,
// how many clients are connected and what happened last. Also the activity
// display (ShowActivity, declared in server/state.h).
//
// CreateStatusWindow runs once on the main thread at start-up; ShowActivity
// runs on any thread; IpAddressText is a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace kelm::server {

constexpr int32_t kLabelServerLine = 803;
constexpr int32_t kLabelHits = 804;
constexpr int32_t kLabelConnections = 805;
constexpr int32_t kLabelLastAction = 806;

// The hit counter never exceeds this; the event after it counts as 1.
constexpr int32_t kHitCounterWrap = 2000000000;

// Creates the status window hidden, opens the listening sockets, starts the
// worker thread and adds the window's labels. Sets g_statusWindow and
// g_workerThread.
void CreateStatusWindow();

// The dotted decimal text of an IPv4 address held in network byte order.
std::string IpAddressText(uint32_t address);

// The server line: "Server: ", the one listener's address or the number of
// listeners and " IP Addresses", " on Port: ", the port setting.
std::string ServerLineText();

// One indivisible step of the hit counter: the value after `current`.
int32_t NextHitCount(int32_t current);

}  // namespace kelm::server
