// The status window: the dotted address text, the hit counter's step, the
// server line, the activity display's labels, and the window that
// CreateStatusWindow draws.
#include "server/status_window.h"
#include "server/cluster_node.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "server/cluster_node.h"

using namespace kelm;
using namespace kelm::server;

namespace {

uint32_t AddressOf(const char* dotted) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &address), 1) << dotted;
  return address.s_addr;
}

// True when `shown` is a time of day "HH:MM:SS", two spaces and `text`.
bool IsClockThenText(const std::string& shown, const std::string& text) {
  int hour = 0, minute = 0, second = 0;
  char tail[2];
  if (shown.size() != 10 + text.size() || shown[2] != ':' || shown[5] != ':' ||
      std::sscanf(shown.c_str(), "%2d:%2d:%2d%1[ ]", &hour, &minute, &second, tail) != 4) {
    return false;
  }
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (shown[i] < '0' || shown[i] > '9') return false;
  }
  return hour < 24 && minute < 60 && second < 60 && shown.substr(8) == "  " + text;
}

TEST(IpAddressText, DottedDecimalInMemoryOrder) {
  for (const char* dotted : {"192.168.1.10", "0.0.0.0", "255.255.255.255", "127.0.0.1", "10.0.200.7"}) {
    SCOPED_TRACE(dotted);
    EXPECT_EQ(IpAddressText(AddressOf(dotted)), dotted);
  }
  // The first byte in memory is the first number, whatever the host's order.
  const unsigned char bytes[4] = {192, 168, 1, 10};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  EXPECT_EQ(IpAddressText(address), "192.168.1.10");
  EXPECT_EQ(IpAddressText(0), "0.0.0.0");
}

TEST(NextHitCount, CountsUpAndWrapsToOne) {
  struct Case {
    int32_t current;
    int32_t next;
  };
  const Case cases[] = {
      {0, 1},
      {1, 2},
      {1999999999, 2000000000},
      {2000000000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(NextHitCount(c.current), c.next);
  }
}

// An activity display whose connection count the case sets, and, once a case
// makes it, a window with the status window's value labels.
class StatusWindowState : public ::testing::Test {
 protected:
  void TearDown() override {
    if (window_) window::Free(window_);
    window_ = nullptr;
  }

  void AddListener(const char* dotted) { listeners_.push_back(ListenerRecord{0, AddressOf(dotted)}); }

  void AddConnection() { ++connections_; }

  // A window with the three value labels, as the status window has them.
  void MakeWindow() {
    window_ = window::Create("c", 0, 0, 220, 70, 0, nullptr);
    window::AddLabel(window_, kLabelHits, "0", 65, 25, 80, 8, kStyleStaticLeft);
    window::AddLabel(window_, kLabelConnections, "0", 65, 40, 80, 8, kStyleStaticLeft);
    window::AddLabel(window_, kLabelLastAction, "", 65, 55, 200, 8, kStyleStaticLeft);
    activity_.SetWindow(window_);
  }

  std::string Label(int32_t id) { return window::GetLabelText(window_, id); }

  std::vector<ListenerRecord> listeners_;
  std::atomic<int32_t> connections_{0};
  ActivityDisplay activity_{[this] { return connections_.load(); }};
  Window* window_ = nullptr;
};

TEST_F(StatusWindowState, ServerLine) {
  struct Case {
    std::vector<const char*> listeners;
    int32_t port;
    const char* line;
  };
  const Case cases[] = {
      {{}, 0, "Server: 0 IP Addresses on Port: 0"},
      {{"192.168.1.10"}, 12069, "Server: 192.168.1.10 on Port: 12069"},
      {{"127.0.0.1"}, 0, "Server: 127.0.0.1 on Port: 0"},
      {{"127.0.0.1", "10.1.2.3"}, 12069, "Server: 2 IP Addresses on Port: 12069"},
      {{"127.0.0.1", "10.1.2.3"}, 0, "Server: 2 IP Addresses on Port: 0"},
      {{}, -1, "Server: 0 IP Addresses on Port: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    listeners_.clear();
    for (const char* listener : c.listeners) AddListener(listener);
    EXPECT_EQ(ServerLineText(listeners_, c.port), c.line);
  }
}

TEST_F(StatusWindowState, ShowActivitySetsTheThreeValueLabels) {
  MakeWindow();
  AddConnection();
  AddConnection();
  activity_.Show("KELM_USE");
  EXPECT_EQ(Label(kLabelHits), "1");
  EXPECT_EQ(Label(kLabelConnections), "2");
  const std::string shown = Label(kLabelLastAction);
  EXPECT_TRUE(IsClockThenText(shown, "KELM_USE")) << shown;

  // The connection figure is the count at the time of the event.
  connections_ = 0;
  EXPECT_EQ(Label(kLabelConnections), "2");
  activity_.Show("KELM_DISCONNECT");
  EXPECT_EQ(Label(kLabelConnections), "0");
  EXPECT_EQ(Label(kLabelHits), "2");
  EXPECT_TRUE(IsClockThenText(Label(kLabelLastAction), "KELM_DISCONNECT")) << Label(kLabelLastAction);
}

TEST_F(StatusWindowState, HitLabelWrapsAfterTwoBillion) {
  MakeWindow();
  activity_.SetHits(1999999999);
  activity_.Show("a");
  EXPECT_EQ(Label(kLabelHits), "2000000000");
  activity_.Show("b");
  EXPECT_EQ(Label(kLabelHits), "1");
  EXPECT_EQ(activity_.hits(), 1);
}

TEST_F(StatusWindowState, ShowActivityWithoutAWindowStillCounts) {
  activity_.Show("KELM_CONNECT");
  activity_.Show("KELM_CONNECT");
  EXPECT_EQ(activity_.hits(), 2);
}

TEST_F(StatusWindowState, SimultaneousEventsEachCountOnce) {
  MakeWindow();
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  activity_.SetHits(kHitCounterWrap - 100);  // the wrap happens among them
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) activity_.Show("KELM_EXEC");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(activity_.hits(), kThreads * kEach - 100);
  // Threads that found another setting the labels did not set them; the
  // panel still ends on the last count.
  EXPECT_EQ(Label(kLabelHits), std::to_string(kThreads * kEach - 100));
  EXPECT_TRUE(IsClockThenText(Label(kLabelLastAction), "KELM_EXEC")) << Label(kLabelLastAction);
}

// The window CreateStatusWindow draws, as the terminal panel shows it.
TEST_F(StatusWindowState, CreatedWindowShowsCaptionServerLineAndRows) {
  AddListener("127.0.0.1");
  window_ = CreateStatusWindow(ServerLineText(listeners_, 0), nullptr);
  ASSERT_NE(window_, nullptr);

  std::istringstream panel(window::Render(window_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(panel, line);)
    lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
  const std::vector<std::string> expected = {
      "Kelm Server :: Version 0011",
      "",
      " Server: 127.0.0.1 on Port: 0",
      "",
      "    Total Hits  0",
      "",
      "   Connections  0",
      "   Last Action",
      "",
      "",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(Label(kLabelServerLine), "Server: 127.0.0.1 on Port: 0");
}

// A server with a cluster node has two rows more: the node's role and
// leader, and what the replicated databases hold.
TEST_F(StatusWindowState, ClusterRowsShowTheRoleTheLeaderAndTheMemory) {
  AddListener("127.0.0.1");
  window_ = CreateStatusWindow(ServerLineText(listeners_, 0), nullptr, true);
  ASSERT_NE(window_, nullptr);
  ClusterView follower;
  follower.role = "follower";
  follower.leaderId = 1;
  follower.leaderAddress = "10.0.0.1:9001";
  ClusterView leader = follower;
  leader.role = "leader";
  leader.leaderId = 2;
  ClusterView alone;
  alone.role = "joining";
  window::SetLabelText(window_, kLabelCluster, ClusterRoleText(2, follower));
  window::SetLabelText(window_, kLabelReplicated, ClusterMemoryText(3 << 19, 1024ull << 20));

  std::istringstream panel(window::Render(window_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(panel, line);)
    lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[9], "       Cluster  node 2 follower; leader 1 10.0.0.1:9001");
  EXPECT_EQ(lines[11], "    Replicated  1.5 MiB of 1024.0 MiB");
  EXPECT_EQ(ClusterRoleText(2, leader), "node 2 leader");
  EXPECT_EQ(ClusterRoleText(3, alone), "node 3 joining; no leader");
  EXPECT_EQ(ClusterMemoryText(0, 0), "0.0 MiB, no bound");
}

}  // namespace
