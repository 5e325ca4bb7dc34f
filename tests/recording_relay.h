// A relay between clients and a server on 127.0.0.1 that keeps every byte it
// carries, both ways: what a peer on the path would see. It serves each
// connection it accepts on a thread of its own, until either side closes.
// A rewrite, when given, reads the server's side message by message (44-byte
// header, then PAYLOADLEN bytes) and may change each one before it goes on:
// a peer on the path that tampers with replies.
//
//   RecordingRelay relay(server.port());
//   ... connect clients to relay.port() ...
//   EXPECT_EQ(relay.Recorded().find("secret"), std::string::npos);
//
// Threads: Recorded may be called from any thread while connections run;
// every byte a client has received was recorded before it went on, and so
// was every byte the server has received.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback.h"
#include "wire/wire.h"

class RecordingRelay {
 public:
  // Changes one whole message from the server before the client gets it.
  using Rewrite = std::function<void(std::string* message)>;

  explicit RecordingRelay(uint16_t target, Rewrite rewrite = nullptr)
      : target_(target), rewrite_(std::move(rewrite)), listener_(ListenOnLoopback(8, &port_)) {
    if (listener_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  // Ends every connection still relayed and waits for their threads.
  ~RecordingRelay() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& relay : relays_) relay.join();
    if (listener_ >= 0) close(listener_);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  // 0 when the relay could not listen.
  uint16_t port() const { return listener_ >= 0 ? port_ : 0; }

  // Every byte carried so far, in the order the relay read them.
  std::string Recorded() const {
    std::lock_guard<std::mutex> hold(lock_);
    return recorded_;
  }

 private:
  void Accept() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      const int upstream = ConnectToLoopback(target_);
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_ || upstream < 0) {
        close(client);
        if (upstream >= 0) close(upstream);
        continue;
      }
      open_.push_back(client);
      open_.push_back(upstream);
      relays_.emplace_back([this, client, upstream] { Relay(client, upstream); });
    }
  }

  void Relay(int client, int upstream) {
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    std::string bytes;
    for (bool going = true; going && poll(both, 2, -1) > 0;) {
      for (int i = 0; i < 2 && going; ++i) {
        if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        going = (i == 1 && rewrite_) ? ReadMessage(upstream, &bytes) : ReadSome(both[i].fd, &bytes);
        if (!going) break;
        {
          std::lock_guard<std::mutex> hold(lock_);
          recorded_ += bytes;
        }
        if (i == 1 && rewrite_) rewrite_(&bytes);
        going = SendAll(both[1 - i].fd, bytes);
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : {client, upstream}) {
      std::erase(open_, fd);
      close(fd);
    }
  }

  static bool ReadSome(int fd, std::string* bytes) {
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    bytes->assign(buffer, static_cast<size_t>(got));
    return true;
  }

  static bool ReadExactly(int fd, size_t length, std::string* bytes) {
    const size_t start = bytes->size();
    bytes->resize(start + length);
    for (size_t have = 0; have < length;) {
      const ssize_t got = recv(fd, bytes->data() + start + have, length - have, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

  static bool ReadMessage(int fd, std::string* bytes) {
    bytes->clear();
    if (!ReadExactly(fd, kelm::kHeaderSize, bytes)) return false;
    const kelm::MessageHeader header =
        kelm::DecodeHeader(reinterpret_cast<const unsigned char*>(bytes->data()));
    return header.PAYLOADLEN >= 0 && ReadExactly(fd, static_cast<size_t>(header.PAYLOADLEN), bytes);
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  const uint16_t target_;
  const Rewrite rewrite_;
  uint16_t port_ = 0;
  const int listener_;
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::string recorded_;             // guarded by lock_
  std::vector<int> open_;            // guarded by lock_: the sockets of the relays running
  std::vector<std::thread> relays_;  // guarded by lock_ while the acceptor runs
  bool stopping_ = false;            // guarded by lock_
};
