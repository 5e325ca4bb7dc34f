#include "tests/chaos/server_figures.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "bench/proc_stats.h"

ServerFigures ReadServerFigures(pid_t pid) {
  ServerFigures figures;
  const ProcessStatus status = ReadProcessStatus(pid);
  figures.rssKb = status.rssKb;
  figures.threads = status.threads;
  std::error_code error;
  long descriptors = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++descriptors;
  }
  if (!error) figures.descriptors = descriptors;
  return figures;
}

ServerFigures ReadSettledFigures(pid_t pid, int readings, int gapMs) {
  ServerFigures least = ReadServerFigures(pid);
  for (int i = 1; i < readings; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    const ServerFigures next = ReadServerFigures(pid);
    least.rssKb = std::min(least.rssKb, next.rssKb);
    least.descriptors = std::min(least.descriptors, next.descriptors);
    least.threads = std::min(least.threads, next.threads);
  }
  return least;
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

std::string RandomPassword() {
  std::random_device device;
  std::string password;
  for (int i = 0; i < 16; ++i) password += "0123456789abcdef"[device() % 16];
  return password;
}
