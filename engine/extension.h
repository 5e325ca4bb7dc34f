// The protocol extension's requests (docs/protocol.md): the list of what the
// server offers, EXEC of one statement with parameters, the one-trip QUERY
// with typed rows, the bulk EXEC of one statement over many parameter rows
// (all or nothing, under a savepoint of its own), and CANCEL
// (engine/on_connection.h). Every failure of an EXEC, QUERY or bulk EXEC
// answers SQLite's message at the failure and its extended
// result code in the failure form of wire/values.h; a handle the client is
// not entitled to answers kStatusNoDatabase with no payload at all.
//
// Statements come from the open database's statement cache
// (engine/statement_cache.h) and run like every request
// (engine/on_connection.h): QUERY under a shared turn when its statement
// is one read-only query, anything else under an exclusive one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/client_connection.h"
#include "engine/engine.h"
#include "wire/values.h"

namespace kelm::server {

// The failure of a query with a row that no reply may carry.
inline constexpr std::string_view kRowTooLarge =
    "a row is larger than one reply may carry (256 MiB); read its large values in pieces, with substr()";

// A failed reply: `status`, for `database`, with the failure payload of
// `message` and the extended code (`status` when 0).
Reply Failure(int32_t status, std::string_view message, uint32_t database, int32_t extended = 0);

// The failure of the SQLite call on `db` that answered `code`, with the
// message SQLite holds for it; a code the call made up itself (the result
// set out of memory, say) gets SQLite's general text for it.
Reply SqliteFailure(sqlite3* db, int32_t code, uint32_t database);

// The payload of the EXTENSIONS reply: the version and the names.
std::string ExtensionsPayload();

// The success payload of EXEC: changes() and last_insert_rowid().
std::string ExecPayload(int64_t changes, int64_t rowid);

// Whether every row of a bulk request after its front is whole, and nothing
// follows the last. Reads each parameter into one place: nothing is
// allocated for the rows, however many the request claims.
bool RowsWellFormed(wire::Reader& reader, uint32_t rows);

// The statements that begin or end a transaction or a savepoint: a bulk
// EXEC runs its rows under its own savepoint, which they would end or
// confuse.
bool ControlsTransaction(std::string_view sql);

// Carries out one EXEC (210), QUERY (220) or bulk EXEC (240) for `client`
// and returns its reply. QUERY's first reply carries up to `rowsWanted` rows (none for 0 or
// less); when those are all, the query is finished and the reply names no
// query handle, otherwise FETCH and FINALIZE go on with the handle it names.
// REQUIRES: the calling thread holds no turn and no lock.
Reply ExecuteExtension(Engine& engine, int32_t command, std::string_view payload, int32_t rowsWanted,
                       uint32_t databaseHandle, const ClientConnectionPtr& client);

}  // namespace kelm::server
