// Start-up and shutdown of the server process, on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kelm::server {

// The exit code of a start that failed: no configuration file, or nothing
// could be listened on.
constexpr int32_t kExitStartFailed = 1;

// Answers a command line that asks about the program instead of running
// it: "--help" or "--version" as the first argument prints the text to
// `out` and returns true; the server then ends with 0 without reading its
// configuration or listening. Any other command line returns false and is
// not consulted further (the server is configured by its file alone).
bool AnswerCommandLine(int argc, const char* const* argv, std::FILE* out);

// Starts the server in order: directs the log (beside the configuration file
// when standard error is the panel's terminal), reads the configuration,
// builds the engine, opens the listeners, starts the worker, creates the
// status window, tells the service manager it is ready, runs the window's
// loop until it is closed, then shuts down: stops the sessions, closes every
// client connection, stops the worker, closes every socket and waits
// (bounded, kSessionDrainMs) for the session threads to end. Start-up, the
// end of start-up without a listener, and the shutdown with its cause are
// logged. Returns the process's exit code: 0 after an ordinary close,
// kExitStartFailed when the configuration file is missing or no listener
// opened. SIGINT, SIGTERM and SIGHUP close the window; one that arrives
// during start-up closes it as soon as it is shown (and dismisses a message
// box that waits for Enter).
int32_t ServerMain();

// The most time shutdown waits for session threads to end after their
// sockets were shut down (they normally end at once).
constexpr uint32_t kSessionDrainMs = 5000;

}  // namespace kelm::server
