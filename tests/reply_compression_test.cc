// The choice between a gzip'd and a plain reply: the rule on its own (rates
// and sizes in, choice out), and a connection's figures as its sends and
// compressions feed them.
#include "protocol/reply_compression.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace kelm::server;

namespace {

constexpr double kMB = 1e6;

// Word text at ISA-L's level 1: about 430 MB/s, 0.41 of the plain size.
constexpr double kCompressRate = 430 * kMB;
constexpr double kWordRatio = 0.41;

TEST(CompressionPays, RatesAndSizesInChoiceOut) {
  struct Case {
    const char* what;
    size_t bytes;
    CompressionOutlook outlook;
    bool pays;
  };
  const Case cases[] = {
      // Nothing seen yet: compress, which is how the figures are learnt.
      {"nothing seen", 550'000, {}, true},
      {"compressor not seen", 550'000, {12.5 * kMB, 0, 0}, true},
      {"wire not seen", 550'000, {0, kCompressRate, kWordRatio}, true},
      // Too small to shrink, whatever the link.
      {"tiny, nothing seen", 100, {}, false},
      {"just under the floor on a slow link",
       kLeastCompressedReply - 1,
       {1 * kMB, kCompressRate, 0.5},
       false},
      {"at the floor on a slow link", kLeastCompressedReply, {1 * kMB, kCompressRate, 0.5}, true},
      // 100 Mbit/s: saved 0.59 / 12.5 MB/s per byte against 1 / 430 MB/s.
      {"100 Mbit/s, word text", 550'000, {12.5 * kMB, kCompressRate, kWordRatio}, true},
      {"100 Mbit/s, random text", 550'000, {12.5 * kMB, 490 * kMB, 0.73}, true},
      // Loopback: the wire takes 1.5 GB/s, far more than gzip saves.
      {"loopback, word text", 550'000, {1500 * kMB, kCompressRate, kWordRatio}, false},
      {"loopback, random text", 5'500'000, {1500 * kMB, 490 * kMB, 0.73}, false},
      // Either side of the break-even, 430 x 0.59 = 253.7 MB/s.
      {"just below break-even", 550'000, {250 * kMB, kCompressRate, kWordRatio}, true},
      {"just above break-even", 550'000, {260 * kMB, kCompressRate, kWordRatio}, false},
      // A slow compressor (a loaded server) loses where a fast one wins.
      {"1 Gbit/s, fast compressor", 550'000, {125 * kMB, kCompressRate, kWordRatio}, true},
      {"1 Gbit/s, slow compressor", 550'000, {125 * kMB, 150 * kMB, kWordRatio}, false},
      // Data that does not shrink never pays.
      {"nothing saved", 550'000, {1 * kMB, kCompressRate, 1.0}, false},
      {"grows", 550'000, {1 * kMB, kCompressRate, 1.02}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompressionPays(c.bytes, c.outlook), c.pays);
  }
}

TEST(ReplyCompression, ModesOverrideTheRule) {
  struct Case {
    ReplyCompressionMode mode;
    size_t bytes;
    bool offered;
  };
  const Case cases[] = {
      {ReplyCompressionMode::kAlways, 1, true},       {ReplyCompressionMode::kAlways, 100, true},
      {ReplyCompressionMode::kAlways, 550'000, true}, {ReplyCompressionMode::kNever, 550'000, false},
      {ReplyCompressionMode::kNever, 100, false},     {ReplyCompressionMode::kAuto, 100, false},
      {ReplyCompressionMode::kAuto, 550'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << ", " << c.bytes << " bytes");
    ReplyCompression compression(c.mode);
    EXPECT_EQ(compression.Offer(c.bytes), c.offered);
  }
  // Only the rule's own choice watches sends: the others never look at the
  // link.
  EXPECT_TRUE(ReplyCompression(ReplyCompressionMode::kAuto).WatchesSend(ReplyCompression::kLeastWatchedSend));
  EXPECT_FALSE(
      ReplyCompression(ReplyCompressionMode::kAuto).WatchesSend(ReplyCompression::kLeastWatchedSend - 1));
  EXPECT_FALSE(ReplyCompression(ReplyCompressionMode::kAlways).WatchesSend(1 << 20));
  EXPECT_FALSE(ReplyCompression(ReplyCompressionMode::kNever).WatchesSend(1 << 20));
}

constexpr size_t kPlain = 550'000;
constexpr size_t kPacked = 225'500;

// One compression of a batch of word text at kCompressRate.
void CompressOnce(ReplyCompression& compression) {
  compression.Compressed(kPlain, kPacked, static_cast<double>(kPlain) / kCompressRate);
}

// A fast link: every send leaves the queue empty at once.
TEST(ReplyCompression, FastLinkDeclinesAndProbesNowAndThen) {
  ReplyCompression compression;
  ASSERT_TRUE(compression.Offer(kPlain));
  CompressOnce(compression);
  compression.AfterSend(10.0, 10.0 + 150e-6, kPacked, {0, -1});
  EXPECT_GT(compression.outlook().wireBytesPerSecond, 1000 * kMB);
  EXPECT_FALSE(compression.WantsQueueBefore());
  // Declined for kProbeEvery - 1 replies, then one is offered to refresh
  // the compressor's figures, and the count starts again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i < ReplyCompression::kProbeEvery; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(compression.Offer(kPlain));
    }
    EXPECT_TRUE(compression.Offer(kPlain));
    CompressOnce(compression);
  }
  // The floor holds whatever the probe count.
  for (int i = 0; i < 2 * ReplyCompression::kProbeEvery; ++i) ASSERT_FALSE(compression.Offer(100));
}

// A link held to 100 Mbit/s: the queue stays full, and what the peer
// acknowledged between two looks that found it so is the link's rate.
TEST(ReplyCompression, SlowLinkIsMeasuredBetweenFullQueues) {
  ReplyCompression compression;
  CompressOnce(compression);
  const double rate = 12.5 * kMB;
  int64_t acked = 1'000'000;
  double now = 5.0;
  compression.AfterSend(now - 0.0002, now, kPacked, {2'000'000, acked});
  EXPECT_TRUE(compression.WantsQueueBefore());
  EXPECT_EQ(compression.outlook().wireBytesPerSecond, 0) << "one look is no rate yet";
  for (int i = 0; i < 3; ++i) {
    compression.BeforeSend(now + 0.010, {1'900'000, -1});
    now += 0.040;
    acked += static_cast<int64_t>(rate * 0.040);
    compression.AfterSend(now - 0.0002, now, kPacked, {2'000'000, acked});
    EXPECT_NEAR(compression.outlook().wireBytesPerSecond, rate, rate * 1e-6);
    EXPECT_TRUE(compression.Offer(kPlain));
  }
}

// A queue found empty before a send ran dry in between: the time since the
// last look was not all spent sending, so it gives no sample.
TEST(ReplyCompression, QueueThatRanDryGivesNoSample) {
  ReplyCompression compression;
  compression.AfterSend(1.0, 1.0002, kPacked, {500'000, 1'000});
  compression.BeforeSend(3.0, {0, -1});
  EXPECT_FALSE(compression.WantsQueueBefore());
  compression.AfterSend(3.0, 3.0002, kPacked, {400'000, 1'000 + 500'000});
  EXPECT_EQ(compression.outlook().wireBytesPerSecond, 0);
}

// A link that slows down: the fast figure gives way to the slow samples
// within a few replies, and compression is chosen again.
TEST(ReplyCompression, FollowsALinkThatSlows) {
  ReplyCompression compression;
  CompressOnce(compression);
  compression.AfterSend(1.0, 1.0 + 200e-6, kPlain, {0, -1});  // 2.75 GB/s at least
  ASSERT_FALSE(compression.Offer(kPlain));
  double now = 2.0;
  int64_t acked = 0;
  compression.AfterSend(now - 0.001, now, kPlain, {3'000'000, acked});
  int repliesUntilChosen = 0;
  while (!compression.Offer(kPlain)) {
    ASSERT_LT(++repliesUntilChosen, 10);
    compression.BeforeSend(now + 0.005, {2'900'000, -1});
    now += 0.044;
    acked += 550'000;  // 12.5 MB/s
    compression.AfterSend(now - 0.001, now, kPlain, {3'000'000, acked});
  }
  EXPECT_LT(compression.outlook().wireBytesPerSecond, kCompressRate * (1 - kWordRatio));
}

// Data that gzip cannot shrink is sent plain even on a slow link.
TEST(ReplyCompression, IncompressibleDataGoesPlainOnASlowLink) {
  ReplyCompression compression;
  compression.Compressed(kPlain, kPlain, static_cast<double>(kPlain) / kCompressRate);
  double now = 1.0;
  compression.AfterSend(now - 0.001, now, kPlain, {3'000'000, 0});
  compression.BeforeSend(now + 0.005, {2'900'000, -1});
  compression.AfterSend(now + 0.043, now + 0.044, kPlain, {3'000'000, 550'000});
  ASSERT_GT(compression.outlook().wireBytesPerSecond, 0);
  EXPECT_EQ(compression.outlook().ratio, 1.0);
  EXPECT_FALSE(compression.Offer(kPlain));
}

}  // namespace
