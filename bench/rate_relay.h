// A relay that holds a link to a given rate, so that one machine can show
// how the systems do on a slower network than loopback. It listens on
// 127.0.0.1 at a port the system picks and forwards every connection it
// accepts to 127.0.0.1:target, each direction through a token bucket of
// its own at `bytesPerSecond`. Its sockets keep small buffers, as a real
// path holds about one bandwidth-delay product: a sender that outruns the
// link sees its own send queue fill, as it would on the network.
//
// Start and the destructor are called from one thread; the relay's own
// threads (one accepting, two per connection) are ended and joined by the
// destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class RateRelay {
 public:
  RateRelay(uint16_t target, double bytesPerSecond) : target_(target), bytesPerSecond_(bytesPerSecond) {}
  ~RateRelay();
  RateRelay(const RateRelay&) = delete;
  RateRelay& operator=(const RateRelay&) = delete;

  // Listens and begins accepting; false with *error when it cannot.
  bool Start(std::string* error);
  // The port clients connect to.
  uint16_t port() const { return port_; }

 private:
  void Accept();
  void Forward(int from, int to);

  const uint16_t target_;
  const double bytesPerSecond_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Owned by the accepting thread while it runs, then by the destructor.
  std::vector<std::thread> forwarders_;
  std::vector<int> sockets_;
};
