// The accepted connections: each one taken out and closed once, by its
// session's end or by CloseAll, whichever comes first; the live sessions
// counted until their threads are done.
#include "server/connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/sockets.h"
#include "tests/eventually.h"

using namespace kelm;
using namespace kelm::server;

namespace {

// A connected pair of sockets; `number` is the server's end, registered.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    number = sockets::Register(fds[0]);
    peer = fds[1];
  }
  ~Pair() { close(peer); }
  int32_t number = 0;
  int peer = -1;
};

// A session that serves until its connection ends: it reads until the peer
// closes or the socket is shut down.
void ReadUntilGone(int32_t number) {
  char byte;
  while (sockets::Receive(number, &byte, 1) > 0) {
  }
}

TEST(Connections, ASessionThatEndsClosesAndForgetsItsConnection) {
  Connections connections;
  std::atomic<int> ended{0};
  std::vector<Pair> pairs(3);
  const uint32_t peers[] = {0x0100007F, 0x0200007F, 0x0100007F};  // 127.0.0.1, 127.0.0.2, 127.0.0.1
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint64_t id = connections.Add(pairs[i].number, peers[i]);
    EXPECT_TRUE(connections.Run(id, ReadUntilGone, [&] { ++ended; }));
  }
  EXPECT_EQ(connections.Count(), 3);
  EXPECT_EQ(connections.CountFrom(peers[0]), 2);
  EXPECT_EQ(connections.CountFrom(peers[1]), 1);
  EXPECT_EQ(connections.CountFrom(0x0300007F), 0);
  // The client of the first one goes: its session ends and closes its socket.
  close(pairs[0].peer);
  pairs[0].peer = -1;
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1; }));
  EXPECT_EQ(connections.Count(), 2);
  EXPECT_EQ(connections.CountFrom(peers[0]), 1);
  EXPECT_FALSE(sockets::IsRegistered(pairs[0].number));
  // Shutdown wakes the others; each is closed once and ends once.
  connections.CloseAll();
  EXPECT_EQ(connections.Count(), 0);
  EXPECT_TRUE(connections.WaitForSessions(30000));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(connections.LiveSessions(), 0);
  for (const Pair& pair : pairs) EXPECT_FALSE(sockets::IsRegistered(pair.number));
}

TEST(Connections, AConnectionClosedBeforeItsSessionRanIsNotServed) {
  Connections connections;
  Pair pair;
  const uint64_t id = connections.Add(pair.number, 0x0100007F);
  connections.CloseAll();
  std::atomic<bool> served{false};
  std::atomic<bool> ended{false};
  EXPECT_TRUE(connections.Run(
      id, [&](int32_t) { served = true; }, [&] { ended = true; }));
  EXPECT_TRUE(connections.WaitForSessions(30000));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(served.load());
}

}  // namespace
