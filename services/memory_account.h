// The memory account: how many bytes the server holds for its clients (the
// payloads of requests being received or decompressed, the rows of the
// results SELECT holds for FETCH, and what SQLite allocates for their
// requests: services/sqlite_memory.h), measured against one process-wide
// limit. Whoever holds memory for a client reserves it in that client's share
// before allocating it and releases it after freeing it; a reservation that
// would pass a limit is refused and changes nothing. The limits:
// - one share (one connection) holds at most a quarter of the limit;
// - all shares together hold at most the limit;
// - the shares of one user (User) together hold more than an eighth of the
//   limit only while a quarter of it stays free after the reservation: a
//   user's connections never take the room the other users need.
//
// A share takes bytes from the account in grains (Grain()), so that the many
// small reservations of one connection touch only the share's own counters
// and not the counters all threads share; the account then holds at most a
// few grains per share more than was reserved.
//
// Safe from any thread: the account, each user and each share are atomic
// counters, and no lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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

// The most one user's shares hold together without condition: an eighth of
// Limit(). Beyond it a user's reservation must leave KeptFree() unreserved.
KELM_SERVICES_API size_t UserPart();

// What a user's reservation beyond UserPart() leaves free: a quarter of
// Limit().
KELM_SERVICES_API size_t KeptFree();

// The bytes a share takes from the account at a time: Limit()/4096, at most
// 64 KiB; 0 (exact) for a limit under 16 MiB or no limit at all.
KELM_SERVICES_API size_t Grain();

// The bytes taken from the account now, by all shares together.
KELM_SERVICES_API size_t Held();

// What the shares of one user name hold together. A User lives as long as
// every share bound to it.
class KELM_SERVICES_API User {
 public:
  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  size_t held() const { return held_.load(); }

 private:
  friend class Share;
  std::atomic<size_t> held_{0};
};

// One holder's part of the account: what one connection holds. A share may
// be used from several threads at once.
//
// A share made by NewShare lives while any owner of its shared pointer does
// and while any block that SQLite allocated for it (AddBlock) is not freed
// yet: SQLite frees some of its memory long after the request that asked for
// it, from whatever thread, and credits the share recorded in the block.
class KELM_SERVICES_API Share {
 public:
  Share() = default;
  // Gives back to the account whatever the share still holds.
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Counts the share's holdings from now on to `user` as well, with what it
  // holds already; a share bound once stays so (a later call changes
  // nothing). REQUIRES: no other thread uses the share meanwhile.
  void BindUser(User* user);
  User* user() const { return user_.load(); }

  // Reserves `bytes` more. False, with nothing reserved, when the share would
  // pass ShareLimit(), the account Limit(), or its user the rule of UserPart().
  bool Reserve(size_t bytes);

  // Gives back `bytes` of what the share holds.
  // REQUIRES: bytes <= held().
  void Release(size_t bytes);

  // The bytes reserved in the share.
  size_t held() const { return held_.load(); }

  // A block of SQLite's that records this share begins or ends: the share
  // outlives every such block.
  void AddBlock() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DropBlock() { Unref(); }

 private:
  friend std::shared_ptr<Share> NewShare();
  // Takes `bytes` more from the account (and the user), or nothing.
  bool Take(size_t bytes, size_t limit);
  // Gives back `bytes` taken.
  void GiveBack(size_t bytes);
  // Gives back what was taken beyond held() and a grain.
  void Trim();
  void Unref();

  std::atomic<size_t> held_{0};
  std::atomic<size_t> taken_{0};  // from the account: held_ rounded up to grains, and a few grains more
  std::atomic<User*> user_{nullptr};
  // The owners (1 for all holders of its shared pointer, or for the scope of
  // a share made otherwise) and the SQLite blocks that name it.
  std::atomic<size_t> refs_{1};
};

// A share that lives as long as its shared pointers and its SQLite blocks.
KELM_SERVICES_API std::shared_ptr<Share> NewShare();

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
