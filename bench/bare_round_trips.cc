/*
 * Measures how many request and reply exchanges a second loopback TCP carries when neither end
 * does other work. BareRoundTrips connects its socket pairs through one temporary listener, then
 * gives each pair an answering thread and a counting thread. A shared flag stops the counting
 * threads, which add their totals to a shared counter and shut their sockets down to end the
 * answering threads. The totals are therefore read after the joins.
 */
#include "bench/bare_round_trips.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"

namespace {

// A one-trip point query's request and its reply of one row of t.
constexpr size_t kRequestBytes = 80;
constexpr size_t kReplyBytes = 120;

// TCP keeps no message bounds, so a 120-byte reply may come as 100 bytes and then 20; the loop
// gathers them. False when the other end has closed or the receive fails.
bool ReceiveAll(int fd, char* into, size_t count) {
  while (count > 0) {
    const ssize_t got = recv(fd, into, count, 0);
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// A connected pair of loopback sockets with TCP_NODELAY, as both the
// server and the clients set it; false when any step fails.
bool ConnectedPair(int listener, const sockaddr_in& address, int* client, int* server) {
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (*client < 0) return false;
  // The kernel completes the connect from the listener's queue, so one thread can connect first
  // and accept afterwards without blocking itself.
  if (connect(*client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (*server = accept(listener, nullptr, nullptr)) < 0) {
    close(*client);
    return false;
  }
  const int one = 1;
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

}  // namespace

RoundTrips BareRoundTrips(int connections, double seconds) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left 0, so the kernel picks a free one, and getsockname writes it back into
  // `address` for the clients to connect to.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, connections) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return {};
  }
  std::vector<int> fds;
  bool made = true;
  for (int i = 0; i < connections && made; ++i) {
    int client = -1, server = -1;
    made = ConnectedPair(listener, address, &client, &server);
    if (made) fds.insert(fds.end(), {client, server});
  }
  close(listener);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> trips{0};
  const double cpuBefore = OwnCpuSeconds();
  std::vector<std::thread> threads;
  // Clients sit at even places in `fds`, each followed by its server end. If a pair could not be
  // made, no thread starts.
  for (size_t i = 0; made && i < fds.size(); i += 2) {
    const int client = fds[i];
    const int server = fds[i + 1];
    threads.emplace_back([server] {
      char message[kReplyBytes] = {};
      while (ReceiveAll(server, message, kRequestBytes) && send(server, message, kReplyBytes, 0) > 0) {
      }
    });
    threads.emplace_back([client, &stop, &trips] {
      char message[kReplyBytes] = {};
      // Counted locally and added once at the end, so the threads do not contend for the shared
      // counter on every trip.
      int64_t done = 0;
      while (!stop.load(std::memory_order_relaxed) && send(client, message, kRequestBytes, 0) > 0 &&
             ReceiveAll(client, message, kReplyBytes)) {
        ++done;
      }
      trips.fetch_add(done);
      shutdown(client, SHUT_RDWR);  // ends the other thread's receive
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  // Taken after the joins, because trips under way when the flag was set are still finished and
  // counted.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = OwnCpuSeconds() - cpuBefore;
  for (const int fd : fds) close(fd);
  const auto done = static_cast<double>(trips.load());
  if (!made || done == 0) return {};
  // Seconds of CPU become microseconds per trip: 2 s over 100,000 trips is 20.
  return {done / elapsed, cpu * 1e6 / done};
}
