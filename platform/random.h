// Unpredictable numbers from the system's random source (getrandom), for
// values a stranger must not be able to guess, such as the handles a client
// is given. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm {

// A 32-bit value from the system's random source. Waits for the source only
// while the system is still gathering entropy at boot.
uint32_t RandomWord();

// Which of `shards` parts of a table a random handle belongs in: tables that
// many threads look handles up in keep each part under a lock of its own.
constexpr size_t HandleShard(uint32_t handle, size_t shards) { return (handle ^ (handle >> 16)) % shards; }

}  // namespace kelm
