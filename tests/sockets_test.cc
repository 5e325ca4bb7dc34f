// The socket-number registry: how numbers are handed out and reused, and the
// two-step close that never lets a number or descriptor be reused under a
// thread still using it.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace kelm;

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int32_t NextAfter(int32_t number) { return number % kMaxSocketNumber + 1; }

class SocketRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    peer_ = fds[1];
  }
  void TearDown() override {
    close(fd_);
    close(peer_);
  }
  // A new descriptor for the same socket, to register.
  int Dup() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

  int fd_ = -1;
  int peer_ = -1;
};

TEST_F(SocketRegistry, NumbersCountUpWrapAroundAndSkipThoseInUse) {
  const int32_t held = sockets::Register(Dup());
  ASSERT_GE(held, 1);
  ASSERT_LE(held, kMaxSocketNumber);
  // Once round the whole range and a little further: each number is the one
  // after the last, kMaxSocketNumber is followed by 1, and the number still
  // registered is skipped.
  int32_t last = held;
  for (int i = 0; i < kMaxSocketNumber + 10; ++i) {
    int32_t expected = NextAfter(last);
    if (expected == held) expected = NextAfter(expected);
    const int32_t number = sockets::Register(Dup());
    ASSERT_EQ(number, expected) << "registration " << i;
    sockets::Close(number);
    last = number;
  }
  sockets::Close(held);
}

TEST_F(SocketRegistry, ClosedNumberInUseKeepsItsDescriptorAndIsNotReused) {
  const int fd = Dup();
  const int32_t number = sockets::Register(fd);
  ASSERT_NE(number, 0);
  {
    SocketUse use(number);
    ASSERT_EQ(use.fd(), fd);
    sockets::Close(number);
    EXPECT_FALSE(sockets::IsRegistered(number));
    // The descriptor stays open under its user, already shut down.
    EXPECT_TRUE(IsOpen(fd));
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    // New users of the number find it gone.
    EXPECT_EQ(SocketUse(number).fd(), -1);
    char buffer[4];
    EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), kRecvError);
    EXPECT_FALSE(sockets::Send(number, "x", 1, nullptr, 0));
    // However many numbers are handed out meanwhile, this one is not.
    for (int i = 0; i < kMaxSocketNumber; ++i) {
      const int32_t other = sockets::Register(Dup());
      ASSERT_NE(other, 0);
      ASSERT_NE(other, number);
      sockets::Close(other);
    }
  }
  // The last user gone, the descriptor is closed (checked before anything
  // else could open a descriptor under its number).
  EXPECT_FALSE(IsOpen(fd));
}

TEST_F(SocketRegistry, RegisteringWhenEveryNumberIsTakenGivesZero) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = kMaxSocketNumber + 64;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed) GTEST_SKIP() << "the process may not open " << needed << " files";
    limit.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<int32_t> numbers;
  for (int i = 0; i < kMaxSocketNumber; ++i) {
    const int32_t number = sockets::Register(Dup());
    ASSERT_NE(number, 0) << "registration " << i;
    numbers.push_back(number);
  }
  const int spare = Dup();
  EXPECT_EQ(sockets::Register(spare), 0);
  EXPECT_TRUE(IsOpen(spare));  // still the caller's
  close(spare);
  sockets::Close(numbers[100]);
  EXPECT_EQ(sockets::Register(Dup()), numbers[100]);
  sockets::CloseAll();
  for (int32_t number : numbers) ASSERT_FALSE(sockets::IsRegistered(number));
}

TEST_F(SocketRegistry, ReceiveResults) {
  const int32_t number = sockets::Register(Dup());
  ASSERT_NE(number, 0);
  {
    SocketUse use(number);
    timeval shortWait{0, 50 * 1000};
    ASSERT_EQ(setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
  }
  char buffer[8];
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), kRecvTimeout);
  ASSERT_EQ(send(peer_, "abc", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), 3);
  // The peer's end closes; the test's own descriptor of this end is still
  // open, so only the peer's close ends the stream.
  close(peer_);
  peer_ = -1;
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), kRecvClosed);
  sockets::Close(number);
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), kRecvError);
  EXPECT_EQ(sockets::Receive(0, buffer, sizeof buffer), kRecvError);
  EXPECT_EQ(sockets::Receive(kMaxSocketNumber + 1, buffer, sizeof buffer), kRecvError);
}

// A bounded Receive answers what is there, what comes within its wait, or
// a time-out, whatever the socket's own time-out; afterwards the unbounded
// Receive waits under the socket's own again.
TEST_F(SocketRegistry, BoundedReceiveResults) {
  const int32_t number = sockets::Register(Dup());
  ASSERT_NE(number, 0);
  const auto timeoutMs = [number] {
    SocketUse use(number);
    timeval timeout{};
    socklen_t size = sizeof timeout;
    EXPECT_EQ(getsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
    return timeout.tv_sec * 1000 + timeout.tv_usec / 1000;
  };
  {
    SocketUse use(number);
    timeval own{30, 0};
    ASSERT_EQ(setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &own, sizeof own), 0);
  }
  char buffer[8];
  struct Case {
    const char* name;
    const char* sent;  // before the receive
    uint32_t waitMs;
    ssize_t expected;
  };
  const Case cases[] = {
      {"nothing there, no wait", "", 0, kRecvTimeout},
      {"bytes there, no wait", "ab", 0, 2},
      {"nothing comes within the wait", "", 50, kRecvTimeout},
      {"bytes there, a wait", "abc", 50, 3},
      {"nothing comes within another wait", "", 20, kRecvTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t length = strlen(c.sent);
    if (length > 0) {
      ASSERT_EQ(send(peer_, c.sent, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    }
    EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer, c.waitMs), c.expected);
  }
  // Bytes that come while a bounded Receive waits are taken at once.
  std::thread sender([this] { send(peer_, "late", 4, MSG_NOSIGNAL); });
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer, 30'000), 4);
  sender.join();
  ASSERT_EQ(send(peer_, "xyz", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(sockets::Receive(number, buffer, sizeof buffer), 3);
  EXPECT_EQ(timeoutMs(), 30'000);
  sockets::Close(number);
}

// A send must make progress: within each send time-out the peer takes
// another kProgressBytes of the message (or the rest), or the send fails
// and the socket is shut down. The sending end's buffer is kept small, so
// that what the peer reads is what the send gets to hand over.
class SendProgress : public ::testing::Test {
 protected:
  static constexpr int kWindowMs = 500;
  static constexpr size_t kMessage = 1 << 20;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval window{0, kWindowMs * 1000};
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &window, sizeof window), 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    number_ = sockets::Register(fds[0]);
    ASSERT_NE(number_, 0);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    sockets::Close(number_);
    close(peer_);
  }

  // Sends the message from another thread.
  void StartSending() {
    sender_ = std::thread([this] {
      const std::string message(kMessage, 'm');
      sent_ = sockets::Send(number_, "head", 4, message.data(), message.size()) ? 1 : 0;
    });
  }

  // Reads `pace` bytes at a time, `gapMs` apart, until the send has ended,
  // then the rest as fast as it comes, up to the end of the message or of
  // the stream. Returns how many bytes it read.
  size_t ReadAtPace(size_t pace, int gapMs) {
    std::string buffer(pace, '\0');
    size_t total = 0;
    while (total < kMessage + 4) {
      const bool sending = sent_.load() < 0;
      size_t taken = 0;
      while (taken < pace && total < kMessage + 4) {
        const ssize_t got = recv(peer_, buffer.data(), pace - taken, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return total;
        taken += static_cast<size_t>(got);
        total += static_cast<size_t>(got);
      }
      if (sending) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return total;
  }

  int32_t number_ = 0;
  int peer_ = -1;
  std::thread sender_;
  std::atomic<int> sent_{-1};  // -1 while sending, then 1 or 0
};

TEST_F(SendProgress, AReaderThatTakesTooLittleIsCutOff) {
  StartSending();
  // 4 KiB every 50 ms is 40 KiB a window: each read lets a little more go,
  // which would once have started a fresh wait every time.
  const size_t total = ReadAtPace(4096, 50);
  sender_.join();
  EXPECT_EQ(sent_.load(), 0);
  EXPECT_LT(total, kMessage);
  // The socket was shut down: nothing more goes out on it.
  EXPECT_FALSE(sockets::Send(number_, "x", 1, nullptr, 0));
}

TEST_F(SendProgress, AReaderThatKeepsTakingGetsItAll) {
  StartSending();
  // 64 KiB every 50 ms: ten times what each window asks for, and the whole
  // message takes longer than one window.
  const size_t total = ReadAtPace(64 * 1024, 50);
  sender_.join();
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(total, kMessage + 4);
}

TEST_F(SocketRegistry, PeerTextNamesTheClientsAddressAndPort) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  sockaddr_in own{};
  size = sizeof own;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &size), 0);
  const int32_t number = sockets::Register(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_NE(number, 0);

  EXPECT_EQ(SocketPeerText(number), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
  const int32_t local = sockets::Register(Dup());
  EXPECT_EQ(SocketPeerText(local), "unknown") << "not an IPv4 socket";
  sockets::Close(local);
  sockets::Close(number);
  EXPECT_EQ(SocketPeerText(number), "unknown") << "no longer registered";
  EXPECT_EQ(SocketPeerText(0), "unknown");
  close(client);
  close(listener);
}

}  // namespace
