// How a request runs SQL on a client's connection: under its database file's
// turn in the mode it needs, then the open database's use lock, marked as
// running so that CANCEL can interrupt it, and with the connection's
// transaction state noted afterwards, still under the turn (the busy handler
// reads it). The executor and the extension both run every request this way.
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
#include <optional>

#include "engine/database_file.h"
#include "engine/executor.h"
#include "engine/registry.h"
#include "platform/mutex.h"
#include "protocol/wire.h"
#include "services/sql.h"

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
    MutexLock hold(opened_.cancelLock);
    opened_.running = false;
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
      opened_.file->NoteTransactionState(sql::DatabaseOf(opened_.connection));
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
  if (!busy || !busy->TakeHeldByServer() || busy->timeoutMs() <= 0) return SQLITE_BUSY;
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

// Runs `work` (which calls SQLite on `opened`'s connection and returns a
// Reply, or something a Reply converts to) under the turn in `mode` and the
// use lock, for a request that took `ticket` when it arrived. A request
// whose handle was closed while it waited answers as for a handle that is
// not open; one cancelled while it waited answers SQLITE_INTERRUPT; neither
// runs anything.
template <typename Work>
auto OnConnection(OpenDatabase& opened, TurnMode mode, uint64_t ticket, Work work) -> decltype(work()) {
  FileTurn turn(*opened.file, mode);
  MutexLock use(opened.useLock);
  AssertTurnHeld(*opened.file, mode);
  if (opened.connectionClosed) return Reply{kStatusNoDatabase, opened.handle};
  RunningRequest running(opened, ticket);
  if (running.dropped()) {
    Reply dropped{SQLITE_INTERRUPT, opened.handle};
    SetTransactionState(opened, dropped);
    return dropped;
  }
  TransactionNote note(opened);
  HoldCache(opened);
  auto reply = work();
  if (opened.history->cacheToHold && !opened.connectionClosed) HoldCache(opened);
  SetTransactionState(opened, reply);
  return reply;
}

template <typename Work>
auto OnConnection(OpenDatabase& opened, TurnMode mode, Work work) -> decltype(work()) {
  return OnConnection(opened, mode, ArrivalTicket(opened), work);
}

// CANCEL of the open database `handle` for `client`: drops the requests of it
// still waiting and interrupts the one running, if any. Answers 0, or
// kStatusNoDatabase when `client` is not entitled to the handle.
// REQUIRES: the calling thread holds no turn and no lock.
int32_t CancelRequests(uint32_t handle, const ClientConnectionPtr& client);

}  // namespace kelm::server
