// The status window: where the server listens, how many events it handled,
// how many clients are connected and what happened last. It only draws:
// start-up opens the listeners and starts the worker before it is made.
//
// CreateStatusWindow runs once on the main thread at start-up;
// ActivityDisplay::Show runs on any thread; the text functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/window.h"
#include "server/event_loop.h"

namespace kelm::server {

constexpr int32_t kLabelServerLine = 803;
constexpr int32_t kLabelHits = 804;
constexpr int32_t kLabelConnections = 805;
constexpr int32_t kLabelLastAction = 806;
constexpr int32_t kLabelCluster = 807;
constexpr int32_t kLabelReplicated = 808;

// The hit counter never exceeds this; the event after it counts as 1.
constexpr int32_t kHitCounterWrap = 2000000000;

// Creates the status window hidden, with its labels, showing `serverLine`;
// `procedure` handles its messages. `cluster` adds the rows of the server's
// cluster node: its role and leader, and the replicated databases' memory.
Window* CreateStatusWindow(std::string_view serverLine, WindowProc procedure, bool cluster = false);

// The dotted decimal text of an IPv4 address held in network byte order.
std::string IpAddressText(uint32_t address);

// The server line: "Server: ", the one listener's address or the number of
// listeners and " IP Addresses", " on Port: ", the port setting.
std::string ServerLineText(const std::vector<ListenerRecord>& listeners, int32_t port);

// One indivisible step of the hit counter: the value after `current`.
int32_t NextHitCount(int32_t current);

// The activity display: counts every event and shows the last one, with the
// time of day, the hit count and the connection count, in the status window.
class ActivityDisplay {
 public:
  // `connections` tells how many connections are open when an event is shown.
  explicit ActivityDisplay(std::function<int32_t()> connections) : connections_(std::move(connections)) {}

  // The window to show events in; null (the start) shows nothing, but events
  // still count. REQUIRES: no other thread shows events yet.
  void SetWindow(Window* window) { window_ = window; }

  // Counts one hit and shows `text`. Never blocks. Events that come at the
  // same moment on several threads are each counted, and the panel then
  // shows one of them, with the count they all made.
  void Show(std::string_view text);

  int32_t hits() const { return hits_.load(); }
  // REQUIRES: no other thread shows events.
  void SetHits(int32_t hits) { hits_.store(hits); }

 private:
  // Sets the three labels from `lastAction` and the counts as they are now.
  void SetLabels(const std::string& lastAction) KELM_REQUIRES(showing_);

  const std::function<int32_t()> connections_;
  Window* window_ = nullptr;      // set before any other thread runs; no guard needed
  std::atomic<int32_t> hits_{0};  // changed only by Show's one atomic update
  // Held by the one thread that sets the labels: a Show that finds it held
  // only notes that it came (missed_), and the holder sets them again once
  // more before it leaves, so the counts on the panel are never left behind
  // while every other thread goes on without waiting for the window's lock.
  Mutex showing_;
  std::atomic<bool> missed_{false};
};

}  // namespace kelm::server
