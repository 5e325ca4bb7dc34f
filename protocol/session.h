// The session: the requests of one accepted connection, on a thread of its
// own. It reads one request at a time (44-byte header, then the payload),
// decompresses the payload when the header says so, hands it to the
// dispatcher, and ends when the dispatcher says so, the server shuts down or
// the connection is gone.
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
// A session receives into a small block of its own (ReceiveAhead) whatever
// the connection holds, up to the block's size, when it reads less than that:
// a request's header and its payload, and the requests a client pipelines
// behind it, then come in one receive.
//
// RunSession runs on the connection's own thread; ReadExact and ReadPayload
// on any thread, each ReceiveAhead on one thread at a time.
#pragma once

#include "services/tls.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/dispatcher.h"
#include "services/accounted_buffer.h"
#include "wire/wire.h"

namespace kelm::server {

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

// The bytes a session has received from its connection and not yet read:
// the rest of the message being read, and any that follow it. A read of
// fewer than kCapacity bytes receives into the block as many as the
// connection holds; a longer one takes what the block holds first and
// receives the rest straight where it goes. The block is on the heap, made
// at the first receive into it: on the session thread's stack it would cost
// an idle connection a page more.
class ReceiveAhead {
 public:
  // A point query or a small INSERT with its parameters, header and all.
  static constexpr size_t kCapacity = 256;

  bool empty() const { return begin_ == end_; }

  // Moves up to `count` held bytes to `into` (none when `into` is null: they
  // are dropped) and returns how many.
  size_t Take(char* into, size_t count);

  // Receives into the empty block what the connection holds, waiting
  // `waitMs` at most; the result of sockets::Receive.
  ssize_t Fill(int32_t connection, uint32_t waitMs);

 private:
  std::unique_ptr<char[]> bytes_;
  size_t begin_ = 0;  // the first byte not yet taken
  size_t end_ = 0;    // past the last byte held
};

// Reads exactly `count` bytes of the message `arrival` follows from the
// connection and appends them to `*data`, or reads past them when `data` is
// null. With `ahead` the bytes come through that block first (ReceiveAhead),
// and every read of the connection must go through the same block. Before the message has begun it waits one
// window at most for its first byte (kIdle); from then on the window rule of SessionContext holds (kStalled).
// The buffer grows as bytes arrive, never to `count` up front, so a length that lies costs no memory: each
// time it is full and more bytes are to come, it gains room for 256 KiB or a quarter of what it holds,
// whichever is more, and never for more than the bytes still to come; bytes are received straight into that
// room. When it cannot grow (its share of the memory account refuses, or memory is short), the bytes it
// gained are given back at once and the rest is read past. Whatever the result, `*data` keeps what it held
// before the call, and holds the new bytes only on kComplete. Pauses `pauseMs` milliseconds between partial
// receives.
ReadResult ReadExact(int32_t connection, size_t count, AccountedBuffer* data, MessageArrival& arrival,
                     uint32_t pauseMs = 0, ReceiveAhead* ahead = nullptr);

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
// Pauses `pauseMs` between partial receives, and reads through `ahead`, as
// ReadExact.
bool ReadPayload(int32_t connection, const MessageHeader& header, AccountedBuffer& payload,
                 MessageArrival& arrival, bool* dispatch, uint32_t pauseMs = 0,
                 ReceiveAhead* ahead = nullptr);

// The session loop of `connection`: serves its requests until the
// dispatcher ends the session, the connection is gone, a message stalls
// (logged with the client's address) or `context.stop` is requested, pausing
// context.requestPauseMs between requests. The caller closes the connection
// afterwards. Throws nothing: a request that finds no memory ends the
// session, and the server serves on.
void RunSession(const SessionContext& context, int32_t connection);

}  // namespace kelm::server
