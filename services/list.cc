#include "services/list.h"

#include <atomic>
#include <new>

namespace kelm {

struct ListEntry {
  std::string key;
  uintptr_t data;
  ListEntry* previous;
  ListEntry* next;
};

struct List {
  ListEntry* first = nullptr;
  ListEntry* last = nullptr;
  // Atomic so that list::GetCount may read it beside changes made under the
  // owner's lock.
  std::atomic<int32_t> count{0};
};

List* list::Create(int32_t, int32_t) { return new (std::nothrow) List; }

List* list::Destroy(List* list) {
  if (!list) return nullptr;
  ListEntry* entry = list->first;
  while (entry) {
    ListEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete list;
  return nullptr;
}

ListEntry* list::Add(List* list, std::string_view key, uintptr_t data) {
  if (!list) return nullptr;
  auto* entry = new (std::nothrow) ListEntry{std::string(key), data, list->last, nullptr};
  if (!entry) return nullptr;
  if (list->last) {
    list->last->next = entry;
  } else {
    list->first = entry;
  }
  list->last = entry;
  list->count.fetch_add(1, std::memory_order_relaxed);
  return entry;
}

ListEntry* list::GetFirst(const List* list) { return list ? list->first : nullptr; }

ListEntry* list::GetNext(const ListEntry* entry) { return entry ? entry->next : nullptr; }

int32_t list::GetCount(const List* list) { return list ? list->count.load(std::memory_order_relaxed) : 0; }

void list::GetItemInfo(const ListEntry* entry, std::string* key, uintptr_t* data) {
  if (key) *key = entry ? entry->key : std::string();
  if (data) *data = entry ? entry->data : 0;
}

ListEntry* list::FindByKey(const List* list, std::string_view key) {
  for (ListEntry* entry = list::GetFirst(list); entry; entry = entry->next) {
    if (entry->key == key) return entry;
  }
  return nullptr;
}

ListEntry* list::FindByData(const List* list, uintptr_t data) {
  for (ListEntry* entry = list::GetFirst(list); entry; entry = entry->next) {
    if (entry->data == data) return entry;
  }
  return nullptr;
}

void list::Delete(List* list, ListEntry* entry) {
  if (!list || !entry) return;
  if (entry->previous) {
    entry->previous->next = entry->next;
  } else {
    list->first = entry->next;
  }
  if (entry->next) {
    entry->next->previous = entry->previous;
  } else {
    list->last = entry->previous;
  }
  list->count.fetch_sub(1, std::memory_order_relaxed);
  delete entry;
}

}  // namespace kelm
