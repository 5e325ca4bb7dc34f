#include "services/memory.h"

#include <cstdlib>
#include <cstring>

namespace kelm {

void* MemAlloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

void MemFree(void** address) {
  if (!address) return;
  std::free(*address);
  *address = nullptr;
}

void MemString(char** address, std::string_view text) {
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block) {
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
  }
  *address = block;
}

}  // namespace kelm
