#include "platform/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

using namespace kelm;

namespace {

// A datagram socket standing in for the service manager's, bound to a path
// or (with a leading "@") to a name in the abstract namespace.
class FakeManager {
 public:
  explicit FakeManager(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, name.data(), name.size());
    if (name[0] == '@') where.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), size) == 0;
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~FakeManager() {
    if (fd_ >= 0) close(fd_);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or "" when none comes within 5 s.
  std::string Receive() const {
    char buffer[512];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelm_notify_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ServiceNotify, SendsTheStateToAPathOrAnAbstractName) {
  const std::string names[] = {dir_ + "/notify", "@kelm_notify_test/" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FakeManager manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1"));
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
  }
}

TEST_F(ServiceNotify, NothingIsSentWithoutAUsableSocket) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  const std::string cases[] = {
      "",                           // empty
      "@",                          // an abstract name needs more than the "@"
      "relative/notify",            // neither a path from / nor abstract
      dir_ + "/nobody-listens",     // nothing bound there
      "/" + std::string(200, 'x'),  // longer than a socket address holds
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
  }
}

}  // namespace
