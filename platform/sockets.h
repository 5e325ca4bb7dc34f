// The socket-number registry: every socket the server opens is registered
// under a number from 1 to kMaxSocketNumber, and the rest of the program names
// sockets only by these numbers.
//
// Numbers come from one counter for the whole process: the next number is one
// more than the last one handed out, kMaxSocketNumber is followed by 1, and
// numbers still registered are skipped. All functions are safe from any
// thread. A socket is closed in two steps so that a descriptor number is never
// reused under a thread still blocked on it: sockets::Close shuts the socket down
// at once (waking every blocked receive or send) and unregisters the number;
// the descriptor itself is closed when the last SocketUse of it ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelm {

constexpr int32_t kMaxSocketNumber = 32767;

// The IPv4 peer of the connection registered as `number`, as "a.b.c.d:port";
// "unknown" when the number is not registered or the socket has no IPv4 peer
// (any more).
std::string SocketPeerText(int32_t number);

// One thread's use of a registered socket: while it lives, the descriptor
// stays open (though it may already be shut down). fd() is -1 when the number
// was not registered.
class SocketUse {
 public:
  explicit SocketUse(int32_t number);
  ~SocketUse();
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  int fd() const { return fd_; }

 private:
  int32_t number_;
  int fd_;
};

// Results of sockets::Receive besides a byte count.
constexpr ssize_t kRecvClosed = 0;    // the peer closed its side
constexpr ssize_t kRecvError = -1;    // a socket error, or the socket is gone
constexpr ssize_t kRecvTimeout = -2;  // nothing arrived within the wait

// The least a peer must take of a message in every send window, or send of
// one in every receive window (or all that is left of it, when that is less).
constexpr size_t kProgressBytes = 64 * 1024;

// A layer between a registered socket and its readers and writers, such as
// TLS: it reads and writes the socket's descriptor itself, never waiting;
// the registry waits for it. Besides a byte count its calls return
// kRecvClosed (TryRead: the peer ended the stream), kRecvError, or one of:
constexpr ssize_t kLayerWantRead = -3;   // call again once the socket is readable
constexpr ssize_t kLayerWantWrite = -4;  // call again once the socket is writable
// A message of at most this many bytes reaches the layer in one TryWrite
// (a TLS record holds 16 KiB): handed over in two, header and payload would
// go as two records and two sends.
constexpr size_t kLayerJoinedWrite = 16 * 1024;
class SocketLayer {
 public:
  virtual ~SocketLayer() = default;
  virtual ssize_t TryRead(void* data, size_t length) = 0;
  // After a kLayerWant... the next call passes the same bytes again.
  virtual ssize_t TryWrite(const void* data, size_t length) = 0;
};

namespace sockets {

// Registers `fd` and returns its number, or 0 when every number is in use (the
// caller still owns `fd` then).
int32_t Register(int fd);

// Shuts the socket down and unregisters its number; the descriptor is closed
// once nobody uses it. Unknown numbers are ignored.
void Close(int32_t number);

// Closes every registered socket (the end of the program).
void CloseAll();

// True while `number` is registered.
bool IsRegistered(int32_t number);

// Puts `layer` between the socket and every later Receive and Send (TLS,
// once its handshake is done); it goes when the socket does. False, and
// `layer` dropped, when the number is not registered.
bool SetLayer(int32_t number, std::unique_ptr<SocketLayer> layer);

// True when the socket has a layer (its session is encrypted).
bool HasLayer(int32_t number);

// True when the peer has closed its side of the connection, or the
// connection failed, or `number` is not registered, as far as the kernel
// knows now. Reads nothing and never waits.
bool PeerGone(int32_t number);

// Receives up to `length` bytes (at least 1 unless it fails), waiting at most
// the socket's receive time-out. Retries on EINTR.
ssize_t Receive(int32_t number, void* data, size_t length);

// The same, waiting at most `waitMs` milliseconds (0: only for bytes that
// are there already) whatever the socket's receive time-out. Retries on
// EINTR without waiting longer in all. On a socket without a layer it waits
// in the receive itself, under a receive time-out of the wait that the
// socket keeps until another wait needs another one (the Receive above
// gives the socket back its own first).
ssize_t Receive(int32_t number, void* data, size_t length, uint32_t waitMs);

// Sends `first` then `second` (either may be empty) as one message: the bytes
// of two sockets::Send calls on one socket never interleave, whichever threads
// make them. Never raises SIGPIPE. The peer must keep taking the message:
// within each window of the socket's send time-out it must take another
// kProgressBytes (or the rest), and a new window starts when it has. What
// the peer has taken is what the kernel has sent and no longer holds (for
// TCP: what the peer acknowledged), so a large send buffer hides no slow
// reader and stops no steady one. A socket without a send time-out waits as
// long as it takes. Returns true when every byte was handed to the kernel,
// false when a window passed or the send failed: the rest is not sent, and
// the socket is shut down, since its peer could no longer tell where the
// messages after a lost one begin.
bool Send(int32_t number, const void* first, size_t firstLength, const void* second, size_t secondLength);

// What the kernel holds of what was sent on the socket: `*queued` the bytes
// not yet taken by the peer (for TCP: not acknowledged), and, when `acked`
// is not null and some are queued, `*acked` the bytes the peer has
// acknowledged since the connection began (TCP_INFO). For a caller that
// follows how fast the peer takes bytes. False when the number is not
// registered or the kernel does not tell.
bool ReadSendQueue(int32_t number, int64_t* queued, int64_t* acked);

}  // namespace sockets

}  // namespace kelm
