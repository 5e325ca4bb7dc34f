// Whether the server may write a database file, decided one way for both of
// its uses: when the configuration is read (to warn the operator) and when
// USE opens the file (to open it for reading only). Pure functions over the
// file system; safe from any thread.
//
// A path is read-only to the server when the system refuses the server
// writing it (access(2) with W_OK: a read-only mount, no permission), or
// when its mode grants writing to nobody (chmod a-w): a server running as
// root could still write there, but the operator marked it read-only.
#pragma once

#include <string>
#include <string_view>

namespace kelm::server {

// The directory that holds the database file USE opens for `fileName` ("\"
// taken as "/"): the text before its last "/", "/" for a file in the root
// directory, "." for a name without a directory.
std::string DatabaseDirectory(std::string_view fileName);

// Empty when the server may write the existing `path`; otherwise why not,
// for the operator ("Read-only file system", "its mode 0444 lets nobody
// write it").
std::string WhyReadOnly(const std::string& path);

// Whether USE opens `fileName` for reading only: its directory is
// read-only, or the file exists and is. Such a file is never written, and a
// missing one is not made. ":memory:" and the empty name (SQLite's
// temporary database) name no file and are never read-only.
bool ServedReadOnly(std::string_view fileName);

}  // namespace kelm::server
