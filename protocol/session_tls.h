// TLS for a session: a connection whose first bytes are a TLS ClientHello
// (16 03 00 to 16 03 04; no request header begins so) is answered with the
// handshake on the same port, and from then on every byte of the session
// travels inside TLS (platform/sockets.h: the socket's layer). Any other
// first bytes begin a plain session.
//
// Called on the session's own thread, before its first request is read.
#pragma once

#include <cstdint>

#include "services/tls.h"

namespace kelm::server {

enum class SessionStart {
  kPlain,      // no TLS was asked for: the session reads requests as they come
  kEncrypted,  // the handshake is done: the session goes on inside TLS
  kEnded,      // the peer went, stalled, or failed the handshake (logged)
};

// Waits for the connection's first bytes without taking them (an idle
// connection may wait as long as it likes, until `stopping` holds) and, when
// they begin a ClientHello and `context` is set, runs the handshake within
// `windowMs`. Without a context a ClientHello begins a plain session, whose
// requests then make no sense and fail as any garbage does.
SessionStart StartSession(int32_t connection, const tls::Context* context, uint32_t windowMs,
                          bool (*stopping)());

}  // namespace kelm::server
