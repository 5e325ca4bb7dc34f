// The command dispatcher: carries out one request that a session thread has
// read, makes sure exactly one reply goes back, and tells the session whether
// it goes on. FETCH, FINALIZE, VALIDATEUSER, CLOSE, ENDSESSION, DISCONNECT and
// unknown codes are handled here; USE, EXEC, SELECT and the extension's requests
// go to the engine, which returns the reply that the dispatcher sends.
//
// Runs on the session thread of the connection, one request at a time, with
// no lock held on entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/client_connection.h"
#include "wire/wire.h"

namespace kelm::server {

// Carries out the request for `client`, the record of the connection it came
// on: a successful VALIDATEUSER or USE adds to its proofs, and every command
// that names a database or query handle treats one that `client` is not
// entitled to as one that is not open. Returns 1 when the session goes on, 0
// when it must end (ENDSESSION and DISCONNECT, after their reply).
int32_t DispatchRequest(int32_t connection, const MessageHeader& header, std::string_view payload,
                        const ClientConnectionPtr& client);

// The text the activity display shows for a command, or the empty text for
// FETCH and FINALIZE, which show nothing.
std::string CommandDisplayText(int32_t command);

// FETCH stops gathering rows once its reply has passed this size (after the
// row that crossed it); the client fetches the rest with further requests.
constexpr size_t kMaxFetchReply = kMaxPayload;

}  // namespace kelm::server
