// The listener and the accept path against the real kelmserver: a burst of
// clients connecting at the same moment, from the threads of one compiled
// client program, is accepted and served whole. None is reset or refused
// while it waits to be accepted.
//
// How long a connection waits is a figure for the benchmarks, not a test.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/server_test.h"

namespace {

using AcceptBurst = UnpausedServerTest;

// Descriptors this process may need beyond one per client: gtest, the
// server's pipes, the standard files.
constexpr rlim_t kSpareDescriptors = 64;

// Lets the process open `clients` connections at once: raises its soft limit
// of descriptors towards the hard one. False when the hard limit is too low.
bool AllowClients(int clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t needed = static_cast<rlim_t>(clients) + kSpareDescriptors;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// `clients` threads, released together, each connecting and opening the
// database with USE; every connection stays open until all have their reply,
// so the server holds them all at once. The result: the count of each
// failure's text, empty when all were served.
std::map<std::string, int> Burst(uint16_t port, int clients) {
  std::vector<kelm::Status> outcomes(static_cast<size_t>(clients));
  std::latch start(clients);
  std::latch served(clients);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      kelm::ClientOptions options;
      options.connectTimeoutMs = 60000;
      options.ioTimeoutMs = 60000;
      kelm::Client client(options);
      start.arrive_and_wait();
      kelm::Status& outcome = outcomes[static_cast<size_t>(i)];
      outcome = client.Connect("127.0.0.1", port);
      uint32_t db = 0;
      if (outcome.ok()) outcome = client.Use("u", "p", "t.db", &db);
      served.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<std::string, int> failures;
  for (const kelm::Status& outcome : outcomes) {
    if (!outcome.ok()) ++failures[outcome.ToString()];
  }
  return failures;
}

TEST_F(AcceptBurst, EveryClientOfABurstIsServed) {
  for (int clients : {64, 2000}) {
    SCOPED_TRACE(clients);
    if (!AllowClients(clients)) GTEST_SKIP() << "this process may not open " << clients << " connections";
    if (server_.pid() <= 0) StartWith({"DATABASENAME=t.db", "SECURITY=u|p"});
    EXPECT_EQ(Burst(server_.port(), clients), (std::map<std::string, int>{}));
  }
}

}  // namespace
