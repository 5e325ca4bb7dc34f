// Plain mutexes that clang's -Wthread-safety analysis understands
// (platform/thread_annotations.h): a Mutex, the MutexLock that holds one for a
// scope, and a CondVar to wait on with one held. libstdc++'s std::mutex
// carries no annotations, so state guarded by one cannot be checked; these
// wrap it and add nothing else.
//
// Safe from any thread. A Mutex is not recursive: a thread that holds one and
// takes it again deadlocks.
//
// Header only, with no dependency of its own: every layer may use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/thread_annotations.h"

namespace kelm {

// The alignment that keeps locks which different threads take on cache lines
// of their own: two locks on one line would make threads that never share a
// lock still pass the line between their cores on every hold.
inline constexpr size_t kCacheLineBytes = 64;

class KELM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KELM_ACQUIRE() { mutex_.lock(); }
  // Takes the mutex when no one holds it, without waiting; true when taken.
  bool TryLock() KELM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Unlock() KELM_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to the end of the scope.
class KELM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KELM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() KELM_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition to wait for under a Mutex. Wait may return without a Signal
// (a spurious wake-up), so callers wait in a loop on their own condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mutex`, waits for a Signal, and takes `mutex` again before it
  // returns.
  void Wait(Mutex& mutex) KELM_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();  // the caller goes on holding it
  }

  // The same, but returns at `deadline` at the latest.
  void WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) KELM_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    condition_.wait_until(held, deadline);
    held.release();
  }

  // Wakes one thread waiting on this condition, if any.
  void Signal() { condition_.notify_one(); }

  // Wakes every thread waiting on this condition.
  void SignalAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace kelm
