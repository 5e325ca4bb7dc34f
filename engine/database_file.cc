#include "engine/database_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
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

// The calling session's mark: its address names the session (a session runs
// its requests on a thread of its own) as the owner of the transactions it
// leaves open and as a waiter.
thread_local char t_session;

// A session waiting for the transactions of a file, and on which of its
// connections.
struct TransactionWaiter {
  const DatabaseFile* file;
  const sqlite3* connection;
};

#if KELM_ASSERT_TURNS
// Logs what went wrong with the turns, then aborts: SQLite would otherwise
// run on a connection without the exclusion that keeps it to one thread.
[[noreturn]] void TurnAssertionFailed(const std::string& what) {
  LogWrite(LogLevel::kError, what);
  std::abort();
}
#endif

}  // namespace

// The sessions waiting for the transactions of the files of one table, by
// session. Its lock is taken before any file's own lock.
struct TransactionWaits {
  Mutex lock;
  std::map<const void*, TransactionWaiter> waiters KELM_GUARDED_BY(lock);
};

// The group connection goes first: its busy handler refers to this object.
DatabaseFile::~DatabaseFile() { groupConnection.reset(); }

bool DatabaseFile::HeldByThisThread(TurnMode needed) const {
  return t_heldTurn.file == this && (needed == TurnMode::kShared || t_heldTurn.mode == TurnMode::kExclusive);
}

size_t DatabaseFile::Waiting() const {
  MutexLock hold(lock_);
  return waiting_;
}

size_t DatabaseFile::Parked() const {
  MutexLock hold(lock_);
  size_t parked = 0;
  for (const Waiter* waiter = firstParked_; waiter; waiter = waiter->next) ++parked;
  return parked;
}

TurnCounts DatabaseFile::Counts() const {
  MutexLock hold(lock_);
  return counts_;
}

void DatabaseFile::NoteTransactionState(sqlite3* connection, bool readKeepsBackNoWriter) {
  AssertTurnHeld(*this, TurnMode::kShared);
  const int state = sqlite3_txn_state(connection, "main");
  const bool open = state == SQLITE_TXN_WRITE || (state == SQLITE_TXN_READ && !readKeepsBackNoWriter);
  const bool writes = state == SQLITE_TXN_WRITE;
  // Most requests leave no transaction on a file that has none noted: they
  // need not take the lock every other request of the file takes. The
  // count cannot miss this connection's own entry: that was listed under
  // lock_, which the turn this thread holds was taken under since.
  if (!open && noted_.load(std::memory_order_relaxed) == 0) return;
  MutexLock hold(lock_);
  auto found =
      std::find_if(openTransactions_.begin(), openTransactions_.end(),
                   [connection](const OpenTransaction& noted) { return noted.connection == connection; });
  if (open && found == openTransactions_.end()) {
    openTransactions_.push_back({connection, &t_session, writes});
    noted_.store(openTransactions_.size(), std::memory_order_relaxed);
  } else if (open) {
    found->owner = &t_session;
    found->writes = writes;
  } else if (found != openTransactions_.end()) {
    TransactionEnded(static_cast<size_t>(found - openTransactions_.begin()));
  }
}

void DatabaseFile::ListHeldRead(const std::shared_ptr<QueryStream>& stream, const sqlite3* connection) {
  MutexLock hold(lock_);
  heldReads_.push_back({stream.get(), stream, connection});
}

void DatabaseFile::UnlistHeldRead(const QueryStream* stream) {
  MutexLock hold(lock_);
  std::erase_if(heldReads_, [stream](const HeldRead& held) { return held.stream == stream; });
}

std::vector<std::shared_ptr<QueryStream>> DatabaseFile::HeldReads(const sqlite3* connection) const {
  std::vector<std::shared_ptr<QueryStream>> reads;
  MutexLock hold(lock_);
  for (const HeldRead& held : heldReads_) {
    if (held.connection == connection) continue;
    if (std::shared_ptr<QueryStream> stream = held.alive.lock()) reads.push_back(std::move(stream));
  }
  return reads;
}

void DatabaseFile::ForgetConnection(const sqlite3* connection) {
  AssertTurnHeld(*this, TurnMode::kExclusive);
  MutexLock hold(lock_);
  auto found =
      std::find_if(openTransactions_.begin(), openTransactions_.end(),
                   [connection](const OpenTransaction& noted) { return noted.connection == connection; });
  if (found != openTransactions_.end()) {
    TransactionEnded(static_cast<size_t>(found - openTransactions_.begin()));
  }
}

void DatabaseFile::TransactionEnded(size_t position) {
  openTransactions_.erase(openTransactions_.begin() + static_cast<std::ptrdiff_t>(position));
  noted_.store(openTransactions_.size(), std::memory_order_relaxed);
  ++transactionEnds_;
  if (!firstParked_) return;
  // The caller holds a turn: the parked requests are granted theirs when it
  // and those running beside it end.
  size_t moved = 0;
  for (Waiter* waiter = firstParked_; waiter; waiter = waiter->next) {
    waiter->parked = false;
    ++moved;
  }
  lastParked_->next = first_;
  if (!first_) last_ = lastParked_;
  first_ = firstParked_;
  firstParked_ = lastParked_ = nullptr;
  waiting_ += moved;
}

uint64_t DatabaseFile::TransactionEnds() const {
  MutexLock hold(lock_);
  return transactionEnds_;
}

bool DatabaseFile::OtherConnectionInTransaction(const sqlite3* connection, uint64_t* ends) const {
  MutexLock hold(lock_);
  if (ends) *ends = transactionEnds_;
  return std::any_of(openTransactions_.begin(), openTransactions_.end(),
                     [connection](const OpenTransaction& open) { return open.connection != connection; });
}

std::vector<const void*> DatabaseFile::TransactionOwners(const sqlite3* connection) const {
  std::vector<const void*> owners;
  MutexLock hold(lock_);
  for (const OpenTransaction& open : openTransactions_) {
    if (open.connection != connection) owners.push_back(open.owner);
  }
  return owners;
}

bool DatabaseFile::MayWaitForTransactions(const sqlite3* connection) {
  MutexLock hold(waits_->lock);
  // Walks the waits from this one: the owners of the transactions it would
  // wait for, then those that the owners that wait themselves wait for.
  std::vector<TransactionWaiter> walk{{this, connection}};
  std::set<const void*> seen;
  while (!walk.empty()) {
    const TransactionWaiter next = walk.back();
    walk.pop_back();
    for (const void* owner : next.file->TransactionOwners(next.connection)) {
      if (owner == &t_session) return false;
      if (!seen.insert(owner).second) continue;
      auto waiting = waits_->waiters.find(owner);
      if (waiting != waits_->waiters.end()) walk.push_back(waiting->second);
    }
  }
  waits_->waiters[&t_session] = {this, connection};
  return true;
}

bool DatabaseFile::OtherWriteTransaction(const sqlite3* connection) const {
  return std::any_of(
      openTransactions_.begin(), openTransactions_.end(),
      [connection](const OpenTransaction& open) { return open.writes && open.connection != connection; });
}

bool DatabaseFile::WaitForTransactionEnd(std::chrono::steady_clock::time_point deadline,
                                         const sqlite3* connection, bool writes, uint64_t endsSeen) {
  const TurnMode mode = t_heldTurn.mode;
  bool ended = true;
  {
    MutexLock hold(lock_);
    // One that ended beside a shared turn after the statement failed leaves
    // no end to wait for: the turn is kept, and the statement runs again.
    if (transactionEnds_ == endsSeen) ended = ParkLocked(mode, deadline, writes ? connection : nullptr);
  }
  {
    MutexLock hold(waits_->lock);
    waits_->waiters.erase(&t_session);
  }
  t_heldTurn = {this, mode};
  return ended;
}

bool DatabaseFile::ParkLocked(TurnMode mode, std::chrono::steady_clock::time_point deadline,
                              const sqlite3* writer) {
  bool ended = true;
  t_heldTurn = {};
  Release(mode);
  Waiter waiter(mode, nullptr);
  waiter.parked = true;
  waiter.writer = writer;
  waiter.deadline = deadline;
  if (lastParked_) {
    lastParked_->next = &waiter;
  } else {
    firstParked_ = &waiter;
  }
  lastParked_ = &waiter;
  while (!waiter.granted) {
    // Parked again by a turn that found another writer (Release) it may
    // not have been woken: it keeps to its deadline in the queue as well.
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      waiter.ready.WaitUntil(lock_, deadline);
      continue;
    }
    if (!waiter.parked) {
      waiter.ready.Wait(lock_);
      continue;
    }
    // Out of time: it leaves the parked ones and waits for a turn at the
    // end of the queue, to answer that the lock stayed taken.
    ended = false;
    Waiter* before = nullptr;
    for (Waiter* parked = firstParked_; parked != &waiter; parked = parked->next) before = parked;
    (before ? before->next : firstParked_) = waiter.next;
    if (lastParked_ == &waiter) lastParked_ = before;
    waiter.next = nullptr;
    waiter.parked = false;
    if (!first_ && Admits(mode)) {
      Enter(mode);
      break;
    }
    (last_ ? last_->next : first_) = &waiter;
    last_ = &waiter;
    ++waiting_;
  }
  return ended;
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
  Release(mode);
}

void DatabaseFile::Release(TurnMode mode) {
  if (mode == TurnMode::kExclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  // The front of the queue gets the file: a writer once the last turn has
  // ended, a reader at once, and the readers right behind a reader with it.
  // A parked writer that came back while another connection has a write
  // transaction open could only fail again: it goes back among the parked,
  // before those parked after it, unwoken (but once its time is up: it then
  // runs to answer that the lock stayed taken).
  Waiter* reparkedLast = nullptr;
  while (first_ && Admits(first_->mode)) {
    if (first_->writer && OtherWriteTransaction(first_->writer) &&
        std::chrono::steady_clock::now() < first_->deadline) {
      Waiter* waiter = Unlink();
      waiter->parked = true;
      if (reparkedLast) {
        waiter->next = reparkedLast->next;
        reparkedLast->next = waiter;
      } else {
        waiter->next = firstParked_;
        firstParked_ = waiter;
      }
      if (!waiter->next) lastParked_ = waiter;
      reparkedLast = waiter;
      continue;
    }
    Waiter* granted = Unlink();
    Enter(granted->mode);
    granted->granted = true;
    // Signalled under the lock: the record lives on the waiter's stack, and
    // the waiter may return and discard it as soon as it sees `granted`.
    granted->ready.Signal();
  }
}

DatabaseFiles::DatabaseFiles()
    : table_(std::make_shared<Table>()), waits_(std::make_shared<TransactionWaits>()) {}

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
    file = std::shared_ptr<DatabaseFile>(new DatabaseFile(device, inode, waits_),
                                         [table = table_](DatabaseFile* gone) {
                                           {
                                             MutexLock hold(table->lock);
                                             auto found = table->files.find({gone->device(), gone->inode()});
                                             if (found != table->files.end() && found->second.expired())
                                               table->files.erase(found);
                                           }
                                           delete gone;
                                         });
    entry = file;
  }
  return file;
}

std::shared_ptr<DatabaseFile> DatabaseFiles::Of(sqlite3* connection) {
  const char* name = sqlite3_db_filename(connection, "main");
  if (!name || !*name) return std::shared_ptr<DatabaseFile>(new DatabaseFile(0, 0, waits_));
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
