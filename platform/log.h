// The operator's log: one line per event (start-up, listeners, refused
// logins, clean-ups, shutdown), each written whole, from any thread.
//
// Lines go to standard error, so that a service manager's journal gets them.
// When standard error is the terminal the status panel draws on (standard
// output is a terminal, and the same one), they are appended to a log file
// instead, so that they neither disturb the panel nor get lost. Each line
// carries its level: the "<N>" prefix of sd-daemon when standard error is the
// journal (JOURNAL_STREAM names it), otherwise the local time and a word:
//
//   <4>Refused USE from 127.0.0.1:51234, user "bob", database "shop.db"
//   2024-05-01 12:00:00 warning: Refused USE from 127.0.0.1:51234, user ...
//
// Threads: LogStart on the main thread while no other thread logs; LogWrite,
// LogToStandardError, LogToJournal and LogQuoted from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// The levels of syslog(3) that the server uses; the value is the "<N>" prefix.
enum class LogLevel : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// At most this many bytes of a client-supplied text appear in a line.
constexpr size_t kLogQuotedLimit = 64;

// Decides where the lines go from here on, as above: to `filePath` (opened
// for appending, created when missing) when standard error is the panel's
// terminal, otherwise to standard error. When the file cannot be opened, the
// lines go to standard error, the first of them saying why. Until it is
// called, lines go to standard error with plain level words. Calling it again
// decides anew.
void LogStart(const std::string& filePath);

// True when the lines go to standard error rather than to the log file.
bool LogToStandardError();

// True when the lines go to standard error and it is the journal.
bool LogToJournal();

// Writes one line: the level, then `text`. Control bytes in `text` are written
// as \xHH, so a line never breaks. Text that a client supplied goes through
// LogQuoted first. A line that cannot be written is dropped: the log never
// stops the server.
void LogWrite(LogLevel level, std::string_view text);

// `text` as a client-supplied value appears in a line: in double quotes, with
// printable ASCII as it is except `"` and `\`, which get a `\` in front, and
// every other byte as \xHH; only its first kLogQuotedLimit bytes, followed by
// "..." after the closing quote when it was longer.
std::string LogQuoted(std::string_view text);

}  // namespace kelm
