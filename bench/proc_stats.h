// Readings of a process's memory and threads from /proc, for the memory
// figures of the benchmark harness: resident and peak resident size and the
// thread count from /proc/<pid>/status, the proportional share of memory from
// /proc/<pid>/smaps_rollup, the CPU time from /proc/<pid>/stat, the children
// of a process, and the reset of the peak. Every call reads afresh; safe from any thread.
#pragma once

#include <sys/types.h>

#include <vector>

struct ProcessStatus {
  long rssKb = -1;    // VmRSS
  long peakKb = -1;   // VmHWM: the peak of VmRSS since start or the last reset
  long threads = -1;  // Threads
};

// The status of `pid`; fields that cannot be read stay -1.
ProcessStatus ReadProcessStatus(pid_t pid);

// The process's proportional share of the memory it maps (Pss: pages shared
// with n processes count 1/n each), in KiB; -1 when it cannot be read. Summed
// over a group of processes it counts shared memory once.
long ReadPssKb(pid_t pid);

// Makes the peak resident size start again from the current size. False when
// the system refuses (the process is not ours, or the kernel is too old).
bool ResetPeakRss(pid_t pid);

// The CPU time, user and system, that `pid` (all its threads) has used so
// far, in seconds; -1 when it cannot be read.
double ReadCpuSeconds(pid_t pid);

// The CPU time, user and system, that this process (all its threads) has
// used so far, in seconds, to the microsecond.
double OwnCpuSeconds();

// The processes whose parent is `parent`.
std::vector<pid_t> ChildProcesses(pid_t parent);
