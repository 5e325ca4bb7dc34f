// Message boxes: a title and a text shown to the operator.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm {

constexpr uint32_t kMbIconExclamation = 48;  // OK button, exclamation (warning) icon

// Writes the title and text to standard error; when standard input and
// standard error are both terminals, waits until the operator presses Enter.
// When standard error is the journal (LogToJournal, known once the log has
// been started), writes nothing: a service has nobody to see a box, and the
// server logs each event it shows in one, with the level the journal needs.
void MessageBox(std::string_view title, std::string_view text, uint32_t style);

}  // namespace kelm
