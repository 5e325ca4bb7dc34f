// A TCP relay on 127.0.0.1 between a client and a server, for tests of what a
// client does when its connection is lost: Cut ends every relayed connection
// at once. What the client's bytes holding `marker` do depends on the mode:
// - kHoldReply: the request reaches the server while its reply is held back,
//   so that the test can end the connection (Cut, or kill the server) with
//   that request in flight, after the server has answered it;
// - kDrop: the connection ends at once, both ways, before the server sees
//   them, so that a client (a shell run on a script, say) finds its
//   connection lost at a request of the test's choosing.
//
// Threads: the relay runs a thread per connection; its methods may be called
// from any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/loopback.h"

class MarkerRelay {
 public:
  enum class OnMarker { kHoldReply, kDrop };

  MarkerRelay(uint16_t target, std::string marker, OnMarker onMarker = OnMarker::kHoldReply)
      : target_(target), marker_(std::move(marker)), onMarker_(onMarker) {
    listen_ = ListenOnLoopback(8, &port_);
    if (listen_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0) accept_ = std::thread([this] { Accept(); });
  }
  ~MarkerRelay() {
    if (stop_[1] >= 0) close(stop_[1]);
    if (accept_.joinable()) accept_.join();
    for (std::thread& thread : relays_) thread.join();
    if (stop_[0] >= 0) close(stop_[0]);
    if (listen_ >= 0) close(listen_);
  }
  MarkerRelay(const MarkerRelay&) = delete;
  MarkerRelay& operator=(const MarkerRelay&) = delete;

  bool ok() const { return accept_.joinable(); }
  uint16_t port() const { return port_; }

  // Ends every connection relayed now, both ways; later ones are relayed.
  void Cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }

  // Waits until the reply to a request holding the marker has come from the
  // server and is being held back.
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Track(int fd, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (add) {
      open_.push_back(fd);
    } else {
      std::erase(open_, fd);
    }
  }

  void Relay(int client) {
    const int server = ConnectToLoopback(target_);
    Track(client, true);
    if (server >= 0) Track(server, true);
    std::string seen;      // the client's last bytes, to find a marker split between reads
    bool holding = false;  // the marker went by: the server's replies are no longer passed on
    char buffer[65536];
    for (bool open = server >= 0; open;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        open = errno == EINTR;
        continue;
      }
      if (fds[2].revents != 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t got = read(fds[side].fd, buffer, sizeof buffer);
        if (got <= 0) {
          open = false;
          break;
        }
        if (side == 0 && !holding) {
          seen.append(buffer, static_cast<size_t>(got));
          holding = seen.find(marker_) != std::string::npos;
          if (holding && onMarker_ == OnMarker::kDrop) {
            open = false;
            break;
          }
          seen.erase(0, seen.size() > marker_.size() ? seen.size() - marker_.size() : 0);
        } else if (side == 1 && holding) {
          std::lock_guard<std::mutex> lock(mutex_);
          held_ = true;
          changed_.notify_all();
          continue;
        }
        const int to = side == 0 ? server : client;
        for (ssize_t done = 0; done < got && open;) {
          const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
          open = put > 0;
          done += put > 0 ? put : 0;
        }
      }
    }
    Track(client, false);
    close(client);
    if (server >= 0) {
      Track(server, false);
      close(server);
    }
  }

  uint16_t target_;
  std::string marker_;
  OnMarker onMarker_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> relays_;  // grown by the accepting thread, joined once it has ended
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> open_;  // the sockets of the connections being relayed; guarded by mutex_
  bool held_ = false;      // a reply is held back; guarded by mutex_
};
