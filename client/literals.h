// Parameters written into SQL text as literals, for servers that bind none
// (the original commands), and the first word of a text. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "client/kelm_database.h"

namespace kelm {

// Appends `value` as an SQL literal: NULL, a number (in parentheses when
// negative), a quoted text ('' doubled; a text holding a NUL byte as
// CAST(X'..' AS TEXT)), a blob as X'..'.
void AppendLiteral(std::string* out, const Value& value);

// `sql` with every placeholder (?, ?NNN, :name, @name, $name) replaced by the
// literal of its parameter: a named one by its name, the others by SQLite's
// numbering of the placeholders. Fails with kErrorInvalidArgument when a
// placeholder has no value or unnamed values are left over.
Status InlineParameters(std::string_view sql, const Parameters& parameters, std::string* out);

// The first word of `sql` past blanks and comments ("" when none), as it
// stands in the text.
std::string_view LeadingWord(std::string_view sql);

}  // namespace kelm
