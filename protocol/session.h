// The session: the requests of one accepted connection, on a thread of its
// own. It reads one request at a time (44-byte header, then the payload),
// decompresses the payload when the header says so, hands it to the
// dispatcher, and ends when the dispatcher says so, the server shuts down or
// the connection is gone.
//
// What a request holds while it is received and inflated is charged to its
// connection's share of the memory account (services/memory_account.h).
//
// RunSession runs on the connection's own thread; ReadExact and ReadPayload
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/dispatcher.h"
#include "services/accounted_buffer.h"
#include "wire/wire.h"

namespace kelm::server {

enum class ReadResult {
  kComplete,  // every byte arrived
  kTimedOut,  // a receive waited the whole receive time-out; the bytes so far are dropped
  kGone,      // the client closed its side, or the socket failed
  kTooLarge,  // every byte arrived, but the buffer could not grow to hold them: they were read past
};

// Reads exactly `count` bytes from the connection and appends them to `*data`,
// or reads past them when `data` is null. The buffer grows as bytes arrive,
// never to `count` up front, so a length that lies costs no memory: each time
// it is full and more bytes are to come, it gains room for 256 KiB or a
// quarter of what it holds, whichever is more, and never for more than the
// bytes still to come; bytes are received straight into that room. When it
// cannot grow (its share of the memory account refuses, or memory is short),
// the bytes it gained are given back at once and the rest is read past.
// Whatever the result, `*data` keeps what it held before the call, and holds
// the new bytes only on kComplete. Pauses `pauseMs` milliseconds between
// partial receives.
ReadResult ReadExact(int32_t connection, size_t count, AccountedBuffer* data, uint32_t pauseMs = 0);

// Reads the payload that `header` announces into `payload` (empty on entry),
// whose share of the memory account it is charged to, and inflates it when
// the header says it is compressed. Returns false when the session must end.
// Sets `*dispatch` when the request is whole and may be dispatched;
// otherwise it has been answered or dropped already:
// - a command that ignores its payload (CommandTakesPayload) is read past and
//   dispatched with the empty payload, compressed or not;
// - a payload longer than kMaxPayload or than a share may hold, one that
//   the account cannot hold while it arrives, and one whose plain text would
//   pass either, is read past and answered 18 (SQLITE_TOOBIG);
// - a compressed payload that is not valid gzip is answered 1 (SQLITE_ERROR);
// - one that timed out is dropped without an answer.
// Pauses `pauseMs` between partial receives, as ReadExact.
bool ReadPayload(int32_t connection, const MessageHeader& header, AccountedBuffer& payload, bool* dispatch,
                 uint32_t pauseMs = 0);

// The session loop of `connection`: serves its requests until the
// dispatcher ends the session, the connection is gone or `context.stop` is
// requested, pausing context.requestPauseMs between requests. The caller
// closes the connection afterwards. Throws nothing: a request that finds no
// memory ends the session, and the server serves on.
void RunSession(const SessionContext& context, int32_t connection);

}  // namespace kelm::server
