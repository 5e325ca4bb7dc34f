// Zero-filled memory blocks for the program's records. Safe from any thread;
// a block belongs to whoever holds its address.
#pragma once

#include <cstddef>
#include <string_view>

#include "services/export.h"

namespace kelm {

// A zero-filled block of `size` bytes, or null when memory is short.
KELM_SERVICES_API void* MemAlloc(size_t size);

// Releases the block `*address` points to and sets `*address` to null; a null
// block is ignored.
KELM_SERVICES_API void MemFree(void** address);

template <typename T>
void MemFree(T*& address) {
  void* block = address;
  MemFree(&block);
  address = nullptr;
}

// Stores in `*address` a new block holding `text` and a NUL byte (null when
// memory is short). The previous block, if any, is not released.
void MemString(char** address, std::string_view text);

// A zero-filled record of type T from MemAlloc, or null.
template <typename T>
T* MemAllocRecord() {
  return static_cast<T*>(MemAlloc(sizeof(T)));
}

}  // namespace kelm
