#include "services/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace kelm;

namespace {

constexpr uint32_t kIndexMask = kHandleSlots - 1;
constexpr uint32_t kGenerations = UINT32_MAX >> kHandleIndexBits;

TEST(Handles, IssueLookupRelease) {
  HandleTable table;
  int a = 0, b = 0;
  uint32_t ha = table.Issue(&a);
  uint32_t hb = table.Issue(&b);
  ASSERT_NE(ha, 0u);
  ASSERT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(table.Lookup(ha), &a);
  EXPECT_EQ(table.Lookup(hb), &b);

  EXPECT_EQ(table.Release(ha), &a);
  EXPECT_EQ(table.Lookup(ha), nullptr);
  EXPECT_EQ(table.Release(ha), nullptr) << "a handle is released once";
  EXPECT_EQ(table.Lookup(hb), &b) << "releasing one handle leaves the others";
}

TEST(Handles, ZeroAndUnknownValuesAreRefused) {
  HandleTable table;
  int a = 0;
  EXPECT_EQ(table.Issue(nullptr), 0u);
  uint32_t h = table.Issue(&a);
  ASSERT_NE(h, 0u);
  // The first slot has index 0: its handle is still not 0, and the values 0
  // and "index 0 with another generation" name nothing.
  EXPECT_EQ(h & kIndexMask, 0u);
  const uint32_t unknown[] = {0, h + (1u << kHandleIndexBits), h + 1, kIndexMask, UINT32_MAX};
  for (uint32_t value : unknown) {
    SCOPED_TRACE(value);
    EXPECT_EQ(table.Lookup(value), nullptr);
    EXPECT_EQ(table.Release(value), nullptr);
  }
  EXPECT_EQ(table.Lookup(h), &a) << "refused releases leave the live handle alone";
}

TEST(Handles, StaleHandleStaysDeadWhenItsSlotIsReused) {
  HandleTable table;
  int a = 0, b = 0;
  uint32_t old = table.Issue(&a);
  table.Release(old);
  uint32_t reused = table.Issue(&b);
  ASSERT_EQ(reused & kIndexMask, old & kIndexMask) << "the released slot is taken again";
  EXPECT_NE(reused, old);
  EXPECT_EQ(table.Lookup(old), nullptr);
  EXPECT_EQ(table.Release(old), nullptr);
  EXPECT_EQ(table.Lookup(reused), &b) << "a stale release must not end the new handle";
}

TEST(Handles, ReleasedSlotsAreReusedOldestFirst) {
  HandleTable table;
  int objects[5] = {};
  uint32_t h[5];
  for (int i = 0; i < 5; ++i) h[i] = table.Issue(&objects[i]);
  table.Release(h[3]);
  table.Release(h[1]);
  table.Release(h[4]);
  int x = 0;
  EXPECT_EQ(table.Issue(&x) & kIndexMask, h[3] & kIndexMask);
  EXPECT_EQ(table.Issue(&x) & kIndexMask, h[1] & kIndexMask);
  EXPECT_EQ(table.Issue(&x) & kIndexMask, h[4] & kIndexMask);
  EXPECT_EQ(table.Issue(&x) & kIndexMask, 5u) << "then fresh slots";
}

TEST(Handles, GenerationsWrapWithoutEverIssuingZero) {
  HandleTable table;
  int a = 0;
  uint32_t first = table.Issue(&a);
  std::set<uint32_t> seen{first};
  uint32_t h = first;
  for (uint32_t i = 1; i < kGenerations; ++i) {
    table.Release(h);
    h = table.Issue(&a);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(seen.insert(h).second) << "value repeated after " << i << " reuses";
  }
  table.Release(h);
  EXPECT_EQ(table.Issue(&a), first) << "a value comes back only after every generation";
}

TEST(Handles, ManyHandlesAcrossChunksUntilTheTableIsFull) {
  HandleTable table;
  static int object;
  std::vector<uint32_t> handles;
  handles.reserve(kHandleSlots);
  for (uint32_t i = 0; i < kHandleSlots; ++i) {
    uint32_t h = table.Issue(&object);
    ASSERT_NE(h, 0u) << "at " << i;
    handles.push_back(h);
  }
  EXPECT_EQ(table.Issue(&object), 0u) << "every slot is taken";
  std::vector<uint32_t> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "all distinct";
  for (uint32_t i = 0; i < kHandleSlots; i += 997) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.Lookup(handles[i]), &object);
  }
  EXPECT_EQ(table.Release(handles[12345]), &object);
  uint32_t again = table.Issue(&object);
  EXPECT_EQ(again & kIndexMask, handles[12345] & kIndexMask) << "a released slot serves again";
}

// Readers look up a set of long-lived handles and the handles a churning
// thread issues and releases, while another thread churns as well. A live
// handle must always give its own object, a stale one nothing or (while its
// release is under way) its own object, never another's.
TEST(Handles, ConcurrentLookupsWhileOthersIssueAndRelease) {
  HandleTable table;
  constexpr int kStable = 64;
  constexpr int kObjects = 1024;
  constexpr int kChurn = 20000;
  static int stable[kStable];
  static int objects[kObjects];
  uint32_t stableHandles[kStable];
  for (int i = 0; i < kStable; ++i) stableHandles[i] = table.Issue(&stable[i]);

  // The latest churned handle and the number of its object, as one word.
  std::atomic<uint64_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};

  auto churn = [&](bool publish) {
    std::vector<uint32_t> ring;
    for (int k = 0; k < kChurn; ++k) {
      uint32_t h = table.Issue(&objects[k % kObjects]);
      if (h == 0) {
        wrong.fetch_add(1);
        continue;
      }
      if (publish) published.store(uint64_t(k % kObjects) << 32 | h, std::memory_order_release);
      ring.push_back(h);
      if (ring.size() > 32) {
        if (!table.Release(ring.front())) wrong.fetch_add(1);
        ring.erase(ring.begin());
      }
    }
    for (uint32_t h : ring) table.Release(h);
  };
  auto reader = [&] {
    while (!done.load(std::memory_order_acquire)) {
      for (int i = 0; i < kStable; ++i) {
        if (table.Lookup(stableHandles[i]) != &stable[i]) wrong.fetch_add(1);
      }
      uint64_t pair = published.load(std::memory_order_acquire);
      if (pair == 0) continue;
      void* found = table.Lookup(static_cast<uint32_t>(pair));
      if (found && found != &objects[pair >> 32]) wrong.fetch_add(1);
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  std::thread publisher(churn, true);
  std::thread other(churn, false);
  publisher.join();
  other.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(table.Release(stableHandles[i]), &stable[i]);
}

}  // namespace
