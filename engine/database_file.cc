#include "engine/database_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "platform/log.h"

namespace kelm::server {

namespace {

// The turn the calling thread holds, if any. Each thread has its own, so it
// needs no lock; a thread holds at most one turn.
struct HeldTurn {
  const DatabaseFile* file = nullptr;
  TurnMode mode = TurnMode::kShared;
};
thread_local HeldTurn t_heldTurn;

#if KELM_ASSERT_TURNS
// Logs what went wrong with the turns, then aborts: SQLite would otherwise
// run on a connection without the exclusion that keeps it to one thread.
[[noreturn]] void TurnAssertionFailed(const std::string& what) {
  LogWrite(LogLevel::kError, what);
  std::abort();
}
#endif

}  // namespace

// The group connection goes first: its busy handler refers to this object.
DatabaseFile::~DatabaseFile() { groupConnection.reset(); }

bool DatabaseFile::HeldByThisThread(TurnMode needed) const {
  return t_heldTurn.file == this && (needed == TurnMode::kShared || t_heldTurn.mode == TurnMode::kExclusive);
}

size_t DatabaseFile::Waiting() const {
  MutexLock hold(lock_);
  return waiting_;
}

TurnCounts DatabaseFile::Counts() const {
  MutexLock hold(lock_);
  return counts_;
}

void DatabaseFile::NoteTransactionState(sqlite3* connection) {
  AssertTurnHeld(*this, TurnMode::kShared);
  const bool open = sqlite3_txn_state(connection, "main") != SQLITE_TXN_NONE;
  MutexLock hold(lock_);
  auto found = std::find(openTransactions_.begin(), openTransactions_.end(), connection);
  if (open && found == openTransactions_.end()) {
    openTransactions_.push_back(connection);
  } else if (!open && found != openTransactions_.end()) {
    openTransactions_.erase(found);
  }
}

void DatabaseFile::ForgetConnection(const sqlite3* connection) {
  AssertTurnHeld(*this, TurnMode::kExclusive);
  MutexLock hold(lock_);
  std::erase(openTransactions_, connection);
}

bool DatabaseFile::OtherConnectionInTransaction(const sqlite3* connection) const {
  MutexLock hold(lock_);
  return std::any_of(openTransactions_.begin(), openTransactions_.end(),
                     [connection](const sqlite3* open) { return open != connection; });
}

bool DatabaseFile::Admits(TurnMode mode) const {
  return !writer_ && (mode == TurnMode::kShared || readers_ == 0);
}

void DatabaseFile::Enter(TurnMode mode) {
  if (mode == TurnMode::kExclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

DatabaseFile::Waiter* DatabaseFile::Unlink() {
  Waiter* front = first_;
  first_ = front->next;
  if (!first_) last_ = nullptr;
  front->next = nullptr;
  --waiting_;
  return front;
}

void DatabaseFile::Serve(Waiter* waiter) {
  MutexLock hold(lock_);
  waiter->served = true;
  // Signalled under the lock, as a grant is: the record is the waiter's.
  waiter->ready.Signal();
}

void DatabaseFile::Requeue(const std::vector<Waiter*>& waiters) {
  if (waiters.empty()) return;
  MutexLock hold(lock_);
  for (size_t i = 0; i + 1 < waiters.size(); ++i) waiters[i]->next = waiters[i + 1];
  waiters.back()->next = first_;
  if (!first_) last_ = waiters.back();
  first_ = waiters.front();
  waiting_ += waiters.size();
}

bool DatabaseFile::BeginTurn(TurnMode mode, QueuedWrite* write) {
#if KELM_ASSERT_TURNS
  if (t_heldTurn.file) {
    TurnAssertionFailed("A thread that holds a database file turn asked for another one");
  }
#endif
  {
    MutexLock hold(lock_);
    ++counts_.taken;
    // Only an empty queue lets a turn start at once: one that arrives while
    // others wait goes behind them, even when it could run beside those
    // running now.
    if (!first_ && Admits(mode)) {
      Enter(mode);
    } else {
      Waiter waiter(mode, write);
      if (last_) {
        last_->next = &waiter;
      } else {
        first_ = &waiter;
      }
      last_ = &waiter;
      ++waiting_;
      ++counts_.waited;
      // The turn that frees the file takes the waiter out of the queue and
      // counts it as running before it signals, so nothing can overtake it.
      while (!waiter.granted && !waiter.served) {
        waiter.ready.Wait(lock_);
        ++counts_.wakeups;
      }
      if (waiter.served) return false;
    }
  }
  t_heldTurn = {this, mode};
  return true;
}

void DatabaseFile::EndTurn(TurnMode mode) {
  t_heldTurn = {};
  MutexLock hold(lock_);
  if (mode == TurnMode::kExclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  // The front of the queue gets the file: a writer once the last turn has
  // ended, a reader at once, and the readers right behind a reader with it.
  while (first_ && Admits(first_->mode)) {
    Waiter* granted = Unlink();
    Enter(granted->mode);
    granted->granted = true;
    // Signalled under the lock: the record lives on the waiter's stack, and
    // the waiter may return and discard it as soon as it sees `granted`.
    granted->ready.Signal();
  }
}

DatabaseFiles::DatabaseFiles() : table_(std::make_shared<Table>()) {}

std::shared_ptr<DatabaseFile> DatabaseFiles::FindOrAdd(dev_t device, ino_t inode) {
  std::shared_ptr<DatabaseFile> file;
  MutexLock hold(table_->lock);
  std::weak_ptr<DatabaseFile>& entry = table_->files[{device, inode}];
  // A pointer that dies under the table's lock would run the deleter, which
  // takes that lock: `file` lives until after the lock is released.
  file = entry.lock();
  if (!file) {
    // The deleter takes the entry out of the table, unless a new object for
    // the same file has taken its place, then deletes the object.
    file =
        std::shared_ptr<DatabaseFile>(new DatabaseFile(device, inode), [table = table_](DatabaseFile* gone) {
          {
            MutexLock hold(table->lock);
            auto found = table->files.find({gone->device(), gone->inode()});
            if (found != table->files.end() && found->second.expired()) table->files.erase(found);
          }
          delete gone;
        });
    entry = file;
  }
  return file;
}

std::shared_ptr<DatabaseFile> DatabaseFiles::Of(sqlite3* connection) {
  const char* name = sqlite3_db_filename(connection, "main");
  if (!name || !*name) return std::shared_ptr<DatabaseFile>(new DatabaseFile(0, 0));
  struct stat status;
  if (stat(name, &status) != 0) return nullptr;
  return FindOrAdd(status.st_dev, status.st_ino);
}

size_t DatabaseFiles::Listed() const {
  MutexLock hold(table_->lock);
  return table_->files.size();
}

FileTurn::FileTurn(DatabaseFile& file, TurnMode mode, QueuedWrite* write)
    : file_(file), mode_(mode), held_(file_.BeginTurn(mode_, write)) {}

FileTurn::~FileTurn() {
  if (held_) file_.EndTurn(mode_);
}

#if KELM_ASSERT_TURNS
void AssertTurnHeld(const DatabaseFile& file, TurnMode needed, const char* callerFile, int callerLine) {
  if (!file.HeldByThisThread(needed)) {
    TurnAssertionFailed(std::string(needed == TurnMode::kExclusive
                                        ? "SQLite was called without the database file's exclusive turn"
                                        : "SQLite was called without a turn of the database file") +
                        " at " + callerFile + ":" + std::to_string(callerLine));
  }
}
#endif

}  // namespace kelm::server
