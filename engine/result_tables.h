// The temporary tables that hold the results of SELECT: naming a new one in
// its database connection, and dropping it once its query is finalised.
//
// REQUIRES (every function): g_processLock held.
#pragma once

#include <cstdint>
#include <string>

namespace kelm::server {

namespace result_tables {

// The first name "temp_" + tick, tick + 1, ... that is free in the
// connection, so that two SELECTs within one millisecond do not clash.
std::string NewName(uint32_t databaseHandle, uint32_t tick);

// Drops `table` from the open database `databaseHandle`, and with it the
// tables of that database whose drop failed before. SQLite refuses to drop a
// table while another statement of the connection is in the middle of its
// rows; such a table is kept back and dropped by the next result_tables::Drop or
// result_tables::Retry on the database. Nothing happens when the database is
// not open (closing it dropped its tables).
void Drop(uint32_t databaseHandle, std::string table);

// Drops the tables of `databaseHandle` that earlier drops kept back.
void Retry(uint32_t databaseHandle);

// Forgets what was kept back for a database that is being closed.
void Forget(uint32_t databaseHandle);

// Forgets everything kept back (every database is being closed).
void ForgetAll();

}  // namespace result_tables

}  // namespace kelm::server
