// Ctrl-C during a statement, at the terminal: the server is asked to stop
// what it runs for the shell, so the prompt comes back without waiting for
// the statement's end.
//
// The request's own connection waits for its reply, so the cancel goes out
// on a second connection entitled to the database (kelm::Canceller), from a
// thread of its own: the interactive SIGINT handler (shell_input.h) wakes it
// through a pipe, and it sends CANCEL while the shell is busy with a
// statement or dot command, again every half second while the interrupted
// statement goes on (a Ctrl-C just before a request reached the server
// would miss it otherwise). The stopped request then answers
// SQLITE_INTERRUPT, which the shell reports as any failure; the shell's own
// check of the interrupt stops what would follow.
//
// Threads: made and destroyed by the main thread; Busy is marked from the
// main thread, read by the watcher thread (an atomic); the canceller is
// replaced by the main thread and used by the watcher thread, under mutex_.
#pragma once

#include <atomic>
#include <thread>

#include "client/kelm_database.h"
#include "platform/mutex.h"

namespace shell {

class CancelOnInterrupt {
 public:
  // Starts the watcher thread, which takes `canceller`. SIGINT is blocked in
  // that thread, so that the signal reaches the main thread's reads (the
  // line editor needs it there).
  explicit CancelOnInterrupt(kelm::Canceller canceller);
  // Stops the watcher thread.
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

  // Marks the shell busy with a statement or dot command while it lives: a
  // Ctrl-C then cancels on the server; at the prompt it only drops the line.
  class Busy {
   public:
    explicit Busy(CancelOnInterrupt* watcher) : watcher_(watcher) {
      if (watcher_) watcher_->busy_.store(true);
    }
    ~Busy() {
      if (watcher_) watcher_->busy_.store(false);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    CancelOnInterrupt* watcher_;
  };

  // Marks the shell not busy while it lives, for the clean-up after an
  // interrupted statement (releasing a query, rolling back an import),
  // which a repeated cancel must not stop.
  class CleanUp {
   public:
    explicit CleanUp(CancelOnInterrupt* watcher) : watcher_(watcher) {
      if (watcher_) busy_ = watcher_->busy_.exchange(false);
    }
    ~CleanUp() {
      if (watcher_) watcher_->busy_.store(busy_);
    }
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;

   private:
    CancelOnInterrupt* watcher_;
    bool busy_ = false;
  };

  // Takes `canceller` in place of the one in use, once the database's
  // connection was made again.
  void Replace(kelm::Canceller canceller);

 private:
  void Watch();

  kelm::Mutex mutex_;
  kelm::Canceller canceller_ KELM_GUARDED_BY(mutex_);
  int wake_[2] = {-1, -1};  // the pipe the SIGINT handler and the destructor write to
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace shell
