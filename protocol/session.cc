#include "protocol/session.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/queries.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "protocol/dispatcher.h"
#include "protocol/reply.h"
#include "protocol/session_tls.h"
#include "services/accounted_buffer.h"
#include "services/gzip.h"
#include "services/memory_account.h"
#include "services/sqlite_memory.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace kelm::server {

namespace {

// A payload's buffer grows by this much at least, and bytes that are read
// past land in a scratch block of at most this size, so that what a request
// holds follows the bytes that really arrived.
constexpr size_t kReceivePiece = 256 * 1024;

// The one line a session that ends on a stalled message leaves in the log.
void LogStall(int32_t connection, uint32_t windowMs) {
  LogWrite(LogLevel::kWarning,
           "Closed the connection from " + SocketPeerText(connection) + ": its request stalled (less than " +
               std::to_string(kProgressBytes >> 10) + " KiB in " + std::to_string(windowMs) + " ms)");
}

// Answers a request that is refused before it runs, with the failure payload
// where the command's failures carry one.
void Refuse(int32_t connection, int32_t command, int32_t status, std::string_view message) {
  SendResultToClient(
      connection, status, 0, 0,
      CommandFailuresCarryText(command) ? wire::FailurePayload(status, message) : std::string());
}

bool IsLogin(int32_t command) {
  return command == kCmdUse || command == kCmdValidateUser || command == kCmdScram;
}

// A login outside TLS where TLS is required: its payload (the password) is
// read past unread, so that the refusal reaches the client before the
// connection closes, and answered as access denied.
void RefuseClearLogin(int32_t connection, const MessageHeader& header, MessageArrival& arrival,
                      ReceiveAhead& ahead) {
  if (header.PAYLOADLEN > 0) {
    ReadExact(connection, static_cast<size_t>(header.PAYLOADLEN), nullptr, arrival, 0, &ahead);
  }
  SendResultToClient(connection, kStatusAccessDenied, 0, 0, {});
  LogWrite(LogLevel::kWarning, "Refused a login from " + SocketPeerText(connection) + ": TLS is required");
}

}  // namespace

uint32_t MessageArrival::WaitMs(size_t missing) {
  if (!begun_) return windowMs_;
  if (windowMet_) {
    windowMet_ = false;
    owed_ = std::min(missing, kProgressBytes);
  }
  const uint32_t spent = GetTickCount() - windowStart_;
  return spent >= windowMs_ ? 0 : windowMs_ - spent;
}

void MessageArrival::Arrived(size_t got) {
  if (begun_ && got < owed_) {
    owed_ -= got;
    return;
  }
  begun_ = true;
  windowMet_ = true;
  windowStart_ = GetTickCount();
}

size_t ReceiveAhead::Take(char* into, size_t count) {
  const size_t taken = std::min(count, end_ - begin_);
  if (into) std::copy_n(bytes_.get() + begin_, taken, into);
  begin_ += taken;
  if (begin_ == end_) begin_ = end_ = 0;
  return taken;
}

ssize_t ReceiveAhead::Fill(int32_t connection, uint32_t waitMs) {
  if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(kCapacity);
  const ssize_t got = sockets::Receive(connection, bytes_.get(), kCapacity, waitMs);
  if (got > 0) {
    begin_ = 0;
    end_ = static_cast<size_t>(got);
  }
  return got;
}

ReadResult ReadExact(int32_t connection, size_t count, AccountedBuffer* data, MessageArrival& arrival,
                     uint32_t pauseMs, ReceiveAhead* ahead) {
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
    // Held bytes arrived earlier: they are taken without waiting. A short
    // read receives into the block whatever the connection holds.
    const bool inBlock = ahead && !ahead->empty();
    const bool throughBlock = inBlock || (ahead && missing < ReceiveAhead::kCapacity);
    char* into = nullptr;
    size_t room = missing;
    if (data) {
      into = data->data() + data->size();
      room = std::min(data->capacity() - data->size(), missing);
    } else if (!throughBlock) {
      if (!scratch) {
        scratchSize = std::min(missing, kReceivePiece);
        scratch = std::make_unique_for_overwrite<char[]>(scratchSize);
      }
      into = scratch.get();
      room = std::min(scratchSize, missing);
    }
    ssize_t got = throughBlock && !inBlock ? ahead->Fill(connection, arrival.WaitMs(missing)) : 1;
    if (throughBlock && got > 0) {
      got = static_cast<ssize_t>(ahead->Take(into, room));
    } else if (!throughBlock) {
      got = sockets::Receive(connection, into, room, arrival.WaitMs(missing));
    }
    if (got <= 0) {
      if (data) data->Truncate(start);
      if (got != kRecvTimeout) return ReadResult::kGone;
      return arrival.begun() ? ReadResult::kStalled : ReadResult::kIdle;
    }
    arrival.Arrived(static_cast<size_t>(got));
    if (data) data->SetSize(data->size() + static_cast<size_t>(got));
    missing -= static_cast<size_t>(got);
    if (missing > 0 && !inBlock && (!ahead || ahead->empty())) SleepMs(pauseMs);
  }
  return ending;
}

bool ReadPayload(int32_t connection, const MessageHeader& header, AccountedBuffer& payload,
                 MessageArrival& arrival, bool* dispatch, uint32_t pauseMs, ReceiveAhead* ahead) {
  *dispatch = false;
  if (header.PAYLOADLEN > 0) {
    size_t length = static_cast<size_t>(header.PAYLOADLEN);
    // Nothing in a payload the command ignores can matter: it is read past,
    // keeping and inflating nothing.
    const bool kept = CommandTakesPayload(header.COMMAND);
    memory_account::Share* share = payload.share();
    const bool fits = length <= kMaxPayload && (!share || length <= memory_account::ShareLimit());
    // A payload too large to take at all, or one the account cannot hold
    // while it arrives, is read past so the stream stays framed, then refused.
    ReadResult result =
        ReadExact(connection, length, kept && fits ? &payload : nullptr, arrival, pauseMs, ahead);
    if (result == ReadResult::kStalled) LogStall(connection, arrival.windowMs());
    if (result == ReadResult::kGone || result == ReadResult::kStalled) return false;
    if (!kept) {
      *dispatch = true;
      return true;
    }
    if (!fits || result == ReadResult::kTooLarge) {
      Refuse(connection, header.COMMAND, SQLITE_TOOBIG, "the request is larger than the server can take now");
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
        if (inflated == GzResult::kTooLarge) {
          Refuse(connection, header.COMMAND, SQLITE_TOOBIG,
                 "the request's plain text is larger than the server can take now");
        } else {
          Refuse(connection, header.COMMAND, SQLITE_ERROR, "the request's payload is not valid gzip");
        }
        return true;
      }
      payload = std::move(plain);
    }
  }
  *dispatch = true;
  return true;
}

// Ends, as the session ends however it ends, the streaming queries its
// client made: nobody reads their rows any more, and their statements would
// hold their files' read transactions meanwhile.
class SessionStreams {
 public:
  SessionStreams(Engine& engine, const ClientConnection* client) : engine_(engine), client_(client) {}
  ~SessionStreams() {
    try {
      engine_.queries().ReleaseMadeBy(client_);
    } catch (...) {
      // No memory to list them: the sweep of abandoned databases ends them.
    }
  }
  SessionStreams(const SessionStreams&) = delete;
  SessionStreams& operator=(const SessionStreams&) = delete;

 private:
  Engine& engine_;
  const ClientConnection* const client_;
};

void RunSession(const SessionContext& context, int32_t connection) {
  try {
    // What this connection proves and holds; the registry watches it to tell
    // when every connection that used a database has ended.
    auto client = std::make_shared<ClientConnection>(&context.engine.userMemory());
    const SessionStreams streams(context.engine, client.get());
    // A long query of a client that went away stops rather than hold its
    // file's turn for nobody.
    client->gone = [connection] { return sockets::PeerGone(connection); };
    // What SQLite allocates on this thread is this connection's.
    sqlite_memory::SqliteCharge charge(client->memory.get());
    const SessionStart start = StartSession(connection, context.tls, context.stallWindowMs, context.stop);
    if (start == SessionStart::kEnded) return;
    ReceiveAhead ahead;
    ReplyCompression compression(context.compression);
    // A header's bytes land in the same small block each request.
    AccountedBuffer headerBytes;
    while (!context.stop.stop_requested()) {
      MessageArrival arrival(context.stallWindowMs);
      headerBytes.SetSize(0);
      ReadResult result =
          ReadExact(connection, kHeaderSize, &headerBytes, arrival, context.requestPauseMs, &ahead);
      if (result == ReadResult::kStalled) LogStall(connection, context.stallWindowMs);
      // A header that found no memory cannot be skipped: the stream would
      // lose its framing.
      if (result != ReadResult::kComplete && result != ReadResult::kIdle) break;
      if (result == ReadResult::kComplete) {
        MessageHeader header = DecodeHeader(reinterpret_cast<const unsigned char*>(headerBytes.data()));
        if (context.tlsRequired && start != SessionStart::kEncrypted && IsLogin(header.COMMAND)) {
          RefuseClearLogin(connection, header, arrival, ahead);
          break;
        }
        AccountedBuffer payload(client->memory.get());
        bool dispatch;
        if (!ReadPayload(connection, header, payload, arrival, &dispatch, context.requestPauseMs, &ahead))
          break;
        if (dispatch &&
            DispatchRequest(context, connection, header, payload.view(), client, &compression) == 0) {
          break;
        }
      }
      SleepMs(context.requestPauseMs);
    }
  } catch (...) {
    // Out of memory for this client's request (its payload, its rows): this
    // session ends, and the server serves on.
  }
}

}  // namespace kelm::server
