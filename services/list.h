// Lists: ordered sequences of entries, each a key text and a data word wide
// enough for an address. Entries keep insertion order.
//
// A list does not own what its data words point to. A null list handle acts as
// an empty list. A list shared between threads is changed and walked under the
// lock its owner names; list::GetCount alone may run beside such changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "services/export.h"

namespace kelm {

struct List;
struct ListEntry;

namespace list {

// A new empty list, or null when memory is short. `options` and `reserved`
// select nothing; pass 0.
KELM_SERVICES_API List* Create(int32_t options, int32_t reserved);

// Frees the list and its entries, not their data. Returns null, to be stored
// back into the caller's handle.
KELM_SERVICES_API List* Destroy(List* list);

// Appends an entry; returns it, or null when memory is short or list is null.
KELM_SERVICES_API ListEntry* Add(List* list, std::string_view key, uintptr_t data);

// The oldest entry, or null.
KELM_SERVICES_API ListEntry* GetFirst(const List* list);

// The entry after `entry` in insertion order, or null at the end.
KELM_SERVICES_API ListEntry* GetNext(const ListEntry* entry);

// The number of entries (0 for null).
KELM_SERVICES_API int32_t GetCount(const List* list);

// Copies the entry's key and data out; either pointer may be null.
KELM_SERVICES_API void GetItemInfo(const ListEntry* entry, std::string* key, uintptr_t* data);

// The first entry whose key equals `key` byte for byte, or null.
ListEntry* FindByKey(const List* list, std::string_view key);

// The first entry whose data equals `data`, or null.
KELM_SERVICES_API ListEntry* FindByData(const List* list, uintptr_t data);

// Removes and frees the entry; its data stays the caller's.
// REQUIRES: entry belongs to list.
KELM_SERVICES_API void Delete(List* list, ListEntry* entry);

// The data word of an entry as a pointer to a record.
template <typename T>
T* Record(const ListEntry* entry) {
  uintptr_t data = 0;
  GetItemInfo(entry, nullptr, &data);
  return reinterpret_cast<T*>(data);
}

}  // namespace list

}  // namespace kelm
