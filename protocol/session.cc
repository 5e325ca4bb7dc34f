#include "protocol/session.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "protocol/dispatcher.h"
#include "protocol/reply.h"
#include "protocol/wire.h"
#include "server/state.h"
#include "services/gzip.h"
#include "services/memory.h"

namespace {

// Receives are made in pieces of at most this size, so the buffer follows
// the bytes that really arrived.
constexpr size_t kReceivePiece = 256 * 1024;

void PAUSE() { SLEEPMS(static_cast<uint32_t>(g_requestPause)); }

// Takes the record on for the session: marks it active and returns its
// connection number, or 0 when shutdown has already taken it over.
int32_t BEGINSESSION(ConnectionRecord* record) {
  std::lock_guard<std::recursive_mutex> hold(g_processLock);
  if (!LIST_FINDBYDATA(g_connectionList, reinterpret_cast<uintptr_t>(record))) return 0;
  std::atomic_ref<int32_t>(record->activeFlag).store(1);
  return record->connectionNumber;
}

void ENDSESSION(ConnectionRecord* record) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_processLock);
    ListEntry* entry = LIST_FINDBYDATA(g_connectionList, reinterpret_cast<uintptr_t>(record));
    if (entry) {
      SOCKET_CLOSE(record->connectionNumber);
      std::atomic_ref<int32_t>(record->activeFlag).store(0);
      LIST_DELETE(g_connectionList, entry);
      MEMFREE(record);
    }
  }
  SHOWACTIVITY("KELM_DISCONNECT");
}

// Reads the payload a header announces. Returns false when the session must
// end. Sets `*dispatch` when the request is whole and may be dispatched;
// otherwise the request has been answered or dropped already.
bool READPAYLOAD(int32_t connection, const MessageHeader& header, std::string& payload,
                 bool* dispatch) {
  *dispatch = false;
  if (header.PAYLOADLEN > 0) {
    size_t length = static_cast<size_t>(header.PAYLOADLEN);
    if (length > kMaxPayload) {
      // Too large to take: read past it so the stream stays framed, then refuse.
      ReadResult result = READEXACT(connection, length, nullptr);
      if (result == ReadResult::kGone) return false;
      if (result == ReadResult::kComplete) SENDREPLY(connection, SQLITE_TOOBIG, 0, 0, {});
      return true;
    }
    ReadResult result = READEXACT(connection, length, &payload);
    if (result == ReadResult::kGone) return false;
    if (result == ReadResult::kTimedOut) return true;
    if (header.COMPRESSED == 1) {
      std::string plain;
      GzResult inflated = GZINFLATE(payload, plain, kMaxPayload);
      if (inflated != GzResult::kOk) {
        // Dispatching the empty text instead would report success for SQL
        // that never ran.
        SENDREPLY(connection, inflated == GzResult::kTooLarge ? SQLITE_TOOBIG : SQLITE_ERROR,
                  0, 0, {});
        return true;
      }
      payload.swap(plain);
    }
  }
  *dispatch = true;
  return true;
}

}  // namespace

ReadResult READEXACT(int32_t connection, size_t count, std::string* data) {
  size_t missing = count;
  std::string discard;
  std::string& into = data ? *data : discard;
  size_t start = into.size();
  while (missing > 0) {
    size_t piece = std::min(missing, kReceivePiece);
    size_t have = into.size();
    into.resize(have + piece);
    ssize_t got = SOCKET_RECV(connection, into.data() + have, piece);
    if (got <= 0) {
      into.resize(start);
      return got == kRecvTimeout ? ReadResult::kTimedOut : ReadResult::kGone;
    }
    into.resize(have + static_cast<size_t>(got));
    missing -= static_cast<size_t>(got);
    if (!data) into.clear();
    if (missing > 0) PAUSE();
  }
  return ReadResult::kComplete;
}

int32_t SESSIONTHREAD(ConnectionRecord* record) {
  if (!record) return 0;
  int32_t connection = BEGINSESSION(record);
  try {
    // What this connection proves; the registry watches it to tell when every
    // connection that used a database has ended.
    auto client = std::make_shared<ClientConnection>();
    while (connection != 0 && g_shutdownFlag.load() == 0) {
      std::string headerBytes;
      ReadResult result = READEXACT(connection, kHeaderSize, &headerBytes);
      if (result == ReadResult::kGone) break;
      if (result == ReadResult::kComplete) {
        MessageHeader header = DECODEHEADER(reinterpret_cast<const unsigned char*>(headerBytes.data()));
        std::string payload;
        bool dispatch;
        if (!READPAYLOAD(connection, header, payload, &dispatch)) break;
        if (dispatch && DISPATCHREQUEST(connection, header, payload, client) == 0) break;
      }
      PAUSE();
    }
  } catch (...) {
    // Out of memory for this client's request (its payload, its rows): this
    // session ends, and the server serves on.
  }
  ENDSESSION(record);
  g_liveSessions.fetch_sub(1);
  return 1;
}
