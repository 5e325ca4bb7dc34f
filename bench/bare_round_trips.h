// The ceiling of W2 and W3 on this machine: round trips over loopback TCP
// between two threads that do nothing else, each blocked in a receive until
// the other's message comes, with a request and a reply of a point query's
// size. No server can answer queries over the kernel's TCP faster than this;
// the bench prints it beside the point-query targets.
#pragma once

struct RoundTrips {
  double perSecond = 0;  // 0 when the sockets could not be set up
  double cpuUsEach = 0;  // the CPU both ends used, per round trip
};

// Round trips on `connections` connections at once for `seconds` (one pair
// of threads each). The CPU figure counts this whole process, which must do
// nothing else meanwhile.
RoundTrips BareRoundTrips(int connections, double seconds);
