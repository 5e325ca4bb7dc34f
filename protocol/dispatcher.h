// The command dispatcher: carries out one request that a session thread has
// read, makes sure exactly one reply goes back, and tells the session whether
// it goes on. Every command is one row of one table (dispatcher.cc): its
// code, the name the status panel shows for it, whether it takes a payload,
// whether its failures carry a text, and its handler. FETCH, FINALIZE, VALIDATEUSER, CLOSE, ENDSESSION,
// DISCONNECT, EXTENSIONS and unknown codes are answered here; USE, EXEC,
// SELECT and the extension's EXEC, QUERY and CANCEL go to the engine, which
// returns the reply that the dispatcher sends.
//
// Runs on the session thread of the connection, one request at a time, with
// no lock held on entry.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/client_connection.h"
#include "engine/engine.h"
#include "protocol/login_throttle.h"
#include "protocol/reply_compression.h"
#include "services/tls.h"
#include "wire/wire.h"

namespace kelm::server {

// What the sessions of one server reach beyond their own connection.
struct SessionContext {
  Engine& engine;
  // Counts one event and shows its text on the status panel; may be empty.
  std::function<void(std::string_view)> showActivity;
  // The pause between the requests of one connection, and between the
  // partial receives of one message, in milliseconds.
  uint32_t requestPauseMs = 0;
  // A message that has begun to arrive must bring another kProgressBytes
  // (platform/sockets.h), or all that is left of it, within every window of
  // this many milliseconds, a new window starting each time it has; one that
  // does not ends the session. The server gives accepted sockets a send
  // time-out of the same length, which holds a reply to the same rule.
  uint32_t stallWindowMs = 10000;
  // The server's TLS context, when it offers TLS (protocol/session_tls.h);
  // with `tlsRequired` a session that did not begin with TLS may not log in.
  const tls::Context* tls = nullptr;
  bool tlsRequired = false;
  // Slows the logins of an address that failed many times; null: none is
  // slowed.
  LoginThrottle* loginThrottle = nullptr;
  // Requested when the server shuts down: a session ends before its next
  // request.
  std::stop_token stop;
  // Which reply payloads go gzip'd (COMPRESSION).
  ReplyCompressionMode compression = ReplyCompressionMode::kAuto;

  void ShowActivity(std::string_view text) const {
    if (showActivity) showActivity(text);
  }
};

// Carries out the request for `client`, the record of the connection it came
// on: a successful VALIDATEUSER or USE adds to its proofs, and every command
// that names a database or query handle treats one that `client` is not
// entitled to as one that is not open. Returns 1 when the session goes on, 0
// when it must end (ENDSESSION and DISCONNECT, after their reply).
// `compression`, the connection's, chooses for the replies that carry rows
// and column headers; without one they follow SendResultToClient's default.
int32_t DispatchRequest(const SessionContext& context, int32_t connection, const MessageHeader& header,
                        std::string_view payload, const ClientConnectionPtr& client,
                        ReplyCompression* compression = nullptr);

// The text the activity display shows for a command, or the empty text for
// FETCH and FINALIZE, which show nothing.
std::string CommandDisplayText(int32_t command);

// True for the commands whose payload means something: USE, EXEC, SELECT,
// VALIDATEUSER and the extension's EXEC and QUERY. Every other command,
// unknown codes included, ignores its payload, which the session then reads
// past without keeping it.
bool CommandTakesPayload(int32_t command);

// True for the commands whose every failed reply (but kStatusNoDatabase's)
// carries the failure payload of wire/values.h: the extension's EXEC and
// QUERY.
bool CommandFailuresCarryText(int32_t command);

// FETCH stops gathering rows once its reply has passed this size (after the
// row that crossed it); the client fetches the rest with further requests.
constexpr size_t kMaxFetchReply = kMaxPayload;

}  // namespace kelm::server
