// The session thread: one per accepted connection. It reads one request at a
// time (44-byte header, then the payload), decompresses the payload when the
// header says so, hands it to the dispatcher, and ends when the dispatcher
// says so, the server shuts down or the connection is gone.
//
// Once the first byte of a message (header or payload) has arrived, the
// bytes that follow are that message's until it is whole: a message that
// stops making progress ends the session rather than leave its rest to be
// read as new requests. Waiting for the first byte of a header is no fault:
// an idle connection stays open.
//
// What a request holds while it is received and inflated is charged to its
// connection's share of the memory account (services/memory_account.h).
//
// SessionThread runs on its own (detached) thread; ReadExact and ReadPayload
// on any thread.
#pragma once

#include "services/tls.h"

#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"
#include "services/accounted_buffer.h"

namespace kelm::server {

struct ConnectionRecord;

// How long a message may take while it is in transit. These are the
// session's settings; the server builds them from its configuration and
// hands them to every session it starts.
struct SessionSettings {
  // A message that has begun to arrive must bring another kProgressBytes
  // (platform/sockets.h), or all that is left of it, within every window of
  // this many milliseconds, a new window starting each time it has; one that
  // does not ends the session. The socket's send time-out, which holds a
  // reply to the same rule, is the same length.
  uint32_t stallWindowMs = 10000;
  // The server's TLS context, when it offers TLS (protocol/session_tls.h);
  // with `tlsRequired` a session that did not begin with TLS may not log in.
  const tls::Context* tls = nullptr;
  bool tlsRequired = false;
};

enum class ReadResult {
  kComplete,  // every byte arrived
  kIdle,      // nothing arrived within a window, and the message has not begun: waiting again is no fault
  kStalled,   // the message had begun and a window passed without its progress; the bytes so far are dropped
  kGone,      // the client closed its side, or the socket failed
  kTooLarge,  // every byte arrived, but the buffer could not grow to hold them: they were read past
};

// Where one message (its header, then its payload) stands while it arrives:
// whether its first byte has come, and the window running since then. One
// per message; the reads of its header and its payload share it.
class MessageArrival {
 public:
  explicit MessageArrival(uint32_t windowMs) : windowMs_(windowMs) {}

  bool begun() const { return begun_; }
  uint32_t windowMs() const { return windowMs_; }

  // How long the next receive may wait while `missing` bytes of the current
  // read are still to come: one window before the message has begun; after,
  // what is left of the window running (0 once it has passed).
  uint32_t WaitMs(size_t missing);

  // Counts `got` bytes that arrived: the first begins the message, and once
  // a window has its bytes the next one starts.
  void Arrived(size_t got);

 private:
  const uint32_t windowMs_;
  bool begun_ = false;
  bool windowMet_ = false;    // the window's bytes came: the next wait opens a new one
  uint32_t windowStart_ = 0;  // GetTickCount when the window running began
  size_t owed_ = 0;           // what the window running still needs
};

// Reads exactly `count` bytes of the message `arrival` follows from the
// connection and appends them to `*data`, or reads past them when `data` is
// null. Before the message has begun it waits one window at most for its
// first byte (kIdle); from then on the window rule of SessionSettings holds
// (kStalled). The buffer grows as bytes arrive, never to `count` up front, so
// a length that lies costs no memory: each time it is full and more bytes are
// to come, it gains room for 256 KiB or a quarter of what it holds, whichever
// is more, and never for more than the bytes still to come; bytes are
// received straight into that room. When it cannot grow (its share of the
// memory account refuses, or memory is short), the bytes it gained are given
// back at once and the rest is read past. Whatever the result, `*data` keeps
// what it held before the call, and holds the new bytes only on kComplete.
// Pauses the configured request pause between partial receives.
ReadResult ReadExact(int32_t connection, size_t count, AccountedBuffer* data, MessageArrival& arrival);

// Reads the payload that `header` announces into `payload` (empty on entry),
// whose share of the memory account it is charged to, and inflates it when
// the header says it is compressed; `arrival` is the message's, which the
// header's read began. Returns false when the session must end: the client
// is gone, or the payload stalled (logged with the client's address).
// Sets `*dispatch` when the request is whole and may be dispatched;
// otherwise it has been answered already:
// - a command that ignores its payload (CommandTakesPayload) is read past and
//   dispatched with the empty payload, compressed or not;
// - a payload longer than kMaxPayload or than a share may hold, one that
//   the account cannot hold while it arrives, and one whose plain text would
//   pass either, is read past and answered 18 (SQLITE_TOOBIG);
// - a compressed payload that is not valid gzip is answered 1 (SQLITE_ERROR).
// Those answers carry the failure payload for the commands whose failures
// carry one (CommandFailuresCarryText).
bool ReadPayload(int32_t connection, const MessageHeader& header, AccountedBuffer& payload,
                 MessageArrival& arrival, bool* dispatch);

// The session loop of one connection. Returns 1 after a session has run, 0
// when started without a record. On its way out it takes its record out of
// the connection list (unless shutdown has already done so), closes the
// connection, shows "KELM_DISCONNECT" and lowers g_liveSessions, which the
// starter raised for it.
int32_t SessionThread(ConnectionRecord* record, SessionSettings settings);

}  // namespace kelm::server
