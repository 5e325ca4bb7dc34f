// The kelmserver program: serves SQLite databases to clients over TCP as
// kelmserver.ini beside the program says. The command line is not consulted,
// but for --help and --version (server/server_main.h).
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/messagebox.h"
#include "server/server_main.h"
#include "services/sqlite_memory.h"

namespace {

// Blocks from this size up are mapped from the system on their own, grow by
// remapping their pages (a growing request payload is never copied) and go
// back to the system when freed. It is the C library's own starting value;
// setting it turns off the library's habit of raising it after each large
// block is freed, which would let large payloads land in the heap, be copied
// as they grow and stay resident after their clients are gone.
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (kelm::server::AnswerCommandLine(argc, argv, stdout)) return 0;
  // Every session thread uses SQLite, whose process-wide state (memory, page
  // caches) they share: the library must be thread-safe, set up before
  // anything else touches it. Client connections themselves are opened
  // without a mutex of their own: the server orders their use.
  if (sqlite3_threadsafe() == 0 || sqlite3_config(SQLITE_CONFIG_SERIALIZED) != SQLITE_OK) {
    kelm::MessageBox("Fatal Error", "Fatal Error: this SQLite library cannot be used from several threads.",
                     kelm::kMbIconExclamation);
    return kelm::server::kExitStartFailed;
  }
  // What SQLite allocates for a client's request counts in that client's
  // share of the memory account (MEMORYLIMIT), so that no statement can take
  // the memory of the others; the allocator takes no lock.
  if (!kelm::sqlite_memory::Install()) {
    kelm::MessageBox("Fatal Error", "Fatal Error: SQLite would not take the server's memory allocator.",
                     kelm::kMbIconExclamation);
    return kelm::server::kExitStartFailed;
  }
  // No up-front page cache allocation per connection: an idle client's open
  // database then costs a few KB instead of about 100 KB, and the cache
  // still grows as queries need it.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation: with queries of many clients running at once, that mutex is
  // where their threads queued. The server reads none of them (the heap
  // limits that would need them are refused to clients).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  signal(SIGPIPE, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  int32_t result = kelm::server::ServerMain();
  fflush(nullptr);
  return result;
}
