// What the soak and the kill loop share: the figures they read about the
// server process they run (its resident memory, open descriptors and threads,
// from /proc; every call reads afresh), their descriptor limit, and the
// password of the grant they make. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

struct ServerFigures {
  long rssKb = -1;        // VmRSS
  long descriptors = -1;  // entries of /proc/<pid>/fd
  long threads = -1;      // Threads
};

// The figures of `pid`; a figure that cannot be read stays -1.
ServerFigures ReadServerFigures(pid_t pid);

// The smallest of each figure over `readings` readings `gapMs` apart: a
// thread or descriptor on its way out at one reading does not count.
ServerFigures ReadSettledFigures(pid_t pid, int readings, int gapMs);

// Raises this process's soft limit of open descriptors to its hard limit
// (a storm holds many connections open at once). Returns the limit now.
long RaiseDescriptorLimit();

// A password of 16 hexadecimal digits from the system's random source, for
// the one grant of the server a tool starts.
std::string RandomPassword();
