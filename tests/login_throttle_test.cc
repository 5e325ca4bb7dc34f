// The slowing of failed logins, by address, on a clock of the test's own.
#include "protocol/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/server_fixture.h"

namespace kelm::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, DelaysGrowAfterFiveFailuresUpToTwoSeconds) {
  LoginThrottle throttle;
  const Clock::time_point start{};
  const milliseconds expected[] = {
      milliseconds(0),    milliseconds(0),    milliseconds(0),    milliseconds(0),   milliseconds(0),
      milliseconds(0),    milliseconds(125),  milliseconds(250),  milliseconds(500), milliseconds(1000),
      milliseconds(2000), milliseconds(2000), milliseconds(2000), milliseconds(2000)};
  for (size_t failures = 0; failures < std::size(expected); ++failures) {
    SCOPED_TRACE(failures);
    const Clock::time_point now = start + seconds(1) * static_cast<int>(failures);
    EXPECT_EQ(throttle.DelayFor("10.0.0.1", now), expected[failures]);
    throttle.Failed("10.0.0.1", now);
  }
  // Another address is not slowed, and neither is this one once a minute
  // has passed since its failures, or once it logged in.
  EXPECT_EQ(throttle.DelayFor("10.0.0.2", start + seconds(14)), milliseconds(0));
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", start + seconds(14) + seconds(60)), milliseconds(0));
  for (int i = 0; i < 8; ++i) throttle.Failed("10.0.0.1", start + seconds(80));
  EXPECT_GT(throttle.DelayFor("10.0.0.1", start + seconds(80)), milliseconds(0));
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", start + seconds(80)), milliseconds(0));
}

TEST(LoginThrottle, ItsLongestDelayIsASetting) {
  LoginThrottle throttle(milliseconds(300));
  const Clock::time_point start{};
  for (int i = 0; i < 12; ++i) throttle.Failed("10.0.0.1", start);
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", start), milliseconds(300));
}

TEST(LoginThrottle, OnlyFailuresWithinTheLastMinuteCount) {
  LoginThrottle throttle;
  const Clock::time_point start{};
  // One failure every 15 s: never more than four within a minute.
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point now = start + seconds(15) * i;
    EXPECT_EQ(throttle.DelayFor("10.0.0.1", now), milliseconds(0));
    throttle.Failed("10.0.0.1", now);
  }
}

TEST(LoginThrottle, AFullTableGivesUpItsStalestAddressFirst) {
  LoginThrottle throttle;
  const Clock::time_point start{};
  auto failSixTimes = [&](const std::string& address, Clock::time_point at) {
    for (int i = 0; i < 6; ++i) throttle.Failed(address, at);
  };
  failSixTimes("stalest", start);
  for (size_t i = 1; i < LoginThrottle::kMaxAddresses; ++i) {
    failSixTimes("a" + std::to_string(i), start + seconds(1));
  }
  EXPECT_GT(throttle.DelayFor("stalest", start + seconds(2)), milliseconds(0));
  failSixTimes("newcomer", start + seconds(2));
  EXPECT_EQ(throttle.DelayFor("stalest", start + seconds(2)), milliseconds(0));
  EXPECT_GT(throttle.DelayFor("newcomer", start + seconds(2)), milliseconds(0));
  EXPECT_GT(throttle.DelayFor("a1", start + seconds(2)), milliseconds(0));
}

}  // namespace
}  // namespace kelm::server

// Through the real server: an address that keeps failing waits before each
// login is checked, while the sessions already open are served on.
namespace {

TEST(LoginThrottleServer, AGuessingAddressWaitsAndHoldsUpNobodyElse) {
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=t.db", "SECURITY=alice|right"})}))
      << server.error();
  kelm::Client working = ConnectTo(server);
  uint32_t db = 0;
  ASSERT_TRUE(working.Use("alice", "right", "t.db", &db).ok());

  kelm::Client guesser = ConnectTo(server);
  // Five failures are free, the next four wait 125, 250, 500 and 1000 ms.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(guesser.ValidateUser("alice", "guess").ok());
  // The tenth waits 2 s before its password is looked at; meanwhile the open
  // session is served.
  std::atomic<bool> answered{false};
  std::thread guess([&] {
    EXPECT_FALSE(guesser.ValidateUser("alice", "guess").ok());
    answered = true;
  });
  EXPECT_TRUE(working.Exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  EXPECT_FALSE(answered.load());
  guess.join();
  EXPECT_EQ(CountOf(server.Stderr(), "Refused VALIDATEUSER"), 10u) << server.Stderr();
  // The right password, once it has waited its turn, clears the address.
  EXPECT_TRUE(guesser.ValidateUser("alice", "right").ok());
  EXPECT_TRUE(guesser.Use("alice", "right", "t.db", &db).ok());
}

}  // namespace
