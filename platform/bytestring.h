// Counted byte strings, the text form that crosses the exported C functions.
//
// A string is a pointer to its first byte. The 4 bytes before it hold the
// length as an unsigned 32-bit integer in host order; two NUL bytes follow the
// last byte, so the text can be read as a NUL-terminated narrow or UTF-16
// string. The bytes may hold anything, NUL included. A null pointer is the
// empty text. Safe from any thread; a string belongs to whoever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelm {

namespace bytestring {

// A new string holding `length` bytes copied from `data` (zero bytes when
// `data` is null). Null when memory is short or length exceeds 2^32 - 8.
char* Alloc(const void* data, size_t length);

// Releases a string made by bytestring::Alloc; null is ignored.
void Free(char* text);

// The length in bytes; 0 for null.
uint32_t Length(const char* text);

// The bytes of a string as a view (empty for null).
inline std::string_view View(const char* text) {
  return text ? std::string_view(text, Length(text)) : std::string_view();
}

}  // namespace bytestring

}  // namespace kelm
