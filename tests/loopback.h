// TCP sockets on 127.0.0.1 for tests that stand in for a server or relay a
// client's connection: a listener on a port the system picks, and a
// connection to a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A socket listening on 127.0.0.1 at a port the system picks, which goes to
// *port; -1 when it cannot be made.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
inline int ConnectToLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A port on 127.0.0.1 that refuses connections: one the system handed out
// and that nobody listens on any more; 0 when none could be had.
inline uint16_t RefusingLoopbackPort() {
  uint16_t port = 0;
  const int fd = ListenOnLoopback(1, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

// "127.0.0.1:port" of a port nobody listens on now, for a server or node the
// test starts there.
inline std::string FreeLoopbackAddress() { return "127.0.0.1:" + std::to_string(RefusingLoopbackPort()); }
