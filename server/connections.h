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

#include "platform/mutex.h"

namespace kelm::server {

class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes on the accepted connection `number` (a registered socket) and
  // returns its id for Run.
  uint64_t Add(int32_t number) KELM_EXCLUDES(lock_);

  // Starts the session thread of connection `id`: it runs `serve(number)`
  // unless the connection was closed first, then closes and forgets it,
  // then runs `ended()`. False when no thread could be started; the
  // connection is then closed and forgotten.
  bool Run(uint64_t id, std::function<void(int32_t number)> serve, std::function<void()> ended)
      KELM_EXCLUDES(lock_);

  // The connections now open.
  int32_t Count() const KELM_EXCLUDES(lock_);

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
    explicit Connection(int32_t number) : number(number) {}
    const int32_t number;  // the registered socket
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
  // Atomic; read by shutdown, raised by Start, lowered by a session's last act.
  std::atomic<int32_t> live_{0};
};

}  // namespace kelm::server
