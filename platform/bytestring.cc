#include "platform/bytestring.h"

#include <cstdlib>
#include <cstring>

namespace kelm {

namespace {
constexpr size_t kPrefix = sizeof(uint32_t);
constexpr size_t kSuffix = 2;
}  // namespace

char* bytestring::Alloc(const void* data, size_t length) {
  if (length > UINT32_MAX - 8) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kPrefix + length + kSuffix));
  if (!block) return nullptr;
  uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(block, &n, kPrefix);
  char* text = block + kPrefix;
  if (data) {
    std::memcpy(text, data, length);
  } else {
    std::memset(text, 0, length);
  }
  text[length] = 0;
  text[length + 1] = 0;
  return text;
}

void bytestring::Free(char* text) {
  if (text) std::free(text - kPrefix);
}

uint32_t bytestring::Length(const char* text) {
  if (!text) return 0;
  uint32_t n;
  std::memcpy(&n, text - kPrefix, kPrefix);
  return n;
}

}  // namespace kelm
