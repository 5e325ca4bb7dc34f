// Waiting by polling, as the tests wait for what another thread or process
// does: never a fixed sleep as a guess.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every millisecond until it holds; false when it still does not
// after `timeout`.
template <typename Condition>
bool Eventually(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
