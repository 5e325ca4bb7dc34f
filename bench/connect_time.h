// How long one new connection takes, connection after connection on one
// thread: Kelm Server's TCP connect with or without its TLS handshake (and,
// when a login is given, the USE that follows), and PostgreSQL's whole
// connect through libpq (its TLS, if the connection string asks for it, its
// login and the start of its backend). Each connection is closed before the
// next one is made.
#pragma once

#include <cstdint>
#include <string>

// The login of a Kelm connection; an empty user makes no login.
struct KelmLogin {
  std::string user;
  std::string password;
  std::string database;
};

// The median time of `count` connections to 127.0.0.1:port, in ms.
bool KelmConnectMs(uint16_t port, bool tls, const KelmLogin& login, int count, double* ms,
                   std::string* error);

// The median time of `count` PQconnectdb calls with `conninfo`, in ms.
bool PostgresConnectMs(const std::string& conninfo, int count, double* ms, std::string* error);
