// Unpredictable numbers from the system's random source (getrandom), for
// values a stranger must not be able to guess, such as the handles a client
// is given. Safe from any thread.
#pragma once

#include <cstdint>

namespace kelm {

// A 32-bit value from the system's random source. Waits for the source only
// while the system is still gathering entropy at boot.
uint32_t RandomWord();

// A new handle for a table of live handles (an associative container keyed
// by handle): a random word that is never 0 and not already live.
template <typename Table>
uint32_t UnusedRandomHandle(const Table& live) {
  uint32_t handle;
  do {
    handle = RandomWord();
  } while (handle == 0 || live.count(handle));
  return handle;
}

}  // namespace kelm
