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
#pragma once

#include <sqlite3.h>

#include <cstdint>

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
  if (running.dropped()) return Reply{SQLITE_INTERRUPT, opened.handle};
  TransactionNote note(opened);
  HoldCache(opened);
  auto reply = work();
  if (opened.history->cacheToHold && !opened.connectionClosed) HoldCache(opened);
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
