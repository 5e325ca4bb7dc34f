// The accepted client connections: each one an object owned here, with the
// session thread that serves it. A connection is closed and freed in one
// place (Drop), by whichever comes first: its session's end or shutdown's
// CloseAll; the other then finds it gone and leaves it alone.
//
// Session threads are detached; the object counts the live ones so that
// shutdown can wait for them (bounded) before what they use goes away.
//
// Safe from any thread. The lock is a leaf: it is held only to add, find or
// take out a connection, never while a session reads, runs SQL or sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/mutex.h"

namespace kelm::server {

class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes on the accepted connection `number` (a registered socket) from
  // the IPv4 address `peer` (network byte order) and returns its id for
  // Run. Throws std::bad_alloc when memory is short.
  uint64_t Add(int32_t number, uint32_t peer) KELM_EXCLUDES(lock_);

  // Starts the session thread of connection `id`: it runs `serve(number)`
  // unless the connection was closed first, then closes and forgets it,
  // then runs `ended()`. False, with `*failure` saying why, when no thread
  // could be started; the connection is then closed and forgotten.
  bool Run(uint64_t id, std::function<void(int32_t number)> serve, std::function<void()> ended,
           std::string* failure = nullptr) KELM_EXCLUDES(lock_);

  // The connections now open: in all (a snapshot, without a lock), and from
  // the IPv4 address `peer`.
  int32_t Count() const { return count_.load(std::memory_order_relaxed); }
  int32_t CountFrom(uint32_t peer) const KELM_EXCLUDES(lock_);

  // Shuts down and forgets every connection: their sessions wake at once and
  // end.
  void CloseAll() KELM_EXCLUDES(lock_);

  // Waits up to `ms` milliseconds for every session thread to end; true when
  // none runs any more.
  bool WaitForSessions(uint32_t ms) const;

  // Session threads still running.
  int32_t LiveSessions() const { return live_.load(); }

 private:
  struct Connection {
    Connection(int32_t number, uint32_t peer) : number(number), peer(peer) {}
    const int32_t number;  // the registered socket
    const uint32_t peer;   // the client's IPv4 address, network byte order
  };

  // The number of connection `id`, or 0 when it is no longer open.
  int32_t NumberOf(uint64_t id) const KELM_EXCLUDES(lock_);
  // Takes connection `id` out, closes its socket and frees it; nothing when
  // it was already gone.
  void Forget(uint64_t id) KELM_EXCLUDES(lock_);
  // Closes the socket of `connection` and frees it.
  void Drop(std::map<uint64_t, std::unique_ptr<Connection>>::iterator connection) KELM_REQUIRES(lock_);

  mutable Mutex lock_;
  std::map<uint64_t, std::unique_ptr<Connection>> open_ KELM_GUARDED_BY(lock_);
  uint64_t nextId_ KELM_GUARDED_BY(lock_) = 1;
  // open_'s size, changed with it under lock_ and read without it: every
  // request shows the count on the status panel.
  std::atomic<int32_t> count_{0};
  // Atomic; read by shutdown, raised by Start, lowered by a session's last act.
  std::atomic<int32_t> live_{0};
};

}  // namespace kelm::server
