// The slowing of failed logins, by address, on a clock of the test's own.
#include "protocol/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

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
