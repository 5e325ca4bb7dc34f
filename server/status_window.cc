#include "server/status_window.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace kelm::server {

namespace {

constexpr std::string_view kCaption = "Kelm Server :: Version 0011";
constexpr uint32_t kWindowStyle = 0x00CA0000;  // caption, system menu, minimize box
constexpr int kClientWidth = 220;
constexpr int kClientHeight = 70;
constexpr int kClusterRowsHeight = 30;
constexpr int kLabelHeight = 8;
constexpr int32_t kNoId = -1;

}  // namespace

std::string IpAddressText(uint32_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string ServerLineText(const std::vector<ListenerRecord>& listeners, int32_t port) {
  std::string line = "Server: ";
  if (listeners.size() == 1) {
    line += IpAddressText(listeners.front().address);
  } else {
    line += std::to_string(listeners.size()) + " IP Addresses";
  }
  line += " on Port: " + std::to_string(port);
  return line;
}

Window* CreateStatusWindow(std::string_view serverLine, WindowProc procedure, bool cluster) {
  Window* window =
      window::Create(kCaption, 0, 0, kClientWidth, kClientHeight + (cluster ? kClusterRowsHeight : 0),
                     kWindowStyle, procedure);
  window::AddLabel(window, kLabelServerLine, serverLine, 5, 10, 200, kLabelHeight, kStyleStaticLeft);
  window::AddLabel(window, kNoId, "Total Hits", 5, 25, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(window, kNoId, "Connections", 5, 40, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(window, kNoId, "Last Action", 5, 55, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(window, kLabelHits, "0", 65, 25, 80, kLabelHeight, kStyleStaticLeft);
  window::AddLabel(window, kLabelConnections, "0", 65, 40, 80, kLabelHeight, kStyleStaticLeft);
  window::AddLabel(window, kLabelLastAction, "", 65, 55, 200, kLabelHeight, kStyleStaticLeft);
  if (cluster) {
    window::AddLabel(window, kNoId, "Cluster", 5, 70, 52, kLabelHeight, kStyleStaticRight);
    window::AddLabel(window, kNoId, "Replicated", 5, 85, 52, kLabelHeight, kStyleStaticRight);
    window::AddLabel(window, kLabelCluster, "starting", 65, 70, 200, kLabelHeight, kStyleStaticLeft);
    window::AddLabel(window, kLabelReplicated, "", 65, 85, 200, kLabelHeight, kStyleStaticLeft);
  }
  return window;
}

int32_t NextHitCount(int32_t current) { return current >= kHitCounterWrap ? 1 : current + 1; }

namespace {

// The time of day, "hh:mm:ss  ", worked out once a second on each thread: the
// C library's local time takes a process-wide lock (the time zone's), which
// the sessions of every client showing a request would otherwise queue on.
const std::string& ClockText() {
  thread_local time_t shownSecond = -1;
  thread_local std::string text;
  const time_t second = time(nullptr);
  if (second != shownSecond) {
    const ClockTime now = LocalClock();
    char clock[16];
    snprintf(clock, sizeof clock, "%02d:%02d:%02d  ", now.hour, now.minute, now.second);
    text = clock;
    shownSecond = second;
  }
  return text;
}

}  // namespace

void ActivityDisplay::Show(std::string_view text) {
  int32_t hits = hits_.load();
  while (!hits_.compare_exchange_weak(hits, NextHitCount(hits))) {
  }
  if (!window_) return;

  // Kept by each thread, so that a request's text costs no allocation.
  thread_local std::string lastAction;
  lastAction.assign(ClockText()).append(text);
  if (!showing_.TryLock()) {
    missed_.store(true);
    // The holder looks at missed_ only after it lets go: taking it now, or
    // failing again while it still holds it, leaves no count unshown.
    if (!showing_.TryLock()) return;
  }
  for (;;) {
    missed_.store(false);
    SetLabels(lastAction);
    showing_.Unlock();
    if (!missed_.load() || !showing_.TryLock()) return;
  }
}

void ActivityDisplay::SetLabels(const std::string& lastAction) {
  const std::string connections = std::to_string(connections_ ? connections_() : 0);
  const std::string hitText = std::to_string(hits_.load());
  window::SetLabelTexts(
      window_, {{kLabelLastAction, lastAction}, {kLabelConnections, connections}, {kLabelHits, hitText}});
}

}  // namespace kelm::server
