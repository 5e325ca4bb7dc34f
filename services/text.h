// Text helpers shared by the server's layers: the growing byte buffer, "|"
// separated fields and comparisons that fold ASCII letters only. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "services/export.h"

namespace kelm {

// Copies `count` bytes from `address` into `buffer` at offset `used`, growing
// the buffer geometrically when it is too small (so n bytes appended one piece
// at a time cost O(n) in all), and returns used + count. The buffer's size may
// exceed the used length; cut it with buffer.resize(used) when done.
KELM_SERVICES_API size_t AppendStr2(size_t used, std::string& buffer, const void* address, size_t count);

namespace text {

// Field `number` (from 1) of `text` split at every `separator`; empty when the
// text does not reach it.
KELM_SERVICES_API std::string_view Field(std::string_view text, int number, char separator = '|');

// Equal without regard to the letter case of ASCII letters.
KELM_SERVICES_API bool EqualNoCase(std::string_view a, std::string_view b);

// `text` with spaces (character 32 only) removed at both ends.
KELM_SERVICES_API std::string_view TrimSpaces(std::string_view text);

}  // namespace text

}  // namespace kelm
