/*
 * Decides, before a session reads its first request, whether its bytes travel plain or inside TLS.
 * The first bytes are only peeked at, so whichever reader follows, the handshake or the session's
 * own reads, still finds them in the socket. After a handshake the stream is installed as the
 * socket's layer.
 */
#include "protocol/session_tls.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/sockets.h"

namespace kelm::server {

namespace {

// The TLS stream as the socket's layer.
class TlsLayer : public SocketLayer {
 public:
  explicit TlsLayer(std::unique_ptr<tls::Stream> stream) : stream_(std::move(stream)) {}
  ssize_t TryRead(void* data, size_t length) override { return stream_->TryRead(data, length); }
  ssize_t TryWrite(const void* data, size_t length) override { return stream_->TryWrite(data, length); }

 private:
  // TryRead and TryWrite pass the stream's results on untranslated, which holds only while both
  // sides give these four codes the same values.
  static_assert(tls::kClosed == kRecvClosed && tls::kError == kRecvError &&
                tls::kWantRead == kLayerWantRead && tls::kWantWrite == kLayerWantWrite);
  std::unique_ptr<tls::Stream> stream_;
};

}  // namespace

SessionStart StartSession(int32_t connection, const tls::Context* context, uint32_t windowMs,
                          bool (*stopping)()) {
  if (!context) return SessionStart::kPlain;
  SocketUse use(connection);
  if (use.fd() < 0) return SessionStart::kEnded;
  unsigned char first[tls::kHandshakeSignatureBytes];
  ssize_t seen;
  // The receive time-out is the session's window: an idle connection waits
  // window after window; bytes that begin to come must all come in one.
  do {
    seen = recv(use.fd(), first, sizeof first, MSG_PEEK | MSG_WAITALL);
  } while ((seen < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && !stopping()));
  if (seen <= 0) return SessionStart::kEnded;
  // One byte other than 0x16 settles it, however few have come. A plain request begins with the
  // low byte of COMMAND, so command 22 also starts with 0x16 and needs the full signature to be
  // told apart.
  if (first[0] != 0x16 ||
      (seen == static_cast<ssize_t>(sizeof first) && !tls::StartsHandshake(first, sizeof first))) {
    return SessionStart::kPlain;
  }
  // Only a 0x16 with too few bytes after it gets here: neither kind of session can be chosen.
  if (seen < static_cast<ssize_t>(sizeof first)) {
    LogWrite(LogLevel::kWarning, "Closed the connection from " + SocketPeerText(connection) +
                                     ": its first message stalled (" + std::to_string(windowMs) + " ms)");
    return SessionStart::kEnded;
  }
  std::string error;
  std::unique_ptr<tls::Stream> stream =
      tls::Stream::Accept(*context, use.fd(), static_cast<int>(windowMs), &error);
  if (!stream) {
    LogWrite(LogLevel::kWarning, "TLS handshake with " + SocketPeerText(connection) + " failed: " + error);
    return SessionStart::kEnded;
  }
  // The layer takes over the stream. Where it cannot be set the session ends, since reading on
  // would take ciphertext for request headers.
  return sockets::SetLayer(connection, std::make_unique<TlsLayer>(std::move(stream)))
             ? SessionStart::kEncrypted
             : SessionStart::kEnded;
}

}  // namespace kelm::server
