// TLS (1.2 and 1.3 only) over a connected TCP socket, through OpenSSL: the
// server's side, with its certificate and key, and the client's, which may
// check the server's certificate against a CA and its host name.
//
// A Stream puts its socket in non-blocking mode: a read that finds nothing
// within the wait it is given reports a time-out; a write that finds the send buffer full reports
// that it would block, so that the caller waits for room (poll POLLOUT) and
// applies its own progress rule, as it does for a plain send with
// MSG_DONTWAIT. TryRead and TryWrite never wait at all, for callers that
// wait in their own way. A Stream is used by one thread at a time. Contexts are read
// once and then shared by any number of threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "services/export.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kelm::tls {

// True when `bytes` (at least 3 of them) begin a TLS record of a handshake
// (a ClientHello): 16 03 00 to 16 03 04. No request header begins so: the
// protocol's command codes are small little-endian numbers.
KELM_SERVICES_API bool StartsHandshake(const unsigned char* bytes, size_t length);
constexpr size_t kHandshakeSignatureBytes = 3;

// The most plain bytes one TLS record carries: a message of at most this
// many, written in one piece, goes as one record and one send.
constexpr size_t kMaxRecordBytes = 16 * 1024;

// How a client treats the server's certificate.
enum class Verify {
  kNone,        // encrypt, accept any certificate ("require")
  kVerifyFull,  // the certificate must chain to the CA and name the host
};

class KELM_SERVICES_API Context {
 public:
  // The server's context: its certificate chain and private key, PEM files.
  // Null with *error naming the file and OpenSSL's reason when either cannot
  // be read, or when the key is not the certificate's.
  static std::unique_ptr<Context> ForServer(const std::string& certificateFile, const std::string& keyFile,
                                            std::string* error);
  // A client's context. `caFile` (PEM) holds the certificates to trust for
  // kVerifyFull; empty means the system's.
  static std::unique_ptr<Context> ForClient(Verify verify, const std::string& caFile, std::string* error);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  SSL_CTX* get() const { return context_; }
  bool verifies() const { return verify_ == Verify::kVerifyFull; }

 private:
  Context(SSL_CTX* context, Verify verify) : context_(context), verify_(verify) {}
  SSL_CTX* context_;
  Verify verify_;
};

// Results of a Stream's reads and writes besides a byte count.
constexpr ssize_t kClosed = 0;      // a read: the peer ended the stream
constexpr ssize_t kError = -1;      // a socket or TLS error; the stream is no longer usable
constexpr ssize_t kTimeout = -2;    // Read: nothing arrived within the wait
constexpr ssize_t kWantRead = -3;   // TryRead, TryWrite: call again once the socket is readable
constexpr ssize_t kWantWrite = -4;  // TryRead, TryWrite: call again once the socket is writable

class KELM_SERVICES_API Stream {
 public:
  // Makes the TLS side of the socket `fd` (which the caller keeps and
  // closes) and runs the handshake: as the server (Accept) or as the client
  // of `host` (Connect; with kVerifyFull the certificate must name it). The
  // handshake must end within `limitMs` (a handshake is a few small
  // messages: a peer that stalls in it is not waited for). Null with *error
  // on failure.
  static std::unique_ptr<Stream> Accept(const Context& context, int fd, int limitMs, std::string* error);
  static std::unique_ptr<Stream> Connect(const Context& context, int fd, const std::string& host, int limitMs,
                                         std::string* error);
  // Sends close_notify when the socket takes it at once. REQUIRES: the
  // socket is still open (destroy the stream before closing it).
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads up to `length` bytes (at least 1) without waiting, or one of
  // kClosed, kError, kWantRead, kWantWrite.
  ssize_t TryRead(void* data, size_t length);

  // Reads up to `length` bytes (at least 1), or one of kClosed, kError,
  // kTimeout: nothing came within `waitMs` (0: only bytes already there;
  // negative: no limit). Retries on EINTR.
  ssize_t Read(void* data, size_t length, int waitMs);

  // Writes up to `length` bytes, at least 1, without waiting for room; or
  // kWantWrite (the send buffer is full), kWantRead, or kError. After a
  // kWant... the next call must pass the same bytes again (OpenSSL may have
  // taken part of them into a record).
  ssize_t TryWrite(const void* data, size_t length);

  // The negotiated protocol, "TLSv1.3" or "TLSv1.2".
  std::string Version() const;

 private:
  Stream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  SSL* ssl_;
  int fd_;
};

}  // namespace kelm::tls
