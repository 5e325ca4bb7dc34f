// The database files the server's connections use: one DatabaseFile per file,
// known by its device and inode, so that two spellings of a name or a
// symbolic link reach the same object. The object owns the file's
// readers-writer exclusion, which is also its wait queue: every request that
// runs SQL on a client's connection of the file first takes a turn of it.
//
// Turns. A shared turn runs beside other shared turns; an exclusive turn runs
// alone. Turns are granted strictly in the order they were asked for: a
// request that cannot start at once joins the end of the file's queue, and a
// turn that ends hands the file to the front of the queue, the first waiter
// and, when that one is shared, every shared waiter right behind it. A shared
// request that arrives while anyone waits queues too, so a steady stream of
// readers never starves a writer. A waiting thread sleeps on a condition of
// its own and is woken only when its turn is granted; it then runs its
// request itself. Nothing spins.
//
// Lock order. A thread holds at most one turn at a time (of one file); it may
// take the small leaf locks (registry, query table, an open database's, this
// object's own lock) inside a turn, and never asks for a turn while it holds
// any of them. With KELM_ASSERT_TURNS a thread that asks for a second turn
// aborts with a message instead of deadlocking.
//
// Transactions left open. After each request, while it still holds the turn,
// the executor notes whether the client's connection left a transaction open
// on the file (NoteTransactionState). The busy handler (engine/busy_handler.h)
// reads that to tell a lock held by another of the server's connections,
// which no waiting will release, from one held outside the server.
//
// Waiting for a transaction. A statement that needs a lock which another of
// the server's connections of the file holds in a transaction left open
// across requests cannot get it while its request holds the turn: the
// holder's next request needs the turn to end that transaction. Such a
// request waits holding no turn (WaitForTransactionEnd): it is parked beside
// the queue, so the holder's next requests go through, and once a noted
// transaction of the file ends (NoteTransactionState, ForgetConnection) the
// parked requests go back to the front of the queue, in the order they were
// parked, and get their turns as the queue's first. A wait that could never
// end is refused before it begins (MayWaitForTransactions): when a
// transaction it would wait for was left open by the waiting session itself,
// or by a session that waits, directly or through others, for one of the
// waiting session's. A session is its thread: each runs its requests itself,
// one at a time.
//
// Grouped writes. The holder of an exclusive turn may take waiting writes
// out of the front of the queue and run them itself (engine/group_commit.h):
// their turns are then served rather than granted, and their threads wake
// with their requests done and no turn held.
//
// Threads: every function may be called from any thread. The table of files
// (DatabaseFiles, one per engine) has its own leaf lock; each DatabaseFile has
// one for its queue and counts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

struct sqlite3;

namespace kelm::server {

struct GroupConnection;
class QueryStream;
struct QueuedWrite;
struct TransactionWaits;

enum class TurnMode {
  kShared,     // runs beside other shared turns: a query of one read-only statement
  kExclusive,  // runs alone: everything else
};

// How a file's turns went, since the object was made.
struct TurnCounts {
  uint64_t taken = 0;    // turns asked for
  uint64_t waited = 0;   // of those, turns that had to join the queue
  uint64_t wakeups = 0;  // times a queued thread woke: once per queued turn, but for spurious wake-ups
};

class DatabaseFile {
 public:
  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // The file's identity; both 0 for a file of no name (see DatabaseFiles::Of).
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // True when the calling thread holds a turn of this file in `needed` mode,
  // or exclusive when shared is needed.
  bool HeldByThisThread(TurnMode needed) const;

  // The number of turns waiting in the queue, and of requests parked beside
  // it waiting for a transaction to end.
  size_t Waiting() const KELM_EXCLUDES(lock_);
  size_t Parked() const KELM_EXCLUDES(lock_);

  TurnCounts Counts() const KELM_EXCLUDES(lock_);

  // Notes whether `connection`, a client's connection of this file, has a
  // transaction open on the file now (sqlite3_txn_state of its main schema:
  // a read or a write transaction; a BEGIN that has not yet read holds no
  // lock and counts as none). Called after every request. With
  // `readKeepsBackNoWriter`, a read transaction counts as none too: the
  // connection is in autocommit and its read is a streaming query's in a WAL
  // file, which keeps back no writer (engine/query_stream.h).
  // REQUIRES: the calling thread holds a turn of this file.
  void NoteTransactionState(sqlite3* connection, bool readKeepsBackNoWriter = false) KELM_EXCLUDES(lock_);

  // Forgets `connection`, which is being closed.
  // REQUIRES: the calling thread holds an exclusive turn of this file.
  void ForgetConnection(const sqlite3* connection) KELM_EXCLUDES(lock_);

  // True when a connection of this file other than `connection` was noted
  // with a transaction open; `ends`, when given, gets TransactionEnds() as
  // of that answer.
  bool OtherConnectionInTransaction(const sqlite3* connection, uint64_t* ends = nullptr) const
      KELM_EXCLUDES(lock_);

  // How many noted transactions of the file have ended so far.
  uint64_t TransactionEnds() const KELM_EXCLUDES(lock_);

  // Whether the calling session may wait, on its connection `connection`, for
  // the transactions the file's other connections hold open: false when one
  // of them was left open by this same session, or the wait would close a
  // cycle of sessions each waiting for the next one's transaction. When true
  // the session is listed as waiting on this file until WaitForTransactionEnd
  // returns.
  bool MayWaitForTransactions(const sqlite3* connection) KELM_EXCLUDES(lock_);

  // Gives up the calling thread's turn and waits, holding none, until a
  // transaction noted on the file ends or `deadline` passes; then waits in
  // the queue for a turn in the same mode again, at its front when a
  // transaction ended. True when one ended; at once, keeping the turn, when
  // one ended since TransactionEnds() answered `endsSeen` (the caller's
  // statement failed before it). `writes`: the statement that
  // waits writes, so that it cannot run while another connection (not
  // `connection`) has a write transaction open: a turn that would grant it
  // then parks it again, in its place, without waking it.
  // REQUIRES: the calling thread holds a turn of this file, and no other
  // lock; MayWaitForTransactions said yes.
  bool WaitForTransactionEnd(std::chrono::steady_clock::time_point deadline, const sqlite3* connection,
                             bool writes, uint64_t endsSeen) KELM_EXCLUDES(lock_);

  // A turn waiting in the queue: a record on the waiting thread's stack,
  // linked in while it waits. `write` is the waiting request when it is a
  // write that may be grouped (null otherwise), so that the holder of an
  // exclusive turn can see what queues behind it.
  struct Waiter {
    Waiter(TurnMode mode, QueuedWrite* write) : mode(mode), write(write) {}
    const TurnMode mode;
    QueuedWrite* const write;
    CondVar ready;         // signalled once, when the turn is granted or served
    bool granted = false;  // guarded by the file's lock_
    bool served = false;   // guarded by the file's lock_
    bool parked = false;   // guarded by the file's lock_: waits for a transaction to end
    // Set for a parked writer (WaitForTransactionEnd): its connection, and
    // when its wait ends.
    const sqlite3* writer = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    Waiter* next = nullptr;  // guarded by the file's lock_
  };

  // Takes out of the front of the queue, oldest first, up to `limit` waiting
  // writes that `joins` accepts, and stops at the first it does not accept.
  // `joins` runs under the file's lock. The taken waiters sleep on, queued
  // nowhere, until the caller hands each to Serve or Requeue.
  // REQUIRES: the calling thread holds the exclusive turn.
  template <typename Joins>
  std::vector<Waiter*> TakeWaitingWrites(size_t limit, Joins joins) KELM_EXCLUDES(lock_) {
    // Room first: no waiter may leave the queue and be lost to a failed
    // allocation.
    std::vector<Waiter*> taken;
    taken.reserve(limit);
    MutexLock hold(lock_);
    while (first_ && taken.size() < limit && first_->write && first_->mode == TurnMode::kExclusive &&
           joins(*first_->write)) {
      taken.push_back(Unlink());
    }
    return taken;
  }

  // Wakes a taken waiter whose request the caller has carried out: its
  // FileTurn ends at once, having held no turn.
  void Serve(Waiter* waiter) KELM_EXCLUDES(lock_);

  // Puts taken waiters back at the front of the queue, in their order, to be
  // granted their turns as if they had never been taken.
  void Requeue(const std::vector<Waiter*>& waiters) KELM_EXCLUDES(lock_);

  // The streaming queries (engine/query_stream.h) of the file's connections
  // that hold SQLite's shared lock between their FETCHes: in a
  // rollback-journal file that lock keeps every other connection from
  // committing, so a writer that meets it has them let go of it
  // (engine/on_connection.h). A query lists itself, and takes itself out,
  // under a turn of the file.
  void ListHeldRead(const std::shared_ptr<QueryStream>& stream, const sqlite3* connection)
      KELM_EXCLUDES(lock_);
  void UnlistHeldRead(const QueryStream* stream) KELM_EXCLUDES(lock_);
  // Those listed now, but the ones on `connection`.
  std::vector<std::shared_ptr<QueryStream>> HeldReads(const sqlite3* connection) const KELM_EXCLUDES(lock_);

  // The file's own connection for grouped writes (engine/group_commit.h),
  // made on first use. Touched only under the exclusive turn.
  std::shared_ptr<GroupConnection> groupConnection;

 private:
  friend class FileTurn;
  friend class DatabaseFiles;

  DatabaseFile(dev_t device, ino_t inode, std::shared_ptr<TransactionWaits> waits)
      : device_(device), inode_(inode), waits_(std::move(waits)) {}

  // Waits for a turn in `mode`, and returns true holding it, or false when
  // the holder of an exclusive turn served the request (`write`) instead.
  bool BeginTurn(TurnMode mode, QueuedWrite* write) KELM_EXCLUDES(lock_);
  // Ends the calling thread's turn in `mode` and grants the turns it frees.
  void EndTurn(TurnMode mode) KELM_EXCLUDES(lock_);

  // Whether a turn in `mode` could run now beside those running.
  bool Admits(TurnMode mode) const KELM_REQUIRES(lock_);
  // Counts a turn in `mode` as running.
  void Enter(TurnMode mode) KELM_REQUIRES(lock_);
  // Takes the front waiter out of the queue and returns it.
  Waiter* Unlink() KELM_REQUIRES(lock_);
  // Ends a turn in `mode` and grants the turns it frees.
  void Release(TurnMode mode) KELM_REQUIRES(lock_);
  // WaitForTransactionEnd's wait, from the end of the calling thread's turn
  // in `mode` to a new one; `writer`: the waiting writer's connection, or
  // null. True when a transaction ended.
  bool ParkLocked(TurnMode mode, std::chrono::steady_clock::time_point deadline, const sqlite3* writer)
      KELM_REQUIRES(lock_);
  // Forgets the noted transaction at `position`; the parked waiters go to the
  // front of the queue.
  void TransactionEnded(size_t position) KELM_REQUIRES(lock_);
  // The sessions that left the transactions noted open on connections other
  // than `connection`.
  std::vector<const void*> TransactionOwners(const sqlite3* connection) const KELM_EXCLUDES(lock_);

  const dev_t device_;
  const ino_t inode_;
  // The sessions waiting for transactions of the files of this file's table
  // (DatabaseFiles), shared by them: what the check for a cycle of waits
  // walks.
  const std::shared_ptr<TransactionWaits> waits_;

  mutable Mutex lock_;
  int readers_ KELM_GUARDED_BY(lock_) = 0;      // shared turns running
  bool writer_ KELM_GUARDED_BY(lock_) = false;  // an exclusive turn running
  // The queue, oldest first, linked through Waiter::next.
  Waiter* first_ KELM_GUARDED_BY(lock_) = nullptr;
  Waiter* last_ KELM_GUARDED_BY(lock_) = nullptr;
  size_t waiting_ KELM_GUARDED_BY(lock_) = 0;
  TurnCounts counts_ KELM_GUARDED_BY(lock_);
  // The client connections of this file noted with a transaction open, each
  // with the session that last left it open.
  struct OpenTransaction {
    const sqlite3* connection;
    const void* owner;
    bool writes;  // a write transaction
  };
  // True when a connection other than `connection` has a write transaction
  // noted open.
  bool OtherWriteTransaction(const sqlite3* connection) const KELM_REQUIRES(lock_);
  std::vector<OpenTransaction> openTransactions_ KELM_GUARDED_BY(lock_);
  // openTransactions_'s size, changed with it and read without the lock.
  std::atomic<size_t> noted_{0};
  // The requests waiting for one of those to end, in the order they came,
  // linked through Waiter::next; they hold no turn and are not in the queue.
  Waiter* firstParked_ KELM_GUARDED_BY(lock_) = nullptr;
  Waiter* lastParked_ KELM_GUARDED_BY(lock_) = nullptr;
  uint64_t transactionEnds_ KELM_GUARDED_BY(lock_) = 0;
  struct HeldRead {
    const QueryStream* stream;
    std::weak_ptr<QueryStream> alive;
    const sqlite3* connection;  // the one it runs on
  };
  std::vector<HeldRead> heldReads_ KELM_GUARDED_BY(lock_);
};

// The table of the database files in use: device and inode to the one
// DatabaseFile of that file. An object leaves the table when the last pointer
// to it goes; objects may outlive the table.
class DatabaseFiles {
 public:
  DatabaseFiles();
  DatabaseFiles(const DatabaseFiles&) = delete;
  DatabaseFiles& operator=(const DatabaseFiles&) = delete;

  // The object of the file with this device and inode: the one already in
  // use, or a new one listed in the table.
  std::shared_ptr<DatabaseFile> FindOrAdd(dev_t device, ino_t inode);

  // The object of the file that `connection` opened as its main database,
  // found by stat() of the name SQLite opened it under (symbolic links
  // followed). A connection of a file of no name (":memory:", or "" for a
  // temporary one) shares its data with no other, so it gets an object of
  // its own, listed nowhere. Null when the file cannot be looked at (stat()
  // failed, errno tells why).
  //
  // The name is looked at after SQLite opened it: were the file renamed or
  // replaced in between, the connection would get the other file's object.
  // That costs no data: SQLite's own file locks still order the two, and the
  // busy handler answers what collides.
  std::shared_ptr<DatabaseFile> Of(sqlite3* connection);

  // The number of files listed in the table.
  size_t Listed() const;

 private:
  // Shared with the deleters of the objects it lists, which take their
  // entries out; it lives as long as the last of them.
  struct Table {
    Mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DatabaseFile>> files KELM_GUARDED_BY(lock);
  };
  const std::shared_ptr<Table> table_;
  const std::shared_ptr<TransactionWaits> waits_;
};

// Holds a turn of `file` in `mode` for its scope: waits in the file's queue
// until the turn is granted, and ends it when the scope ends. `write`, when
// given, is a write that the holder of an exclusive turn may carry out for
// it: the turn is then served, not granted, and holds nothing (served()).
// REQUIRES: the calling thread holds no turn and none of the leaf locks.
class FileTurn {
 public:
  FileTurn(DatabaseFile& file, TurnMode mode, QueuedWrite* write = nullptr);
  ~FileTurn();
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

  bool served() const { return !held_; }

 private:
  DatabaseFile& file_;
  const TurnMode mode_;
  const bool held_;
};

// Checks, where the server calls SQLite on a client's connection of `file`,
// that the calling thread holds a turn of `file` in the mode the call needs;
// when it does not, logs the caller's place and aborts. Built in when
// KELM_ASSERT_TURNS is 1 (the build's default, and what the tests run
// with); otherwise it compiles to nothing. (The place comes from the
// compilers' __builtin_FILE and __builtin_LINE: clang 14 cannot compile
// libstdc++'s std::source_location.)
#if KELM_ASSERT_TURNS
void AssertTurnHeld(const DatabaseFile& file, TurnMode needed, const char* callerFile = __builtin_FILE(),
                    int callerLine = __builtin_LINE());
#else
inline void AssertTurnHeld(const DatabaseFile&, TurnMode) {}
#endif

}  // namespace kelm::server
