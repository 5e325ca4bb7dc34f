// A connected pair of stream sockets standing in for a client connection in
// unit tests: `number` is the server's end, registered as an accepted
// connection is; `peer` is the client's end, read with plain recv.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sockets.h"
#include "wire/wire.h"

struct SocketPair {
  int32_t number = 0;
  int peer = -1;

  // Opens the pair; false when it cannot be made or registered.
  bool Open() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    number = kelm::sockets::Register(fds[0]);
    peer = fds[1];
    return number != 0;
  }

  ~SocketPair() {
    kelm::sockets::Close(number);
    if (peer >= 0) close(peer);
  }

  // Exactly `count` bytes from the peer end; fewer when it closes first.
  std::string ReadPeer(size_t count) const {
    std::string bytes(count, '\0');
    size_t have = 0;
    while (have < count) {
      ssize_t got = recv(peer, bytes.data() + have, count - have, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return bytes;
  }

  // True when nothing more is waiting at the peer end.
  bool PeerDrained() const {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // Reads one whole reply (header, then its payload as sent) from the peer end.
  bool ReadReply(kelm::MessageHeader* header, std::string* payload) const {
    std::string bytes = ReadPeer(kelm::kHeaderSize);
    if (bytes.size() != kelm::kHeaderSize) return false;
    *header = kelm::DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    *payload = ReadPeer(static_cast<size_t>(header->PAYLOADLEN));
    return payload->size() == static_cast<size_t>(header->PAYLOADLEN);
  }
};
