#include "services/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/memory.h"

using namespace kelm;

namespace {

// The keys of `list` in walking order.
std::vector<std::string> Keys(const List* list) {
  std::vector<std::string> keys;
  for (ListEntry* entry = list::GetFirst(list); entry; entry = list::GetNext(entry)) {
    std::string key;
    list::GetItemInfo(entry, &key, nullptr);
    keys.push_back(key);
  }
  return keys;
}

struct ListFixture : ::testing::Test {
  List* list = list::Create(0, 0);
  ~ListFixture() override { list = list::Destroy(list); }

  // Adds entries "a", "b", ... with data 1, 2, ...
  std::vector<ListEntry*> Fill(int count) {
    std::vector<ListEntry*> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back(
          list::Add(list, std::string(1, static_cast<char>('a' + i)), static_cast<uintptr_t>(i + 1)));
    }
    return entries;
  }
};

TEST_F(ListFixture, KeepsInsertionOrderAndCount) {
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list::GetFirst(list), nullptr);
  EXPECT_EQ(list::GetCount(list), 0);
  Fill(4);
  EXPECT_EQ(Keys(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(list::GetCount(list), 4);
  EXPECT_EQ(list::GetNext(nullptr), nullptr);
}

TEST_F(ListFixture, GetItemInfoCopiesKeyAndData) {
  std::string binary_key("k\0\xFF", 3);
  ListEntry* entry = list::Add(list, binary_key, 0xDEADBEEF);
  ASSERT_NE(entry, nullptr);

  std::string key = "stale";
  uintptr_t data = 7;
  list::GetItemInfo(entry, &key, &data);
  EXPECT_EQ(key, binary_key);
  EXPECT_EQ(data, 0xDEADBEEFu);

  // Either output may be left out.
  key.clear();
  list::GetItemInfo(entry, &key, nullptr);
  EXPECT_EQ(key, binary_key);
  data = 0;
  list::GetItemInfo(entry, nullptr, &data);
  EXPECT_EQ(data, 0xDEADBEEFu);

  // A null entry yields an empty key and data 0.
  key = "stale";
  data = 7;
  list::GetItemInfo(nullptr, &key, &data);
  EXPECT_EQ(key, "");
  EXPECT_EQ(data, 0u);
}

TEST_F(ListFixture, RecordReadsDataAsPointer) {
  int record = 42;
  ListEntry* entry = list::Add(list, "r", reinterpret_cast<uintptr_t>(&record));
  EXPECT_EQ(list::Record<int>(entry), &record);
}

TEST_F(ListFixture, FindByKeyIsExactAndReturnsFirstMatch) {
  ListEntry* first = list::Add(list, "user", 1);
  list::Add(list, "User", 2);
  list::Add(list, "user", 3);
  list::Add(list, std::string("us\0er", 5), 4);

  EXPECT_EQ(list::FindByKey(list, "user"), first);
  uintptr_t data = 0;
  list::GetItemInfo(list::FindByKey(list, "User"), nullptr, &data);
  EXPECT_EQ(data, 2u);
  list::GetItemInfo(list::FindByKey(list, std::string("us\0er", 5)), nullptr, &data);
  EXPECT_EQ(data, 4u);
  EXPECT_EQ(list::FindByKey(list, "USER"), nullptr);
  EXPECT_EQ(list::FindByKey(list, "use"), nullptr);
  EXPECT_EQ(list::FindByKey(list, "us"), nullptr);
  EXPECT_EQ(list::FindByKey(list, ""), nullptr);
}

TEST_F(ListFixture, FindByDataReturnsFirstMatch) {
  list::Add(list, "x", 10);
  ListEntry* second = list::Add(list, "y", 20);
  list::Add(list, "z", 20);
  EXPECT_EQ(list::FindByData(list, 20), second);
  EXPECT_EQ(list::FindByData(list, 30), nullptr);
  EXPECT_EQ(list::FindByData(list, 0), nullptr);
}

TEST_F(ListFixture, DeleteKeepsTheRestInOrder) {
  struct Case {
    const char* name;
    int index;  // Of the entry deleted from a list of "a".."d".
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"first", 0, {"b", "c", "d"}},
      {"middle", 2, {"a", "b", "d"}},
      {"last", 3, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list = list::Destroy(list);
    list = list::Create(0, 0);
    std::vector<ListEntry*> entries = Fill(4);
    list::Delete(list, entries[c.index]);
    EXPECT_EQ(Keys(list), c.left);
    EXPECT_EQ(list::GetCount(list), 3);
    const std::string deleted(1, static_cast<char>('a' + c.index));
    EXPECT_EQ(list::FindByKey(list, deleted), nullptr);
    EXPECT_EQ(list::FindByData(list, static_cast<uintptr_t>(c.index + 1)), nullptr);

    // The ends stay right: a new entry goes last.
    list::Add(list, "e", 5);
    std::vector<std::string> expected = c.left;
    expected.push_back("e");
    EXPECT_EQ(Keys(list), expected);
    EXPECT_EQ(list::GetCount(list), 4);
  }
}

TEST_F(ListFixture, DeletingEveryEntryLeavesAUsableEmptyList) {
  std::vector<ListEntry*> entries = Fill(3);
  for (ListEntry* entry : entries) list::Delete(list, entry);
  EXPECT_EQ(list::GetFirst(list), nullptr);
  EXPECT_EQ(list::GetCount(list), 0);
  list::Add(list, "again", 1);
  EXPECT_EQ(Keys(list), std::vector<std::string>{"again"});
}

TEST(ListTest, NullListActsEmpty) {
  EXPECT_EQ(list::GetFirst(nullptr), nullptr);
  EXPECT_EQ(list::GetCount(nullptr), 0);
  EXPECT_EQ(list::FindByKey(nullptr, "a"), nullptr);
  EXPECT_EQ(list::FindByData(nullptr, 1), nullptr);
  EXPECT_EQ(list::Add(nullptr, "a", 1), nullptr);
  list::Delete(nullptr, nullptr);
  EXPECT_EQ(list::Destroy(nullptr), nullptr);
}

TEST(ListTest, DestroyLeavesDataToItsOwner) {
  List* list = list::Create(0, 0);
  auto* record = static_cast<char*>(MemAlloc(16));
  ASSERT_NE(record, nullptr);
  list::Add(list, "record", reinterpret_cast<uintptr_t>(record));
  list = list::Destroy(list);
  EXPECT_EQ(list, nullptr);
  // Still the caller's: writing and freeing it is sound (the sanitizer builds
  // would report a block the list had freed).
  record[0] = 'x';
  MemFree(record);
}

TEST(ListTest, CountMayBeReadBesideLockedChanges) {
  constexpr int kEntries = 20000;
  List* list = list::Create(0, 0);
  std::mutex lock;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kEntries; ++i) {
      std::lock_guard<std::mutex> hold(lock);
      list::Add(list, "k", static_cast<uintptr_t>(i));
    }
    done = true;
  });
  int32_t last = 0;
  bool monotonic = true;
  while (!done) {
    int32_t count = list::GetCount(list);
    if (count < last || count > kEntries) monotonic = false;
    last = count;
  }
  writer.join();
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(list::GetCount(list), kEntries);
  list = list::Destroy(list);
}

}  // namespace
