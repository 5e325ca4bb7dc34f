// The memory account: how many bytes the server holds for its clients (the
// payloads of requests being received or decompressed, and the rows of the
// results SELECT holds for FETCH), measured against one
// process-wide limit, of which one connection may hold at most a quarter.
// Whoever holds memory for a client reserves it in that client's share before
// allocating it and releases it after freeing it; a reservation that would
// pass either limit is refused and changes nothing.
//
// Safe from any thread: the account and each share are atomic counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "services/export.h"

namespace kelm {

namespace memory_account {

// Sets the limit of all shares together, in bytes. What is already reserved
// stays; later reservations are measured against the new limit. Until it is
// first set there is no limit.
KELM_SERVICES_API void SetLimit(size_t bytes);

// The limit of all shares together, in bytes.
KELM_SERVICES_API size_t Limit();

// The most one share may hold: a quarter of Limit().
KELM_SERVICES_API size_t ShareLimit();

// The bytes reserved now, in all shares together.
KELM_SERVICES_API size_t Held();

// One holder's part of the account: what one connection holds. A share may
// be used from several threads at once.
class KELM_SERVICES_API Share {
 public:
  Share() = default;
  // Gives back to the account whatever the share still holds.
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Reserves `bytes` more. False, with nothing reserved, when the share would
  // pass ShareLimit() or the account would pass Limit().
  bool Reserve(size_t bytes);

  // Gives back `bytes` of what the share holds.
  // REQUIRES: bytes <= held().
  void Release(size_t bytes);

  size_t held() const { return held_.load(); }

 private:
  std::atomic<size_t> held_{0};
};

// The limit when the configuration gives none: half of the machine's physical
// memory, or half of the process's cgroup memory.max when that is smaller.
KELM_SERVICES_API size_t DefaultLimit();

// The memory.max of the cgroup (v2) that `cgroupList`, the text of
// /proc/self/cgroup, names for this process, read from that cgroup's
// directory under `root` (normally /sys/fs/cgroup). Nothing when the list
// names no v2 cgroup, the file cannot be read, or it says "max" (no limit).
KELM_SERVICES_API std::optional<size_t> CgroupMemoryMax(std::string_view cgroupList, const std::string& root);

}  // namespace memory_account

}  // namespace kelm
