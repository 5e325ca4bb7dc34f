// How long clients wait to be accepted and served when many connect at once:
// bursts of clients released together from the threads of this program, and
// a steady stream of connections at a fixed rate. Each client connects,
// opens the database with USE and waits for the reply. Prints, per run, the
// time Connect took and the time until USE's reply (from the moment the
// client was released), as median, 99th percentile and maximum, and how many
// clients failed.
//
//   build/bench_accept_burst            bursts of 64, 512 and 2,000; 288 a second for 3 s
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double connectMs = 0;
  double replyMs = 0;
  bool ok = false;
};

// Connects, sends USE and reads its reply, timing both from `released`.
Sample OneClient(uint16_t port, Clock::time_point released, kelm::Client& client) {
  Sample sample;
  kelm::Status status = client.Connect("127.0.0.1", port);
  sample.connectMs = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  uint32_t db = 0;
  if (status.ok()) status = client.Use("u", "p", "burst.db", &db);
  sample.replyMs = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  sample.ok = status.ok();
  return sample;
}

// `clients` threads released together; every connection stays open until
// all have their reply.
std::vector<Sample> Burst(uint16_t port, int clients) {
  std::vector<Sample> samples(static_cast<size_t>(clients));
  std::latch ready(clients + 1);
  std::latch served(clients);
  std::atomic<int64_t> releasedAt{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      kelm::ClientOptions options;
      options.connectTimeoutMs = 60000;
      options.ioTimeoutMs = 60000;
      kelm::Client client(options);
      ready.arrive_and_wait();
      const Clock::time_point released{Clock::duration(releasedAt.load())};
      samples[static_cast<size_t>(i)] = OneClient(port, released, client);
      served.arrive_and_wait();
    });
  }
  releasedAt.store(Clock::now().time_since_epoch().count());
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  return samples;
}

// One new client every 1/rate s for `seconds`, each on a thread of its own,
// each closing its connection once served.
std::vector<Sample> Stream(uint16_t port, int rate, int seconds) {
  const int clients = rate * seconds;
  std::vector<Sample> samples(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    const Clock::time_point due = start + std::chrono::microseconds(int64_t{1000000} * i / rate);
    std::this_thread::sleep_until(due);
    threads.emplace_back([&samples, port, i, due] {
      kelm::Client client;
      samples[static_cast<size_t>(i)] = OneClient(port, due, client);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return samples;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void Report(const std::string& name, const std::vector<Sample>& samples) {
  std::vector<double> connect;
  std::vector<double> reply;
  int failed = 0;
  for (const Sample& sample : samples) {
    if (!sample.ok) {
      ++failed;
      continue;
    }
    connect.push_back(sample.connectMs);
    reply.push_back(sample.replyMs);
  }
  std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %d |\n", name.c_str(),
              Percentile(connect, 0.5), Percentile(connect, 0.99), Percentile(connect, 1.0),
              Percentile(reply, 0.5), Percentile(reply, 0.99), Percentile(reply, 1.0), failed);
  std::fflush(stdout);
}

}  // namespace

int main() {
  constexpr int kBursts[] = {64, 512, 2000};
  constexpr int kRate = 288;
  constexpr int kSeconds = 3;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  TestServer server;
  if (!server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=burst.db", "SECURITY=u|p"})})) {
    std::fprintf(stderr, "cannot start kelmserver: %s\n", server.error().c_str());
    return 1;
  }
  std::printf(
      "| clients | connect p50, ms | connect p99, ms | connect max, ms | reply p50, ms | reply p99, ms | "
      "reply max, ms | failed |\n|---|--:|--:|--:|--:|--:|--:|--:|\n");
  for (int clients : kBursts) Report("burst of " + std::to_string(clients), Burst(server.port(), clients));
  Report(std::to_string(kRate) + " a second for " + std::to_string(kSeconds) + " s",
         Stream(server.port(), kRate, kSeconds));
  return server.StopAndWait() == 0 ? 0 : 1;
}
