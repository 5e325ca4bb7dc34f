#include "services/handles.h"

#include <new>

namespace kelm {

namespace {

constexpr uint32_t kIndexMask = kHandleSlots - 1;
// Generations run from 1 to kMaxGeneration and then start again at 1, so the
// generation bits of a handle are never all zero and no handle is 0.
constexpr uint32_t kMaxGeneration = UINT32_MAX >> kHandleIndexBits;

}  // namespace

HandleTable::HandleTable() : chunks_(new std::atomic<Slot*>[kChunks]()) {}

HandleTable::~HandleTable() {
  for (uint32_t c = 0; c < kChunks; ++c) delete[] chunks_[c].load(std::memory_order_relaxed);
}

HandleTable::Slot* HandleTable::SlotAt(uint32_t index) const {
  Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

uint32_t HandleTable::Issue(void* object) {
  if (!object) return 0;
  MutexLock hold(lock_);
  uint32_t index;
  if (!released_.empty()) {
    index = released_.front();
    released_.pop_front();
  } else if (nextFresh_ < kHandleSlots) {
    index = nextFresh_;
    std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
    if (!chunk.load(std::memory_order_relaxed)) {
      Slot* fresh = new (std::nothrow) Slot[kChunkSlots];
      if (!fresh) return 0;
      chunk.store(fresh, std::memory_order_release);
    }
    ++nextFresh_;
  } else {
    return 0;
  }
  Slot* slot = SlotAt(index);
  slot->generation = slot->generation % kMaxGeneration + 1;
  uint32_t handle = slot->generation << kHandleIndexBits | index;
  // The object is published before the handle, so a Lookup that sees the
  // handle also sees its object.
  slot->object.store(object, std::memory_order_release);
  slot->handle.store(handle, std::memory_order_release);
  return handle;
}

void* HandleTable::Lookup(uint32_t handle) const {
  if (handle == 0) return nullptr;
  const Slot* slot = SlotAt(handle & kIndexMask);
  if (!slot || slot->handle.load(std::memory_order_acquire) != handle) return nullptr;
  void* object = slot->object.load(std::memory_order_acquire);
  // The slot may have been released and issued again between the two loads;
  // the object read then belongs to another handle, whose generation differs.
  if (slot->handle.load(std::memory_order_acquire) != handle) return nullptr;
  return object;
}

void* HandleTable::Release(uint32_t handle) {
  if (handle == 0) return nullptr;
  MutexLock hold(lock_);
  uint32_t index = handle & kIndexMask;
  Slot* slot = SlotAt(index);
  if (!slot || slot->handle.load(std::memory_order_relaxed) != handle) return nullptr;
  slot->handle.store(0, std::memory_order_release);
  void* object = slot->object.load(std::memory_order_relaxed);
  slot->object.store(nullptr, std::memory_order_release);
  // Should the queue be unable to grow, the index is simply never reused.
  try {
    released_.push_back(index);
  } catch (const std::bad_alloc&) {
  }
  return object;
}

}  // namespace kelm
