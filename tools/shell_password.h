// Asking for the password on the terminal without showing it.
//
// Threads: call from the main thread only; it changes signal dispositions
// and the terminal's modes for the duration of the call.
#pragma once

#include <string>

namespace shell {

// Writes `prompt` to the controlling terminal (/dev/tty, so that it works
// while standard input is a pipe), reads one line with echo off and restores
// the terminal, also when a signal (Ctrl-C) ends the wait: the signal then
// takes its usual effect after the terminal is restored. The line end is not
// part of the password. Returns false with *error set when there is no
// terminal to ask on or the input ends before a line.
bool ReadPassword(const char* prompt, std::string* password, std::string* error);

// Overwrites the bytes of `secret` and empties it.
void WipeSecret(std::string* secret);

}  // namespace shell
