/*
 * Times how long a client on this machine needs to open a connection to Kelm or to PostgreSQL.
 * Each attempt makes a new connection and closes it before the next, and the median in
 * milliseconds is returned. The first failure ends the series with a message in *error and leaves
 * *ms unchanged.
 */
#include "bench/connect_time.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/kelm_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// `values` must not be empty, so callers need a count of at least 1. An even count averages the
// middle two: 1, 2, 4, 9 gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

bool KelmConnectMs(uint16_t port, bool tls, const KelmLogin& login, int count, double* ms,
                   std::string* error) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    kelm::Client client(kelm::ClientOptions{.tls = tls ? kelm::TlsMode::kRequire : kelm::TlsMode::kOff});
    const Clock::time_point start = Clock::now();
    kelm::Status s = client.Connect("127.0.0.1", port);
    uint32_t db = 0;
    // With an empty user only the connect is timed, and `db` stays 0, which skips the Disconnect.
    if (s.ok() && !login.user.empty()) s = client.Use(login.user, login.password, login.database, &db);
    times.push_back(MsSince(start));
    if (s.ok() && db != 0) s = client.Disconnect(db);
    if (!s.ok()) {
      *error = "kelm connect: " + s.ToString();
      return false;
    }
  }
  *ms = Median(times);
  return true;
}

bool PostgresConnectMs(const std::string& conninfo, int count, double* ms, std::string* error) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    PGconn* connection = PQconnectdb(conninfo.c_str());
    times.push_back(MsSince(start));
    const bool ok = PQstatus(connection) == CONNECTION_OK;
    // Copied before PQfinish, which frees the message along with the connection and is needed
    // after a failed connect too.
    if (!ok) *error = std::string("pg connect: ") + PQerrorMessage(connection);
    PQfinish(connection);
    if (!ok) return false;
  }
  *ms = Median(times);
  return true;
}
