// The benchmark's data (bench/dataset.h) loaded into PostgreSQL, the same
// rows as the SQLite database holds. Called from the harness's main thread.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>

// Creates the three tables in the PostgreSQL database `connection` is open
// on (dropping tables of those names first), with the key as primary key, and
// vacuums and analyses them. False with *error set on failure.
bool LoadPostgres(PGconn* connection, int64_t rows, std::string* error);
