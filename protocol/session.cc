#include "protocol/session.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "protocol/dispatcher.h"
#include "protocol/reply.h"
#include "protocol/wire.h"
#include "server/state.h"
#include "services/accounted_buffer.h"
#include "services/gzip.h"
#include "services/memory.h"
#include "services/memory_account.h"
#include "services/sqlite_memory.h"

namespace kelm::server {

namespace {

// A payload's buffer grows by this much at least, and bytes that are read
// past land in a scratch block of at most this size, so that what a request
// holds follows the bytes that really arrived.
constexpr size_t kReceivePiece = 256 * 1024;

void Pause() { SleepMs(static_cast<uint32_t>(g_requestPause)); }

// Takes the record on for the session: marks it active and returns its
// connection number, or 0 when shutdown has already taken it over.
int32_t BeginSession(ConnectionRecord* record) {
  MutexLock hold(g_connectionListLock);
  if (!list::FindByData(g_connectionList, reinterpret_cast<uintptr_t>(record))) return 0;
  std::atomic_ref<int32_t>(record->activeFlag).store(1);
  return record->connectionNumber;
}

void EndSession(ConnectionRecord* record) {
  {
    MutexLock hold(g_connectionListLock);
    ListEntry* entry = list::FindByData(g_connectionList, reinterpret_cast<uintptr_t>(record));
    if (entry) {
      sockets::Close(record->connectionNumber);
      std::atomic_ref<int32_t>(record->activeFlag).store(0);
      list::Delete(g_connectionList, entry);
      MemFree(record);
    }
  }
  ShowActivity("KELM_DISCONNECT");
}

}  // namespace

ReadResult ReadExact(int32_t connection, size_t count, AccountedBuffer* data) {
  const size_t start = data ? data->size() : 0;
  ReadResult ending = ReadResult::kComplete;
  // Where bytes that are not kept land, one receive at a time.
  std::unique_ptr<char[]> scratch;
  size_t scratchSize = 0;
  size_t missing = count;
  while (missing > 0) {
    if (data && data->size() == data->capacity()) {
      // Room for one more piece, or a quarter of what is held when that is
      // more, and never beyond the bytes still to come.
      const size_t held = data->size();
      const size_t step = std::max(kReceivePiece, held / 4);
      if (!data->Grow(held + std::min(step, missing))) {
        data->Truncate(start);
        data = nullptr;
        ending = ReadResult::kTooLarge;
      }
    }
    char* into;
    size_t room;
    if (data) {
      into = data->data() + data->size();
      room = std::min(data->capacity() - data->size(), missing);
    } else {
      if (!scratch) {
        scratchSize = std::min(missing, kReceivePiece);
        scratch = std::make_unique_for_overwrite<char[]>(scratchSize);
      }
      into = scratch.get();
      room = std::min(scratchSize, missing);
    }
    ssize_t got = sockets::Receive(connection, into, room);
    if (got <= 0) {
      if (data) data->Truncate(start);
      return got == kRecvTimeout ? ReadResult::kTimedOut : ReadResult::kGone;
    }
    if (data) data->SetSize(data->size() + static_cast<size_t>(got));
    missing -= static_cast<size_t>(got);
    if (missing > 0) Pause();
  }
  return ending;
}

bool ReadPayload(int32_t connection, const MessageHeader& header, AccountedBuffer& payload, bool* dispatch) {
  *dispatch = false;
  if (header.PAYLOADLEN > 0) {
    size_t length = static_cast<size_t>(header.PAYLOADLEN);
    if (!CommandTakesPayload(header.COMMAND)) {
      // Nothing in it can matter: read past it, keeping and inflating nothing.
      ReadResult result = ReadExact(connection, length, nullptr);
      if (result == ReadResult::kGone) return false;
      *dispatch = result == ReadResult::kComplete;
      return true;
    }
    memory_account::Share* share = payload.share();
    const bool fits = length <= kMaxPayload && (!share || length <= memory_account::ShareLimit());
    // A payload too large to take at all, or one the account cannot hold
    // while it arrives, is read past so the stream stays framed, then refused.
    ReadResult result = ReadExact(connection, length, fits ? &payload : nullptr);
    if (result == ReadResult::kGone) return false;
    if (result == ReadResult::kTimedOut) return true;
    if (!fits || result == ReadResult::kTooLarge) {
      SendResultToClient(connection, SQLITE_TOOBIG, 0, 0, {});
      return true;
    }
    if (header.COMPRESSED == 1) {
      // The compressed and the plain text both count while both exist.
      AccountedBuffer plain(share);
      GzResult inflated = gzip::Inflate(payload.view(), plain, kMaxPayload);
      payload.Truncate(0);
      if (inflated != GzResult::kOk) {
        // Dispatching the empty text instead would report success for SQL
        // that never ran.
        SendResultToClient(connection, inflated == GzResult::kTooLarge ? SQLITE_TOOBIG : SQLITE_ERROR, 0, 0,
                           {});
        return true;
      }
      payload = std::move(plain);
    }
  }
  *dispatch = true;
  return true;
}

int32_t SessionThread(ConnectionRecord* record) {
  if (!record) return 0;
  int32_t connection = BeginSession(record);
  try {
    // What this connection proves and holds; the registry watches it to tell
    // when every connection that used a database has ended.
    auto client = std::make_shared<ClientConnection>();
    // What SQLite allocates on this thread is this connection's.
    sqlite_memory::SqliteCharge charge(client->memory.get());
    while (connection != 0 && g_shutdownFlag.load() == 0) {
      AccountedBuffer headerBytes;
      ReadResult result = ReadExact(connection, kHeaderSize, &headerBytes);
      // A header that found no memory cannot be skipped: the stream would
      // lose its framing.
      if (result == ReadResult::kGone || result == ReadResult::kTooLarge) break;
      if (result == ReadResult::kComplete) {
        MessageHeader header = DecodeHeader(reinterpret_cast<const unsigned char*>(headerBytes.data()));
        AccountedBuffer payload(client->memory.get());
        bool dispatch;
        if (!ReadPayload(connection, header, payload, &dispatch)) break;
        if (dispatch && DispatchRequest(connection, header, payload.view(), client) == 0) break;
      }
      Pause();
    }
  } catch (...) {
    // Out of memory for this client's request (its payload, its rows): this
    // session ends, and the server serves on.
  }
  EndSession(record);
  g_liveSessions.fetch_sub(1);
  return 1;
}

}  // namespace kelm::server
