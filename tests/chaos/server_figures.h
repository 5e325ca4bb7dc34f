// What the soak and the kill loop read about the server process they run:
// its resident memory, open descriptors and threads, from /proc. Every call
// reads afresh; safe from any thread.
#pragma once

#include <sys/types.h>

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
