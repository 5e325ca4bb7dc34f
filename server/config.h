// The configuration file kelmserver.ini, which lies beside the program: where
// to listen, on which port, and which user name and password may use which
// database file. It is read once at start-up, on the main thread, before any
// other thread exists; nothing here may be called later or from other threads.
//
// The file is read as bytes, line by line: a line ends at CR LF, at a CR
// alone or at a LF alone; a byte 26 (Ctrl-Z) ends the file.
// A line of interest is key "=" value; key and value lose their spaces at both
// ends; keys are matched without regard to ASCII letter case:
//   IPADDRESS     a host name, a dotted IPv4 address, LOCALHOST or nothing;
//                 adds one listener record
//   PORT          a number, DEFAULT or nothing (both mean 12069); last wins
//   DATABASENAME  the database file that the following SECURITY lines grant;
//                 a name that starts with "\" gets a "." put in front
//   SECURITY      user name "|" password; adds one access record
//   BUSYTIMEOUT   milliseconds a statement waits for a lock on its database
//                 file that is held outside the server (another process);
//                 0 or absent: no wait (engine/busy_handler.h)
//   IDLETIMEOUT   a number, stored but not acted on: idle connections stay
//                 open
//   REQUESTPAUSE  milliseconds a connection waits between its requests
//                 (0: none; absent, DEFAULT, empty or negative: 5)
//   MAXCONNECTIONS, MAXCONNECTIONSPERADDRESS
//                 the sessions served at once, in all and from one address
//                 (absent, DEFAULT, empty, 0 or negative: what the
//                 descriptor limit allows, and a quarter of that;
//                 server/event_loop.h)
//   STALLTIMEOUT  milliseconds within which a request or reply in transit
//                 must move another 64 KiB (or its rest); absent, DEFAULT,
//                 empty, 0 or negative: 10000 (protocol/session.h)
//   TLSCERTIFICATE, TLSKEY
//                 the server's certificate chain and private key, PEM files
//                 (a relative path is taken from the program's directory)
//   TLS           OFF, ON (TLS and plain sessions both) or REQUIRED (logins
//                 only inside TLS); absent or empty: ON with a certificate,
//                 OFF without (protocol/session_tls.h)
//   MEMORYLIMIT   MiB that the clients' requests, held rows and SQLite's
//                 memory for them may hold together (absent, DEFAULT,
//                 empty, 0 or negative: the default of
//                 services/memory_account.h); last wins
// Lines whose key begins with ";" or "#" are comments. Other lines are
// ignored; the log warns, naming the file and the line number, of each line
// of an unknown key (never its value), each number that does not read as one
// as a whole (and what it reads as), and each DATABASENAME whose directory is
// missing or not writable, whose file is not writable, or that holds a
// control character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::server {

inline constexpr std::string_view kConfigurationFileName = "kelmserver.ini";

// The port setting that PORT=DEFAULT or an empty PORT value gives.
inline constexpr int32_t kDefaultPort = 12069;

// The full path of the running program's file, at most 399 bytes, with spaces
// removed at both ends; empty when the system does not report it.
std::string ProgramFileName();

// The directory part of `path` after spaces are removed at both ends: the text
// up to and including the last "/", or empty when there is none. Only "/"
// separates directories here; "\" is an ordinary file-name byte.
std::string DirectoryPart(std::string_view path);

// Reads the configuration file at `path` into the process-wide state.
//
// When no regular file is there (nothing, or a directory of that name), shows
// the "Fatal Error" message box naming `path`, creates nothing and returns 0.
// Otherwise creates the connection list, the access table and the listener
// list (in this order), fills the listener list, the access table and the
// settings from the file, sets the shutdown flag to 0 and returns 1. A file
// that exists but cannot be opened reads as an empty one.
// REQUIRES: the main thread, before any other thread exists; the three lists
// have not been created yet.
int32_t ReadConfigurationFile(const std::string& path);

// The path of kelmserver.ini in the program's own directory.
std::string ConfigurationPath();

// ReadConfigurationFile of ConfigurationPath().
// REQUIRES: as ReadConfigurationFile.
int32_t ReadConfiguration();

}  // namespace kelm::server
