// What the tests and the benchmarks read about a server process they
// started: the ports it listens on, the TCP sockets of the machine, and its end
// as one exit code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The local ports of the IPv4 TCP sockets process `pid` holds in the LISTEN
// state, in the order of its descriptors (read from /proc).
std::vector<uint16_t> ListeningPortsOf(pid_t pid);

// One IPv4 TCP socket as the system lists it (/proc/net/tcp).
struct TcpSocket {
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;      // the kernel's TCP state: 1 established, 4 FIN-WAIT-1, 10 listening, ...
  size_t unsent = 0;  // bytes sent but not yet acknowledged by the peer
  size_t unread = 0;  // bytes received but not yet read by the socket's owner
  unsigned long inode = 0;
};
constexpr int kTcpEstablished = 1;
constexpr int kTcpListening = 10;

// Every IPv4 TCP socket of this network namespace.
std::vector<TcpSocket> TcpSockets();

// A wait() status as one exit code: the process's code, 128 plus the signal
// that ended it, or -1.
int ExitStatusOf(int waitStatus);
