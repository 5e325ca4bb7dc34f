// The accounted buffer: its room is always what its share holds for it,
// through growth, cuts, refusals and moves.
#include "services/accounted_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

using namespace kelm;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace {

class AccountedBufferTest : public ::testing::Test {
 protected:
  void TearDown() override { memory_account::SetLimit(SIZE_MAX); }

  static void Fill(AccountedBuffer& buffer, std::string_view text) {
    ASSERT_TRUE(buffer.Grow(buffer.size() + text.size()));
    std::memcpy(buffer.data() + buffer.size(), text.data(), text.size());
    buffer.SetSize(buffer.size() + text.size());
  }

  memory_account::Share share_;
};

TEST_F(AccountedBufferTest, GrowsKeepingItsBytesAndChargesItsShare) {
  AccountedBuffer buffer(&share_);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.share(), &share_);
  Fill(buffer, "abc");
  EXPECT_EQ(share_.held(), 3u);
  ASSERT_TRUE(buffer.Grow(1 << 20));
  EXPECT_EQ(buffer.capacity(), 1u << 20);
  EXPECT_EQ(share_.held(), 1u << 20);
  EXPECT_EQ(buffer.view(), "abc");
  // Asking for less than it has changes nothing.
  ASSERT_TRUE(buffer.Grow(10));
  EXPECT_EQ(buffer.capacity(), 1u << 20);
  Fill(buffer, "def");
  EXPECT_EQ(buffer.view(), "abcdef");
}

TEST_F(AccountedBufferTest, TruncateGivesBackTheRoomBeyond) {
  AccountedBuffer buffer(&share_);
  Fill(buffer, "0123456789");
  ASSERT_TRUE(buffer.Grow(4096));
  buffer.Truncate(20);  // beyond the bytes held: only the room goes
  EXPECT_EQ(buffer.capacity(), 20u);
  EXPECT_EQ(buffer.view(), "0123456789");
  buffer.Truncate(4);
  EXPECT_EQ(buffer.view(), "0123");
  EXPECT_EQ(share_.held(), 4u);
  buffer.Truncate(0);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(share_.held(), 0u);
}

TEST_F(AccountedBufferTest, RefusedGrowthLeavesTheBufferAsItWas) {
  memory_account::SetLimit(4000);
  AccountedBuffer buffer(&share_);
  Fill(buffer, "kept");
  EXPECT_FALSE(buffer.Grow(1001));
  EXPECT_EQ(buffer.view(), "kept");
  EXPECT_EQ(buffer.capacity(), 4u);
  EXPECT_EQ(share_.held(), 4u);
  EXPECT_TRUE(buffer.Grow(1000));
  // Memory the system cannot give is refused too, and nothing stays
  // reserved. (AddressSanitizer's allocator ends the program instead.)
  if (!kSanitized) {
    memory_account::SetLimit(SIZE_MAX);
    EXPECT_FALSE(buffer.Grow(SIZE_MAX / 2));
    EXPECT_EQ(share_.held(), 1000u);
    EXPECT_EQ(buffer.view(), "kept");
  }
}

TEST_F(AccountedBufferTest, ABufferWithoutAShareChargesNobody) {
  AccountedBuffer buffer;
  Fill(buffer, "free");
  EXPECT_EQ(buffer.share(), nullptr);
  EXPECT_EQ(memory_account::Held(), 0u);
}

TEST_F(AccountedBufferTest, MovesTakeTheMemoryAndItsShare) {
  memory_account::Share other;
  AccountedBuffer from(&share_);
  Fill(from, "moved");
  AccountedBuffer to(std::move(from));
  EXPECT_EQ(to.view(), "moved");
  EXPECT_EQ(to.share(), &share_);
  EXPECT_EQ(from.capacity(), 0u);  // left empty, as promised
  EXPECT_EQ(from.share(), &share_);

  AccountedBuffer target(&other);
  Fill(target, "replaced");
  target = std::move(to);
  EXPECT_EQ(target.view(), "moved");
  EXPECT_EQ(target.share(), &share_);
  EXPECT_EQ(other.held(), 0u);
  EXPECT_EQ(share_.held(), 5u);
  { AccountedBuffer ending = std::move(target); }
  EXPECT_EQ(share_.held(), 0u);
}

}  // namespace
