// The memory account: reservations within a share's quarter, a user's rule
// and the limit of all together, from many threads at once, grains, the
// lifetime of shares that SQLite's blocks name, and the default limit read
// from the machine and the process's cgroup.
#include "services/memory_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kelm;

namespace {

namespace fs = std::filesystem;

class MemoryAccount : public ::testing::Test {
 protected:
  void TearDown() override { memory_account::SetLimit(SIZE_MAX); }
};

TEST_F(MemoryAccount, AShareHoldsAtMostAQuarterOfTheLimit) {
  memory_account::SetLimit(4000);
  EXPECT_EQ(memory_account::Limit(), 4000u);
  EXPECT_EQ(memory_account::ShareLimit(), 1000u);
  memory_account::Share share;
  EXPECT_TRUE(share.Reserve(600));
  EXPECT_TRUE(share.Reserve(400));
  EXPECT_EQ(share.held(), 1000u);
  EXPECT_FALSE(share.Reserve(1));
  EXPECT_EQ(share.held(), 1000u);
  EXPECT_EQ(memory_account::Held(), 1000u);
  share.Release(300);
  EXPECT_FALSE(share.Reserve(301));
  EXPECT_TRUE(share.Reserve(300));
  EXPECT_TRUE(share.Reserve(0));
  EXPECT_FALSE(share.Reserve(SIZE_MAX));
  EXPECT_EQ(memory_account::Held(), 1000u);
}

TEST_F(MemoryAccount, AllSharesTogetherStayWithinTheLimit) {
  memory_account::SetLimit(4000);
  memory_account::Share shares[5];
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(shares[i].Reserve(900));
  // Within its own quarter, but past the limit of all.
  EXPECT_FALSE(shares[4].Reserve(500));
  EXPECT_EQ(shares[4].held(), 0u);
  EXPECT_TRUE(shares[4].Reserve(400));
  EXPECT_EQ(memory_account::Held(), 4000u);
  EXPECT_FALSE(shares[0].Reserve(1));
  shares[1].Release(900);
  EXPECT_TRUE(shares[4].Reserve(500));
  EXPECT_EQ(memory_account::Held(), 3600u);
}

TEST_F(MemoryAccount, AShareGivesBackWhatItHoldsWhenItEnds) {
  {
    memory_account::Share share;
    ASSERT_TRUE(share.Reserve(12345));
    EXPECT_EQ(memory_account::Held(), 12345u);
  }
  EXPECT_EQ(memory_account::Held(), 0u);
}

// A lower limit set while bytes are held keeps them, and refuses more.
TEST_F(MemoryAccount, ANewLimitHoldsForLaterReservations) {
  memory_account::Share share;
  ASSERT_TRUE(share.Reserve(1000));
  memory_account::SetLimit(2000);
  EXPECT_EQ(share.held(), 1000u);
  EXPECT_FALSE(share.Reserve(1));
  share.Release(600);
  EXPECT_TRUE(share.Reserve(100));
  EXPECT_EQ(share.held(), 500u);
}

// Threads racing for the account never take more than the limit together.
TEST_F(MemoryAccount, RacingReservationsNeverPassTheLimit) {
  static constexpr size_t kLimit = 1 << 20;
  memory_account::SetLimit(kLimit);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<size_t> granted(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&granted, t] {
      memory_account::Share share;
      for (int i = 0; i < 20000; ++i) {
        if (share.Reserve(1000)) {
          granted[t] = std::max(granted[t], share.held());
          EXPECT_LE(memory_account::Held(), kLimit);
        }
        if (i % 3 == 0 && share.held() >= 1000) share.Release(1000);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t most : granted) EXPECT_LE(most, kLimit / 4);
  EXPECT_EQ(memory_account::Held(), 0u);
}

// One user's shares take more than an eighth of the limit only while a
// quarter stays free after the reservation; shares of no user, and of other
// users, are held to the limit of all alone.
TEST_F(MemoryAccount, AUsersSharesLeaveAQuarterFree) {
  memory_account::SetLimit(8000);  // an eighth 1000, a quarter (also one share's most) 2000
  memory_account::User a;
  memory_account::User b;
  memory_account::Share a1, a2, a3, a4, b1, nobody;
  for (memory_account::Share* share : {&a1, &a2, &a3, &a4}) share->BindUser(&a);
  b1.BindUser(&b);
  struct Step {
    const char* name;
    memory_account::Share* share;
    size_t bytes;
    bool granted;
  };
  const Step steps[] = {
      {"within a's eighth", &a1, 1000, true},
      {"beyond it, 5000 free after", &a2, 2000, true},
      {"3000 free after", &a3, 2000, true},
      {"1500 free after: refused", &a4, 1500, false},
      {"2000 free after", &a4, 1000, true},
      {"b within its eighth, whatever a holds", &b1, 1000, true},
      {"b beyond it, 1000 free after: refused", &b1, 1, false},
      {"no user: only the limit", &nobody, 999, true},
      {"the limit is full", &nobody, 2, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = step.share->held();
    EXPECT_EQ(step.share->Reserve(step.bytes), step.granted);
    EXPECT_EQ(step.share->held(), before + (step.granted ? step.bytes : 0));
  }
  EXPECT_EQ(a.held(), 6000u);
  EXPECT_EQ(b.held(), 1000u);
  EXPECT_EQ(memory_account::Held(), 7999u);
  a3.Release(2000);
  EXPECT_EQ(a.held(), 4000u);
  EXPECT_TRUE(b1.Reserve(1));  // 2000 free after
}

// A share bound to a user later brings what it holds along, and gives it
// back to the user as it goes.
TEST_F(MemoryAccount, BindingAUserCountsWhatTheShareHolds) {
  memory_account::SetLimit(8000);
  memory_account::User user;
  {
    memory_account::Share share;
    ASSERT_TRUE(share.Reserve(700));
    share.BindUser(&user);
    EXPECT_EQ(user.held(), 700u);
    memory_account::User other;
    share.BindUser(&other);  // bound once: no change
    EXPECT_EQ(share.user(), &user);
    EXPECT_EQ(other.held(), 0u);
    share.Release(200);
    EXPECT_EQ(user.held(), 500u);
  }
  EXPECT_EQ(user.held(), 0u);
  EXPECT_EQ(memory_account::Held(), 0u);
}

// With a large limit, a share takes the account's memory a grain at a time:
// small reservations stay inside the share, the account holds a few grains
// more than the share at most, and all of it comes back.
TEST_F(MemoryAccount, AShareTakesTheAccountInGrains) {
  memory_account::SetLimit(size_t{1} << 30);
  const size_t grain = memory_account::Grain();
  ASSERT_EQ(grain, 64u * 1024);
  memory_account::User user;
  {
    memory_account::Share share;
    share.BindUser(&user);
    ASSERT_TRUE(share.Reserve(100));
    EXPECT_EQ(memory_account::Held(), grain);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(share.Reserve(100));
    EXPECT_EQ(share.held(), 100100u);
    EXPECT_GE(memory_account::Held(), share.held());
    EXPECT_LE(memory_account::Held(), share.held() + 2 * grain);
    EXPECT_EQ(user.held(), memory_account::Held());
    for (int i = 0; i < 1000; ++i) share.Release(100);
    EXPECT_LE(memory_account::Held(), 100 + 2 * grain);
  }
  EXPECT_EQ(memory_account::Held(), 0u);
  EXPECT_EQ(user.held(), 0u);
  memory_account::SetLimit(8 << 20);
  EXPECT_EQ(memory_account::Grain(), 0u);  // small limits are counted exactly
}

// A share from NewShare outlives its last owner while blocks name it, and
// gives everything back once the last block goes.
TEST_F(MemoryAccount, AShareLivesWhileBlocksNameIt) {
  memory_account::SetLimit(8000);
  memory_account::User user;
  std::shared_ptr<memory_account::Share> share = memory_account::NewShare();
  share->BindUser(&user);
  memory_account::Share* raw = share.get();
  ASSERT_TRUE(raw->Reserve(300));
  raw->AddBlock();
  share.reset();
  EXPECT_EQ(raw->held(), 300u);  // still alive: AddressSanitizer would tell otherwise
  raw->Release(300);
  raw->DropBlock();
  EXPECT_EQ(memory_account::Held(), 0u);
  EXPECT_EQ(user.held(), 0u);
}

// A cgroup tree of files under a temporary root.
class CgroupMemoryMax : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelm_cgroup_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& cgroup, const std::string& text) {
    fs::create_directories(root_ + cgroup);
    std::ofstream(root_ + cgroup + "/memory.max") << text;
  }

  std::string root_;
};

TEST_F(CgroupMemoryMax, ReadsTheFileOfTheUnifiedCgroup) {
  Write("/system.slice/kelm.service", "536870912\n");
  Write("/unlimited", "max\n");
  Write("/", "1073741824\n");
  Write("/odd", "lots\n");
  struct Case {
    const char* name;
    std::string list;
    std::optional<size_t> bytes;
  };
  const Case cases[] = {
      {"v2 only", "0::/system.slice/kelm.service\n", 536870912},
      {"v1 lines first", "12:memory:/elsewhere\n1:name=systemd:/x\n0::/system.slice/kelm.service\n",
       536870912},
      {"without a line end", "0::/system.slice/kelm.service", 536870912},
      {"the root of a namespace", "0::/\n", 1073741824},
      {"max is no limit", "0::/unlimited\n", std::nullopt},
      {"not a number", "0::/odd\n", std::nullopt},
      {"no such cgroup", "0::/gone\n", std::nullopt},
      {"v1 only", "4:memory:/system.slice/kelm.service\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_account::CgroupMemoryMax(c.list, root_), c.bytes);
  }
}

TEST(DefaultLimit, IsHalfOfWhatTheProcessMayUse) {
  const size_t physical =
      static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  const size_t limit = memory_account::DefaultLimit();
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, physical / 2);
  std::ifstream file("/proc/self/cgroup");
  const std::string list((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::optional<size_t> cgroup = memory_account::CgroupMemoryMax(list, "/sys/fs/cgroup");
  EXPECT_EQ(limit, std::min(physical, cgroup.value_or(SIZE_MAX)) / 2);
}

}  // namespace
