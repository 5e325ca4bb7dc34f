// How a request runs SQL on a client's connection: under its database file's
// turn in the mode it needs, then the open database's use lock, marked as
// running so that CANCEL can interrupt it, and with the connection's
// transaction state noted afterwards, still under the turn (the busy handler
// reads it). The executor, the extension and group commit all run every
// request through OnConnection.
//
// Cancel. A request takes a ticket when it arrives (the number of CANCELs the
// database has answered so far) before it waits for anything. When it has
// the turn and the use lock it compares: a CANCEL answered in between means
// it was waiting in the file's queue (or for the use lock) when it was
// cancelled, so it runs nothing and answers SQLITE_INTERRUPT. A request that
// arrives after the CANCEL was answered holds the new count and runs.
// CANCEL calls sqlite3_interrupt only while a request is marked running,
// under the database's cancelLock, which the request takes to clear the mark;
// every statement of a request is reset or finalized before the mark goes, and
// SQLite clears its interrupt flag when no statement of the connection is
// active, so the flag cannot reach a later request.
//
// Waiting for another connection's transaction. A statement that fails with
// SQLITE_BUSY because another of the server's connections of the file holds
// a transaction open (engine/busy_handler.h) is run again once that
// transaction ends: the request waits for it holding neither the turn nor the
// use lock (WaitForOtherTransaction), so that the holder's own requests go
// through, for BUSYTIMEOUT at most, counted from its first wait.
//
// Transaction state. Every request's reply carries its connection's
// transaction state once it ended: none (autocommit), open, or failed: open,
// after a statement failed in it with a code after which SQLite asks for a
// ROLLBACK (its transaction may be half undone, or could never commit):
// SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_IOERR or SQLITE_NOMEM. A
// failed transaction stays so until it ends. Any other failure undid only its
// own statement, and the transaction goes on, open.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/database_file.h"
#include "engine/engine.h"
#include "engine/group_commit.h"
#include "engine/query_stream.h"
#include "engine/registry.h"
#include "platform/mutex.h"
#include "services/sql.h"
#include "wire/wire.h"

namespace kelm::server {

// The ticket a request of `opened` takes when it arrives.
inline uint64_t ArrivalTicket(OpenDatabase& opened) {
  MutexLock hold(opened.cancelLock);
  return opened.cancels;
}

// Marks a request of `opened` as running for its scope, unless it was
// cancelled while it waited.
// REQUIRES: the caller holds the file's turn and the use lock.
class RunningRequest {
 public:
  RunningRequest(OpenDatabase& opened, uint64_t ticket) : opened_(opened) {
    if (opened_.busy) opened_.busy->BeginRequest();
    MutexLock hold(opened_.cancelLock);
    dropped_ = opened_.cancels != ticket;
    opened_.running = !dropped_;
    opened_.runningTicket = ticket;
  }
  ~RunningRequest() {
    bool cancelled;
    {
      MutexLock hold(opened_.cancelLock);
      opened_.running = false;
      cancelled = opened_.cancels != opened_.runningTicket;
    }
    // SQLite keeps a connection's interrupt flag while any statement of it
    // is active: the streams on the connection end with the request that
    // the CANCEL hit, so that the flag cannot reach a later request.
    if (cancelled && !dropped_ && !opened_.connectionClosed && !opened_.streams.empty()) {
      StopStreams(opened_, SQLITE_INTERRUPT);
      NoteTransactionOf(opened_);
    }
  }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

  // True when a CANCEL was answered while the request waited.
  bool dropped() const { return dropped_; }

 private:
  OpenDatabase& opened_;
  bool dropped_ = false;
};

// True when a CANCEL was answered since the request running on `opened`
// arrived: between two statements of its text, where SQLite's interrupt
// cannot reach, the request stops there.
inline bool CancelledWhileRunning(OpenDatabase& opened) {
  MutexLock hold(opened.cancelLock);
  return opened.running && opened.cancels != opened.runningTicket;
}

// Notes, as a request on `opened` ends however it ends, whether it left a
// transaction open on the connection (the busy handler reads that).
// REQUIRES: the caller holds the file's turn and the use lock for the scope.
class TransactionNote {
 public:
  explicit TransactionNote(OpenDatabase& opened) : opened_(opened) {}
  ~TransactionNote() {
    try {
      NoteTransactionOf(opened_);
    } catch (...) {
      // No memory to note it: the busy handler then takes a lock of this
      // transaction for one held outside the server, and waits BUSYTIMEOUT.
    }
  }
  TransactionNote(const TransactionNote&) = delete;
  TransactionNote& operator=(const TransactionNote&) = delete;

 private:
  OpenDatabase& opened_;
};

// When the calling request holds its file's exclusive turn and streaming
// queries of the file's other connections hold SQLite's shared lock between
// their FETCHes (a rollback-journal file, engine/query_stream.h): has each
// step the rest of its rows into memory and end its read transaction, and
// answers true, so that the request's statement runs again. The request
// gives up its own use lock meanwhile (one use lock at a time) and holds it
// again on return.
// REQUIRES: the caller holds the file's turn and the use lock.
inline bool LetGoHeldReads(OpenDatabase& opened) KELM_NO_THREAD_SAFETY_ANALYSIS {
  if (!opened.file->HeldByThisThread(TurnMode::kExclusive)) return false;
  const std::vector<std::shared_ptr<QueryStream>> reads =
      opened.file->HeldReads(sql::DatabaseOf(opened.connection));
  if (reads.empty()) return false;
  opened.useLock.Unlock();
  bool letGo = false;
  for (const auto& read : reads) letGo = read->LetGo() || letGo;
  opened.useLock.Lock();
  return letGo;
}

// After a statement on `opened`'s connection failed with SQLITE_BUSY and was
// reset or finalized: when the lock is held by another of the server's
// connections' transaction, waits for a transaction of the file to end, as
// the header says. Returns 0 when the statement is to run again, otherwise
// SQLITE_BUSY (no such holder, no time left, or a wait that could never end:
// the holder is this same session, or the wait would close a cycle) or
// kStatusNoDatabase (the handle was closed meanwhile; nothing of the
// connection may be touched then).
// REQUIRES: the caller holds the file's turn and the use lock, and does
// again when this returns.
inline int32_t AwaitOtherTransaction(OpenDatabase& opened, bool writes) KELM_NO_THREAD_SAFETY_ANALYSIS {
  BusyHandler* busy = opened.busy.get();
  if (!busy || !busy->TakeHeldByServer()) return SQLITE_BUSY;
  if (LetGoHeldReads(opened)) return opened.connectionClosed ? kStatusNoDatabase : SQLITE_OK;
  if (busy->timeoutMs() <= 0) return SQLITE_BUSY;
  const auto deadline = busy->WaitDeadline();
  if (std::chrono::steady_clock::now() >= deadline) return SQLITE_BUSY;
  sqlite3* db = sql::DatabaseOf(opened.connection);
  if (!opened.file->MayWaitForTransactions(db)) return SQLITE_BUSY;
  opened.useLock.Unlock();
  const bool ended = opened.file->WaitForTransactionEnd(deadline, db, writes, busy->endsSeen());
  opened.useLock.Lock();
  if (opened.connectionClosed) return kStatusNoDatabase;
  return ended ? SQLITE_OK : SQLITE_BUSY;
}

// AwaitOtherTransaction for the request running on `opened` (RunningRequest),
// which also answers SQLITE_INTERRUPT when a CANCEL came while it waited.
// `writes`: the statement that failed writes (a read-only one, or one not
// known, waits for every transaction's end).
inline int32_t WaitForOtherTransaction(OpenDatabase& opened, bool writes = false) {
  const int32_t status = AwaitOtherTransaction(opened, writes);
  if (status == kStatusNoDatabase) return status;
  MutexLock hold(opened.cancelLock);
  // Another session's request on the handle may have run meanwhile.
  opened.running = true;
  if (opened.cancels != opened.runningTicket) return SQLITE_INTERRUPT;
  return status;
}

// Whether a statement that failed with `status` inside a transaction leaves
// it failed (see the header).
inline bool AsksForRollback(int32_t status) {
  switch (status & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// The connection's transaction state after a request that answered
// `status`, as the header says.
// REQUIRES: the caller holds the file's turn and the use lock, and the
// connection is open.
inline uint32_t NoteTransactionOutcome(OpenDatabase& opened, int32_t status) {
  if (sqlite3_get_autocommit(sql::DatabaseOf(opened.connection)) != 0) {
    opened.transactionFailed = false;
    return kTransactionNone;
  }
  if (status != SQLITE_OK && AsksForRollback(status)) opened.transactionFailed = true;
  return opened.transactionFailed ? kTransactionFailed : kTransactionOpen;
}

inline void SetTransactionState(OpenDatabase& opened, Reply& reply) {
  if (!opened.connectionClosed) reply.transactionState = NoteTransactionOutcome(opened, reply.status);
}
inline void SetTransactionState(OpenDatabase& opened, std::optional<Reply>& reply) {
  if (reply) SetTransactionState(opened, *reply);
}

// The one road of every request that calls SQLite on a client's connection,
// grouped or alone: runs `work` (which calls SQLite on `opened`'s connection
// and returns a status, a Reply, or something a Reply converts to) under the
// turn in `mode` and the use lock, marked running for CANCEL, with its page
// cache held within its bound, and with the transaction state noted after it
// (for the busy handler, and in the reply, or for an EXEC in its
// QueuedWrite), for a request that took `ticket` when it arrived. A request
// whose handle was closed while it waited answers as for a handle that is
// not open; one cancelled while it waited answers SQLITE_INTERRUPT; neither
// runs anything. `write`, for an EXEC that a group's leader may carry out
// (engine/group_commit.h): when the leader served it, it answers the status
// the leader set, and `work` does not run.
template <typename Work>
auto OnConnection(OpenDatabase& opened, TurnMode mode, uint64_t ticket, Work work,
                  QueuedWrite* write = nullptr) -> decltype(work()) {
  using Result = decltype(work());
  const auto answer = [&](int32_t status) -> Result {
    if constexpr (std::is_same_v<Result, int32_t>) {
      return status;
    } else {
      return Reply{status, opened.handle};
    }
  };
  const auto noted = [&](Result result) -> Result {
    if constexpr (std::is_same_v<Result, int32_t>) {
      if (write && !opened.connectionClosed) write->transactionState = NoteTransactionOutcome(opened, result);
    } else {
      SetTransactionState(opened, result);
    }
    return result;
  };
  FileTurn turn(*opened.file, mode, write);
  if (turn.served()) return answer(write->status);
  MutexLock use(opened.useLock);
  AssertTurnHeld(*opened.file, mode);
  if (opened.connectionClosed) return answer(kStatusNoDatabase);
  RunningRequest running(opened, ticket);
  if (running.dropped()) return noted(answer(SQLITE_INTERRUPT));
  TransactionNote note(opened);
  HoldCache(opened);
  auto result = work();
  if (opened.history->cacheToHold && !opened.connectionClosed) HoldCache(opened);
  return noted(std::move(result));
}

template <typename Work>
auto OnConnection(OpenDatabase& opened, TurnMode mode, Work work) -> decltype(work()) {
  return OnConnection(opened, mode, ArrivalTicket(opened), work);
}

// CANCEL of the open database `handle` for `client`: drops the requests of it
// still waiting and interrupts the one running, if any. Answers 0, or
// kStatusNoDatabase when `client` is not entitled to the handle.
// REQUIRES: the calling thread holds no turn and no lock.
int32_t CancelRequests(Engine& engine, uint32_t handle, const ClientConnectionPtr& client);

}  // namespace kelm::server
