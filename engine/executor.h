// The query executor: USE, EXEC and SELECT, each carried out on the calling
// session's own thread and answered with one reply that the executor
// returns; the caller sends it once every lock is released.
//
// Every SQLite call on a client's connection runs under a turn of the
// connection's database file (engine/database_file.h) and the open
// database's use lock: shared for a SELECT whose text is one read-only query,
// exclusive for everything else. The grants are read without a lock; they do
// not change once the engine is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client_connection.h"
#include "engine/engine.h"

namespace kelm::server {

// Carries out one USE (120), EXEC (150) or SELECT (160) for `client` and
// returns its reply. A successful USE adds its user name and password to the
// client's proofs; a refused one says why in the reply's refusal. A granted
// file that is read-only (engine/file_access.h) is opened for reading only; EXEC and SELECT answer a handle
// the client is not entitled to as one that is not open; the rows a SELECT holds are charged to the client's
// memory share. With `useByProof` a USE opens the grant of its user and
// database that the client proved by SCRAM, and no password is looked at.
// REQUIRES: the calling thread holds no turn and no lock.
// The column header of a SELECT reply: the count, then each name and its
// terminator.
std::string ColumnHeader(const std::vector<std::string>& names);

Reply ExecuteRequest(Engine& engine, int32_t command, std::string_view requestText, int32_t openFlag,
                     uint32_t databaseHandle, const ClientConnectionPtr& client, bool useByProof = false);

}  // namespace kelm::server
