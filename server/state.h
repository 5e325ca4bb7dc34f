// What the server's process keeps beside its objects: the one thing a
// signal handler may set. Everything else the running server holds is
// built by start-up (server/server_main.cc) and handed to the parts that use
// it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelm::server {

// The number of the SIGINT, SIGTERM or SIGHUP that arrived while the server
// was starting, before the status window's loop took those signals over; 0
// when none did. The window then closes as soon as it is shown. Set only by
// the start-up signal handler; a lock-free atomic, so the handler may set it
// and the main thread read it.
inline std::atomic<int32_t> g_closeDuringStartUp{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

}  // namespace kelm::server
