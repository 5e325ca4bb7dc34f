#include "services/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kelm::tls {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kGroups[] = "X25519:P-256:P-384:P-521";

// OpenSSL's reason for the last failure, and the queue cleared.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // Writes return what went out, so a caller waiting for room keeps its
  // own count; a retried write may come from a moved buffer.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that drops the connection without close_notify ends the stream
  // as a plain close would: messages carry their own lengths, so a cut-off
  // one is seen as such.
  SSL_CTX_set_options(context,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The key exchange's groups, fastest first: a client offers its key share
  // in the first, and a server takes the first share it supports. X25519
  // and P-256 cost a few tens of microseconds; a system default that puts
  // P-384 first (generic big-number code) costs milliseconds a handshake.
  // Reads take in whatever has arrived, several records at once, instead of
  // a record's 5-byte header and then its body: half the receive calls for
  // a stream of small messages. Every reader asks the stream before it
  // waits on the socket, so no bytes sit unseen in its buffer.
  SSL_CTX_set_read_ahead(context, 1);
  if (SSL_CTX_set1_groups_list(context, kGroups) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// Waits for the socket to be readable (or writable) for at most `ms`
// (-1: no limit): 1 when it is, 0 when the time ran out, -1 when the wait
// failed.
int Await(int fd, bool write, int ms) {
  for (;;) {
    pollfd wait{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int ready = poll(&wait, 1, ms);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// The socket under a TLS stream, read with recv and written with
// send(MSG_NOSIGNAL): OpenSSL's own socket BIO writes with write(), which
// raises SIGPIPE when the peer has gone, and a library may not make its
// user's process ignore that signal.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = recv(SocketOf(bio), data, static_cast<size_t>(length), 0);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelm socket");
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_ctrl(made, BioControl);
    return made;
  }();
  return method;
}

// Puts `fd` under `ssl` for both directions.
bool Attach(SSL* ssl, int fd) {
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

bool MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Runs SSL_accept or SSL_connect to its end within `limitMs`.
bool Handshake(SSL* ssl, int fd, bool server, int limitMs, std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const int done = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (done == 1) return true;
    const int reason = SSL_get_error(ssl, done);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      if (reason == SSL_ERROR_SSL) {
        const long verified = SSL_get_verify_result(ssl);
        *error = verified != X509_V_OK
                     ? std::string("certificate: ") + X509_verify_cert_error_string(verified)
                     : OpenSslReason();
      } else {
        *error = "the connection ended during the TLS handshake";
      }
      ERR_clear_error();
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || Await(fd, reason == SSL_ERROR_WANT_WRITE, static_cast<int>(left)) != 1) {
      *error = "the TLS handshake did not finish in time";
      return false;
    }
  }
}

}  // namespace

bool StartsHandshake(const unsigned char* bytes, size_t length) {
  return length >= kHandshakeSignatureBytes && bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[2] <= 0x04;
}

std::unique_ptr<Context> Context::ForServer(const std::string& certificateFile, const std::string& keyFile,
                                            std::string* error) {
  SSL_CTX* context = NewContext(TLS_server_method());
  if (!context) {
    *error = "cannot make a TLS context: " + OpenSslReason();
    return nullptr;
  }
  std::unique_ptr<Context> made(new Context(context, Verify::kNone));
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
    *error = "cannot read the certificate " + certificateFile + ": " + OpenSslReason();
    return nullptr;
  }
  // OpenSSL also refuses a key that does not belong to the certificate.
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot read the key " + keyFile + ": " + OpenSslReason();
    return nullptr;
  }
  return made;
}

std::unique_ptr<Context> Context::ForClient(Verify verify, const std::string& caFile, std::string* error) {
  SSL_CTX* context = NewContext(TLS_client_method());
  if (!context) {
    *error = "cannot make a TLS context: " + OpenSslReason();
    return nullptr;
  }
  std::unique_ptr<Context> made(new Context(context, verify));
  if (verify == Verify::kVerifyFull) {
    const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                      : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
    if (loaded != 1) {
      *error = "cannot read the CA certificates " + (caFile.empty() ? "of the system" : caFile) + ": " +
               OpenSslReason();
      return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  return made;
}

Context::~Context() { SSL_CTX_free(context_); }

std::unique_ptr<Stream> Stream::Accept(const Context& context, int fd, int limitMs, std::string* error) {
  SSL* ssl = SSL_new(context.get());
  if (!ssl || !MakeNonBlocking(fd) || !Attach(ssl, fd)) {
    SSL_free(ssl);
    *error = "cannot start TLS: " + OpenSslReason();
    return nullptr;
  }
  std::unique_ptr<Stream> stream(new Stream(ssl, fd));
  if (!Handshake(ssl, fd, true, limitMs, error)) return nullptr;
  return stream;
}

std::unique_ptr<Stream> Stream::Connect(const Context& context, int fd, const std::string& host, int limitMs,
                                        std::string* error) {
  SSL* ssl = SSL_new(context.get());
  if (!ssl || !MakeNonBlocking(fd) || !Attach(ssl, fd)) {
    SSL_free(ssl);
    *error = "cannot start TLS: " + OpenSslReason();
    return nullptr;
  }
  std::unique_ptr<Stream> stream(new Stream(ssl, fd));
  // The name for the server's choice of certificate (not for an address),
  // and, when verifying, the name or address the certificate must carry.
  unsigned char address[16];
  const bool isAddress =
      inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (context.verifies()) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
    if (set != 1) {
      *error = "cannot check the server's certificate for " + host;
      return nullptr;
    }
  }
  if (!Handshake(ssl, fd, false, limitMs, error)) return nullptr;
  return stream;
}

Stream::~Stream() {
  // A close_notify when the socket takes it at once; the caller closes the
  // socket either way, so there is nothing to wait for.
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

ssize_t Stream::TryRead(void* data, size_t length) {
  size_t got = 0;
  if (SSL_read_ex(ssl_, data, length, &got) == 1) return static_cast<ssize_t>(got);
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_ZERO_RETURN:
      return kClosed;
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    default:
      ERR_clear_error();
      return kError;
  }
}

ssize_t Stream::Read(void* data, size_t length, int waitMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // With nothing held in the stream, the socket is waited for first: a read
  // tried before the bytes come costs a system call that finds nothing (a
  // reply's reader nearly always waits for it).
  ssize_t got = SSL_has_pending(ssl_) == 1 ? TryRead(data, length) : kWantRead;
  for (;; got = TryRead(data, length)) {
    if (got != kWantRead && got != kWantWrite) return got;
    // Bytes that make no whole record yet do not extend the wait.
    const int64_t left =
        waitMs < 0 ? -1
                   : std::max<int64_t>(
                         0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    const int ready = Await(fd_, got == kWantWrite, static_cast<int>(left));
    if (ready != 1) return ready == 0 ? kTimeout : kError;
  }
}

ssize_t Stream::TryWrite(const void* data, size_t length) {
  size_t put = 0;
  if (SSL_write_ex(ssl_, data, length, &put) == 1) return static_cast<ssize_t>(put);
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    default:
      ERR_clear_error();
      return kError;
  }
}

std::string Stream::Version() const { return SSL_get_version(ssl_); }

}  // namespace kelm::tls
