// Handle tables: 32-bit values that stand for objects wherever an object must
// be named across the wire or the exported functions, so that no address ever
// leaves the process and a value that was never issued, or was released, is
// recognised as such.
//
// A handle holds a slot index in its low kHandleIndexBits bits and the slot's
// generation above them; 0 is never issued. Released slots are reused in the
// order they were released, and each reuse takes the next generation, so a
// stale value is refused until its slot has been reused 4095 times.
//
// Threads: every function may be called from any thread. Issue and Release
// serialise on the table's own mutex; Lookup takes no lock and costs a few
// loads. A Lookup that races with the Release of the same handle may return
// the object as it is being released: callers that release objects others may
// still use arrange for that themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/mutex.h"

namespace kelm {

constexpr int kHandleIndexBits = 20;
constexpr uint32_t kHandleSlots = 1u << kHandleIndexBits;  // at most this many live objects

class HandleTable {
 public:
  HandleTable();
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle for `object` (not null), or 0 when every slot is taken.
  uint32_t Issue(void* object) KELM_EXCLUDES(lock_);

  // The object of a live handle, or null.
  void* Lookup(uint32_t handle) const;

  // Ends the handle and returns its object, or null when it was not live.
  void* Release(uint32_t handle) KELM_EXCLUDES(lock_);

 private:
  struct Slot {
    std::atomic<uint32_t> handle{0};     // the live handle in this slot, or 0
    std::atomic<void*> object{nullptr};  // its object
    uint32_t generation = 0;             // last generation issued; guarded by lock_
  };
  static constexpr uint32_t kChunkSlots = 4096;
  static constexpr uint32_t kChunks = kHandleSlots / kChunkSlots;

  Slot* SlotAt(uint32_t index) const;

  Mutex lock_;
  // Chunks are allocated on demand and never move, so Lookup can read them
  // without the lock. Each pointer is written once, under lock_.
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  uint32_t nextFresh_ KELM_GUARDED_BY(lock_) = 0;         // first never-used index
  std::deque<uint32_t> released_ KELM_GUARDED_BY(lock_);  // reusable indices, oldest first
};

}  // namespace kelm
