#include "services/sqlite_memory.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>

namespace kelm::sqlite_memory {

namespace {

// What precedes every block: the share it is charged to (null: nobody) and
// the block's size (what SQLite asked for, rounded up to 8 bytes). 16 bytes,
// so the block keeps malloc's alignment.
struct alignas(16) Header {
  memory_account::Share* share;
  size_t size;
};
static_assert(sizeof(Header) == 16);

// The share this thread's SQLite blocks are charged to. Each thread has its
// own, so it needs no lock.
thread_local memory_account::Share* t_charged = nullptr;

Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }

// Every block is a multiple of 8 bytes, and its size says so: what Roundup
// promises SQLite, also for a block asked for with memory statistics off
// (SQLite then asks for the exact size). dqlite's VFS, which allocates here
// too, relies on it: it grows its frame list of n entries to 8n + 1 bytes
// and writes the whole 8-byte entry n into it.
size_t Rounded(int bytes) { return (static_cast<size_t>(bytes) + 7) & ~size_t{7}; }

void* Allocate(int bytes) {
  if (bytes <= 0) return nullptr;
  const size_t size = Rounded(bytes);
  const size_t total = size + sizeof(Header);
  memory_account::Share* share = t_charged;
  if (share && !share->Reserve(total)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(total));
  if (!header) {
    if (share) share->Release(total);
    return nullptr;
  }
  if (share) share->AddBlock();
  *header = Header{share, size};
  return header + 1;
}

void Free(void* block) {
  if (!block) return;
  Header* header = HeaderOf(block);
  memory_account::Share* share = header->share;
  const size_t total = header->size + sizeof(Header);
  std::free(header);
  if (share) {
    share->Release(total);
    share->DropBlock();  // last: it may end the share
  }
}

// The block stays charged to the share it was charged to.
void* Reallocate(void* block, int bytes) {
  if (!block) return Allocate(bytes);
  if (bytes <= 0) return nullptr;
  Header* header = HeaderOf(block);
  memory_account::Share* share = header->share;
  const size_t old = header->size;
  const size_t size = Rounded(bytes);
  if (share && size > old && !share->Reserve(size - old)) return nullptr;
  auto* moved = static_cast<Header*>(std::realloc(header, size + sizeof(Header)));
  if (!moved) {
    if (share && size > old) share->Release(size - old);
    return nullptr;
  }
  if (share && size < old) share->Release(old - size);
  moved->size = size;
  return moved + 1;
}

int Size(void* block) { return block ? static_cast<int>(HeaderOf(block)->size) : 0; }

int Roundup(int bytes) { return static_cast<int>(Rounded(bytes)); }

int Init(void*) { return SQLITE_OK; }

void Shutdown(void*) {}

const sqlite3_mem_methods kMethods = {Allocate, Free, Reallocate, Size, Roundup, Init, Shutdown, nullptr};

}  // namespace

bool Install() { return sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK; }

SqliteCharge::SqliteCharge(memory_account::Share* share) : previous_(t_charged) { t_charged = share; }

SqliteCharge::~SqliteCharge() { t_charged = previous_; }

}  // namespace kelm::sqlite_memory
