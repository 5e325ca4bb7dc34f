#include "server/status_window.h"

#include <cstdio>
#include <string_view>

#include "engine/worker.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "server/event_loop.h"
#include "server/state.h"

namespace kelm::server {

namespace {

constexpr std::string_view kCaption = "Kelm Server :: Version 0011";
constexpr uint32_t kWindowStyle = 0x00CA0000;  // caption, system menu, minimize box
constexpr int kClientWidth = 220;
constexpr int kClientHeight = 70;
constexpr int kLabelHeight = 8;
constexpr int32_t kNoId = -1;

}  // namespace

std::string IpAddressText(uint32_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string ServerLineText() {
  std::string line = "Server: ";
  int32_t listeners = list::GetCount(g_listenerList);
  if (listeners == 1) {
    line += IpAddressText(list::Record<ListenerRecord>(list::GetFirst(g_listenerList))->address);
  } else {
    line += std::to_string(listeners) + " IP Addresses";
  }
  line += " on Port: " + std::to_string(g_portSetting);
  return line;
}

void CreateStatusWindow() {
  g_statusWindow =
      window::Create(kCaption, 0, 0, kClientWidth, kClientHeight, kWindowStyle, StatusWindowProc);
  StartListening();

  g_workerRunning.store(1);
  try {
    g_workerThread = std::thread(WorkerThread);
  } catch (...) {
    // The server runs on without a worker; nothing is reported.
    g_workerRunning.store(0);
  }

  window::AddLabel(g_statusWindow, kLabelServerLine, ServerLineText(), 5, 10, 200, kLabelHeight,
                   kStyleStaticLeft);
  window::AddLabel(g_statusWindow, kNoId, "Total Hits", 5, 25, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(g_statusWindow, kNoId, "Connections", 5, 40, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(g_statusWindow, kNoId, "Last Action", 5, 55, 52, kLabelHeight, kStyleStaticRight);
  window::AddLabel(g_statusWindow, kLabelHits, "0", 65, 25, 80, kLabelHeight, kStyleStaticLeft);
  window::AddLabel(g_statusWindow, kLabelConnections, "0", 65, 40, 80, kLabelHeight, kStyleStaticLeft);
  window::AddLabel(g_statusWindow, kLabelLastAction, "", 65, 55, 200, kLabelHeight, kStyleStaticLeft);
}

int32_t NextHitCount(int32_t current) { return current >= kHitCounterWrap ? 1 : current + 1; }

void ShowActivity(std::string_view text) {
  int32_t hits = g_hitCounter.load();
  while (!g_hitCounter.compare_exchange_weak(hits, NextHitCount(hits))) {
  }
  hits = NextHitCount(hits);
  if (!g_statusWindow) return;

  ClockTime now = LocalClock();
  char clock[16];
  snprintf(clock, sizeof clock, "%02d:%02d:%02d  ", now.hour, now.minute, now.second);
  std::string lastAction(clock);
  lastAction.append(text);
  window::SetLabelText(g_statusWindow, kLabelLastAction, lastAction);
  window::SetLabelText(g_statusWindow, kLabelConnections, std::to_string(list::GetCount(g_connectionList)));
  window::SetLabelText(g_statusWindow, kLabelHits, std::to_string(hits));
}

}  // namespace kelm::server
