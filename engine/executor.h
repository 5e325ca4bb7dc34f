// The query executor: USE, EXEC and SELECT, each answered with exactly one
// reply that the executor sends itself.
//
// REQUIRES (every function): g_processLock held. The access table is read
// without a lock; it does not change after start-up.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/client_connection.h"

namespace kelm::server {

// Carries out one USE (120), EXEC (150) or SELECT (160) for `client` and
// replies to `connection`. A successful USE adds its user name and password
// to the client's proofs; EXEC and SELECT answer a handle the client is not
// entitled to as one that is not open; the rows a SELECT holds are charged to
// the client's memory share. `rowCount`, the request's ROWCOUNT, asks for
// nothing: each FETCH names its own. Returns the status the reply carried.
int32_t ExecuteRequest(int32_t command, std::string_view requestText, int32_t openFlag,
                       uint32_t databaseHandle, int32_t rowCount, int32_t connection,
                       const ClientConnectionPtr& client);

}  // namespace kelm::server
