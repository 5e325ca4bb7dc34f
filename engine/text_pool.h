// A small pool of threads that does work handed off by the threads serving
// requests, so that one request's work runs on several cores: a SELECT's
// stepping thread hands its batches of typed values here to be turned into
// the rows' text form (engine/result_set.h). The engine owns one pool; a
// test may build its own.
//
// Each task is posted under an owner (the object whose state it touches);
// Cancel drops the owner's tasks not yet begun and waits for those running,
// so the owner may free its state after it. Tasks of one owner may run in
// any order and at once on several threads.
//
// Threads: Post and Cancel from any thread. The pool's lock is a leaf: it is
// never held while a task runs, so a task may take any lock, and a caller
// may post or cancel with its own locks held as long as no task of the
// caller's own waits for them (Cancel waits for the owner's running tasks).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace kelm::server {

class TextPool {
 public:
  // A pool of `threads` threads, or of as many as could be started (a pool
  // of none runs nothing: see threads()).
  explicit TextPool(size_t threads);
  // Drops the tasks not yet begun and waits for the running ones.
  ~TextPool();
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // The threads a pool for this machine has: one less than its cores (the
  // thread that hands off work is busy too), at least one and at most eight.
  static size_t MachineThreads();

  size_t threads() const { return threads_.size(); }

  // Queues `task`, to run once on one of the pool's threads.
  // REQUIRES: threads() > 0.
  void Post(const void* owner, std::function<void()> task) KELM_EXCLUDES(lock_);

  // Drops `owner`'s tasks that have not begun and returns once none of its
  // tasks runs.
  void Cancel(const void* owner) KELM_EXCLUDES(lock_);

 private:
  struct Task {
    const void* owner;
    std::function<void()> run;
  };
  void Run() KELM_EXCLUDES(lock_);

  Mutex lock_;
  CondVar queued_;    // signalled for each task posted, and to stop
  CondVar finished_;  // signalled whenever a task ends
  std::deque<Task> tasks_ KELM_GUARDED_BY(lock_);
  std::vector<const void*> running_ KELM_GUARDED_BY(lock_);  // the owner of each task now running
  bool stopping_ KELM_GUARDED_BY(lock_) = false;
  std::vector<std::thread> threads_;  // set by the constructor only
};

}  // namespace kelm::server
