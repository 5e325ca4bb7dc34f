// The client's connection and commands: connect with a time-out, frame each
// request, read and decode its reply, and turn the reply's status into a
// Status. Every failure of the connection itself closes the socket, so that
// replies can never be paired with the wrong request.
#include "client/kelm_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "services/gzip.h"
#include "services/scram.h"
#include "services/tls.h"
#include "wire/values.h"

namespace kelm {
namespace {

// Payload bytes asked for at first when reading a reply; the buffer then
// doubles as bytes arrive, so a header that overstates its length costs no
// memory until the bytes are really there.
constexpr size_t kFirstPayloadChunk = 1u << 20;

// Reads shorter than this go through the connection's read-ahead block,
// which a receive fills with what the socket holds: a header and a reply of
// a few rows come in one system call.
constexpr size_t kReadAhead = 16u * 1024;

// The text comes from strerror, so callers fetch errno into the argument before another call can
// change it.
std::string ErrnoText(int error) { return std::strerror(error); }

// The monotonic clock keeps deadlines right when the wall clock is set forwards or back during a
// wait.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Splits milliseconds for SO_RCVTIMEO and SO_SNDTIMEO: 1500 gives 1 s and 500000 us. Zero or a
// negative value leaves both fields 0, which those options take as no time-out.
timeval MsToTimeval(int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  }
  return tv;
}

// Waits for a non-blocking connect on `fd` to finish. Returns 0 when it
// succeeded, an errno value when it failed, or ETIMEDOUT.
int AwaitConnect(int fd, int timeoutMs) {
  // The deadline is fixed once, so waits cut short by signals do not add up to more than
  // timeoutMs. The 0 used for no limit is never compared.
  const int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
  for (;;) {
    int wait = -1;
    if (timeoutMs > 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return ETIMEDOUT;
      // The narrowing loses nothing: what is left is at most timeoutMs, itself an int.
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0) {
      // An interrupted poll goes round again, where the time left is worked out afresh.
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) continue;  // the deadline check above decides
    // Writable only means that the connect has ended, well or badly. SO_ERROR holds its outcome,
    // with 0 for success.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// The field texts of a request, joined by the separator; false when one of
// them holds the separator and so cannot travel.
bool JoinFields(std::initializer_list<std::string_view> fields, std::string* joined) {
  joined->clear();
  // A flag, not a test for empty text, decides on the separator, so an empty field keeps its
  // place: "alice", "" and "shop.db" give "alice||shop.db". When a field is refused, *joined may
  // hold the fields before it, and callers must not send it.
  bool first = true;
  for (std::string_view field : fields) {
    if (field.find(kFieldSeparator) != std::string_view::npos) return false;
    if (!first) joined->push_back(kFieldSeparator);
    joined->append(field);
    first = false;
  }
  return true;
}

// Returned before anything is sent, so the connection stays open and in step.
Status FieldError() {
  return Status{kErrorInvalidArgument, "user name, password and database name must not contain '|'"};
}

Status ClearPasswordRefused() {
  return Status{kErrorNotSupported, "allowClearPassword is false: the password is not sent as it is"};
}

// The one counted text of a SCRAM reply's payload; false for anything else.
bool ScramMessage(std::string_view payload, std::string_view* message) {
  // AtEnd refuses bytes after the text, so a payload with anything extra counts as malformed.
  wire::Reader reader(payload);
  return reader.Bytes(message) && reader.AtEnd();
}

}  // namespace

// Opens nothing: fd_ stays -1, and calls that need a connection return kErrorNotConnected until
// Connect succeeds.
Client::Client(ClientOptions options) : options_(options) {}

Client::~Client() { CloseSocket(); }

// Takes over the socket together with all that belongs to its stream: TLS state, read-ahead bytes
// and the owed reply. The source's fd_ becomes -1, so its destructor cannot close the socket that
// has moved, and its read-ahead offsets become 0 because they would point into a buffer it no
// longer has. The options and the connection count are copied.
Client::Client(Client&& other) noexcept
    : options_(other.options_),
      fd_(std::exchange(other.fd_, -1)),
      connections_(other.connections_),
      tls_(std::move(other.tls_)),
      peer_(std::move(other.peer_)),
      scratch_(std::move(other.scratch_)),
      unused_(std::move(other.unused_)),
      ahead_(std::move(other.ahead_)),
      aheadStart_(std::exchange(other.aheadStart_, 0)),
      aheadEnd_(std::exchange(other.aheadEnd_, 0)),
      owed_(std::exchange(other.owed_, OwedReply{})) {}

Client& Client::operator=(Client&& other) noexcept {
  // Without this test, assigning a client to itself would close its own connection.
  if (this != &other) {
    // The connection held until now is ended first; overwriting fd_ would otherwise leak its
    // descriptor.
    CloseSocket();
    options_ = other.options_;
    fd_ = std::exchange(other.fd_, -1);
    connections_ = other.connections_;
    tls_ = std::move(other.tls_);
    peer_ = std::move(other.peer_);
    scratch_ = std::move(other.scratch_);
    unused_ = std::move(other.unused_);
    ahead_ = std::move(other.ahead_);
    aheadStart_ = std::exchange(other.aheadStart_, 0);
    aheadEnd_ = std::exchange(other.aheadEnd_, 0);
    owed_ = std::exchange(other.owed_, OwedReply{});
  }
  return *this;
}

// May be called at any time, also twice: with no connection it only resets state. connections_ and
// peer_ are left as they are.
void Client::CloseSocket() {
  // Read-ahead bytes belong to the old stream. Left in place, they would be read as the start of
  // the first reply on the next connection.
  aheadStart_ = aheadEnd_ = 0;
  // A reply owed on this connection never comes now.
  owed_ = OwedReply{};
  tls_.reset();  // its close_notify goes out on the socket still open
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// The way out for failures after which the stream can no longer be trusted to be in step. Errors
// that leave it in step return a plain Status instead. Closing also empties owed_, which Settle
// uses to notice such a failure.
Status Client::Fail(int32_t code, std::string message) {
  CloseSocket();
  return Status{code, std::move(message)};
}

Status Client::Connect(const std::string& host, uint16_t port) {
  CloseSocket();
  const std::string peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    // EAI_SYSTEM means that the cause is in errno; the other lookup codes have texts of their own.
    const std::string why = lookup == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(lookup);
    return Status{kErrorConnect, "cannot resolve host " + host + ": " + why};
  }
  // This text survives only if the address list is empty. Each address that fails replaces it, so
  // the caller sees the failure of the last one tried.
  Status result{kErrorConnect, "connect to " + peer + " failed: no IPv4 address"};
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and AwaitConnect can bound the wait. The limit
    // counts per address: with 10000 ms and three silent addresses, Connect can take about 30 s.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      result = Status{kErrorConnect, "socket() failed: " + ErrnoText(errno)};
      continue;
    }
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      // EINTR leaves the connect going on in the background, like EINPROGRESS.
      if (error == EINPROGRESS || error == EINTR) error = AwaitConnect(fd, options_.connectTimeoutMs);
    }
    // ETIMEDOUT can also come from the system's own limit. When the options set none, it is
    // reported below as an ordinary connect failure, since there is no number of ms to name.
    if (error == ETIMEDOUT && options_.connectTimeoutMs > 0) {
      close(fd);
      result = Status{kErrorTimeout, "connect to " + peer + " timed out after " +
                                         std::to_string(options_.connectTimeoutMs) + " ms"};
      continue;
    }
    if (error != 0) {
      close(fd);
      result = Status{kErrorConnect, "connect to " + peer + " failed: " + ErrnoText(error)};
      continue;
    }
    // From here on the socket blocks, bounded by the I/O time-outs.
    const int flags = fcntl(fd, F_GETFL);
    const int one = 1;
    // SO_RCVTIMEO and SO_SNDTIMEO make a blocked call return EAGAIN, which SendAll and ReceiveAll
    // turn into kErrorTimeout.
    const timeval io = MsToTimeval(options_.ioTimeoutMs);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io) != 0) {
      // The message is built before close, which may change errno.
      result = Status{kErrorConnect, "setting up the socket to " + peer + " failed: " + ErrnoText(errno)};
      close(fd);
      continue;
    }
    // fd_ is set only once the socket is fully set up, so connected() never reports one that was
    // given up on the way. Until then each failing path closes its local fd itself.
    fd_ = fd;
    peer_ = peer;
    result = Status();
    break;
  }
  freeaddrinfo(found);
  // The handshake comes after the address loop: if it fails, the remaining addresses are not
  // tried, and StartTls has closed the socket.
  if (result.ok() && options_.tls != TlsMode::kOff) result = StartTls(host);
  // Counted only after TLS is up as well, so a failed handshake leaves connection() unchanged.
  if (result.ok()) ++connections_;
  return result;
}

bool Client::Idle() {
  // An owed reply has to be read first, or its bytes would look like data that nobody asked for
  // and close a working connection.
  Settle();
  // Tested after Settle, because reading the owed reply can itself close the socket.
  if (fd_ < 0) return false;
  char byte = 0;
  if (aheadStart_ < aheadEnd_) {
    // Bytes nobody asked for came before the request: the connection is not
    // in step with its server.
  } else if (tls_) {
    // TLS records the server sends unasked (session tickets) are taken in
    // and leave nothing to read; the end of the stream or data does.
    const ssize_t got = tls_->TryRead(&byte, 1);
    // Nothing to read yet means that the connection stands. Any other result falls through to the
    // close, so it does not matter that TryRead, unlike the peek below, consumes the byte.
    if (got == tls::kWantRead || got == tls::kWantWrite) return true;
  } else {
    // MSG_DONTWAIT overrides the blocking socket for this one call. A result of 0 is the server's
    // close and 1 is an unasked byte; both end the connection.
    const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  }
  CloseSocket();
  return false;
}

Status Client::StartTls(const std::string& host) {
  std::string error;
  const std::unique_ptr<tls::Context> context = tls::Context::ForClient(
      options_.tls == TlsMode::kVerifyFull ? tls::Verify::kVerifyFull : tls::Verify::kNone,
      options_.tlsCaFile, &error);
  if (context) {
    // The handshake gets the connect limit anew, on top of the time that the TCP connect took. -1
    // stands for no limit.
    const int limitMs = options_.connectTimeoutMs > 0 ? options_.connectTimeoutMs : -1;
    tls_ = tls::Stream::Connect(*context, fd_, host, limitMs, &error);
  }
  // Covers both steps: without a context tls_ is still null from Connect's CloseSocket, and
  // `error` holds the text of whichever step failed.
  if (!tls_) return Fail(kErrorConnect, "TLS with " + peer_ + " failed: " + error);
  return Status();
}

std::string Client::TlsVersion() const { return tls_ ? tls_->Version() : std::string(); }

// Sends two pieces, usually header and payload, as one unbroken run of bytes, carrying on after
// partial writes. Either piece may be empty. Once a part has gone out there is no way back, so
// each failure here closes the connection.
Status Client::SendAll(const void* first, size_t firstLength, const void* second, size_t secondLength) {
  // Every request passes here, so this one call keeps replies paired: the reply owed to a FETCH
  // sent ahead is read before new bytes go out. It must come before the fd_ test, since it can
  // close the socket.
  Settle();
  if (fd_ < 0) return Status{kErrorNotConnected, "not connected"};
  if (tls_) {
    // A small request goes as one record: header and payload apart would be
    // two, and two sends.
    std::string joined;
    // Above one record's size joining would save nothing and cost a copy, so the pieces then go
    // one after the other.
    if (firstLength > 0 && secondLength > 0 && firstLength + secondLength <= tls::kMaxRecordBytes) {
      joined.assign(static_cast<const char*>(first), firstLength);
      joined.append(static_cast<const char*>(second), secondLength);
      first = joined.data();
      firstLength = joined.size();
      secondLength = 0;
    }
    for (auto [data, length] : {std::pair{static_cast<const char*>(first), firstLength},
                                std::pair{static_cast<const char*>(second), secondLength}}) {
      while (length > 0) {
        const ssize_t put = tls_->TryWrite(data, length);
        if (put > 0) {
          data += put;
          length -= static_cast<size_t>(put);
          continue;
        }
        // TLS may have to read before it can write, so both "want" results mean wait and try
        // again; anything else is a failure.
        if (put != tls::kWantWrite && put != tls::kWantRead) {
          return Fail(kErrorIo, "send to " + peer_ + " failed inside TLS");
        }
        // The wait is for the direction TLS asked for. Waiting for POLLOUT when it needs input
        // could return at once, over and over.
        pollfd wait{fd_, static_cast<short>(put == tls::kWantWrite ? POLLOUT : POLLIN), 0};
        // The limit applies to each wait, not to the whole send: a large payload that keeps moving
        // may take longer than ioTimeoutMs.
        if (poll(&wait, 1, options_.ioTimeoutMs > 0 ? options_.ioTimeoutMs : -1) == 0) {
          return Fail(kErrorTimeout,
                      "timed out after " + std::to_string(options_.ioTimeoutMs) + " ms sending to " + peer_);
        }
      }
    }
    return Status();
  }
  // iovec has no const form; sendmsg only reads the bytes.
  iovec pieces[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  size_t index = 0;
  while (index < 2) {
    if (pieces[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = pieces + index;
    message.msg_iovlen = 2 - index;
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
    // which ends the process by default. With it the call fails with EPIPE.
    const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // On this blocking socket EAGAIN means that SO_SNDTIMEO ran out.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return Fail(kErrorTimeout,
                    "timed out after " + std::to_string(options_.ioTimeoutMs) + " ms sending to " + peer_);
      }
      if (error == EPIPE || error == ECONNRESET) {
        return Fail(kErrorClosed, "connection closed by server");
      }
      return Fail(kErrorIo, "send to " + peer_ + " failed: " + ErrnoText(error));
    }
    // Moves past what was sent. With pieces of 40 and 100 bytes and 60 sent, the first is used up
    // and leaves 20; the second then starts 20 bytes further on with 80 to go. Resending from the
    // old position would repeat bytes in the stream.
    auto left = static_cast<size_t>(sent);
    while (index < 2 && left >= pieces[index].iov_len) {
      left -= pieces[index].iov_len;
      ++index;
    }
    if (index < 2) {
      pieces[index].iov_base = static_cast<char*>(pieces[index].iov_base) + left;
      pieces[index].iov_len -= left;
    }
  }
  return Status();
}

// Fills exactly `length` bytes or fails and closes the socket. It does not call Settle, because
// Settle reads through it. `startOfReply` only chooses the wording when the server closes: before
// the first byte of a reply, or within one.
Status Client::ReceiveAll(void* data, size_t length, bool startOfReply) {
  if (fd_ < 0) return Status{kErrorNotConnected, "not connected"};
  size_t have = 0;
  while (have < length) {
    ssize_t got;
    if (tls_) {
      got = tls_->Read(static_cast<char*>(data) + have, length - have,
                       options_.ioTimeoutMs > 0 ? options_.ioTimeoutMs : -1);
      // The stream's results read as recv's: the end, or a failure with errno.
      if (got == tls::kTimeout) errno = EAGAIN;
      if (got == tls::kError) errno = EIO;
      // Any negative result of the stream becomes -1, so that one set of checks below serves both
      // TLS and plain sockets.
      if (got < 0) got = -1;
    } else if (aheadStart_ < aheadEnd_) {
      // Bytes already received are handed out before the socket is read again, also for large
      // reads; going straight to the socket would skip them. The block may hold the start of the
      // next reply too, which stays for the next call.
      got = static_cast<ssize_t>(std::min(length - have, aheadEnd_ - aheadStart_));
      std::memcpy(static_cast<char*>(data) + have, ahead_.data() + aheadStart_, static_cast<size_t>(got));
      aheadStart_ += static_cast<size_t>(got);
    } else if (length - have < kReadAhead) {
      // Allocated at the first small read on a plain connection, and again if a move has taken the
      // buffer away.
      if (ahead_.empty()) ahead_.resize(kReadAhead);
      got = recv(fd_, ahead_.data(), ahead_.size(), 0);
      if (got > 0) {
        aheadStart_ = 0;
        aheadEnd_ = static_cast<size_t>(got);
        // The next round copies from the block just filled. A close or an error is not caught here
        // and goes on to the checks below.
        continue;
      }
    } else {
      // Large reads go straight into the caller's buffer, which saves a copy.
      got = recv(fd_, static_cast<char*>(data) + have, length - have, 0);
    }
    if (got > 0) {
      have += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      return Fail(kErrorClosed, startOfReply && have == 0
                                    ? "connection closed by server"
                                    : "connection closed by server in the middle of a reply");
    }
    const int error = errno;
    if (error == EINTR) continue;
    // SO_RCVTIMEO ran out, or the TLS read did. The limit counts from the last bytes that came,
    // not from the start of the reply.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return Fail(kErrorTimeout, "timed out after " + std::to_string(options_.ioTimeoutMs) +
                                     " ms waiting for a reply from " + peer_);
    }
    if (error == ECONNRESET) return Fail(kErrorClosed, "connection reset by server");
    return Fail(kErrorIo, "receive from " + peer_ + " failed: " + ErrnoText(error));
  }
  return Status();
}

Status Client::ReceivePayload(std::string* payload, size_t length) {
  payload->clear();
  size_t have = 0;
  while (have < length) {
    if (payload->size() == have) {
      // The buffer grows only after it has been filled. A 5 MiB payload is read with sizes of 1,
      // 2, 4 and then 5 MiB, the last step cut to `length`.
      payload->resize(std::min(length, std::max(2 * have, kFirstPayloadChunk)));
    }
    const size_t want = payload->size() - have;
    Status s = ReceiveAll(payload->data() + have, want, false);
    if (!s.ok()) {
      // A reply cut short leaves no partial bytes that could be taken for a whole one.
      payload->clear();
      return s;
    }
    have += want;
  }
  return Status();
}

Status Client::ReceiveHeader(MessageHeader* header) {
  unsigned char bytes[kHeaderSize];
  Status s = ReceiveAll(bytes, kHeaderSize, true);
  if (!s.ok()) return s;
  *header = DecodeHeader(bytes);
  const int32_t length = header->PAYLOADLEN;
  // Checked before anything is allocated. A length outside the range also means that the start of
  // the next reply cannot be found, so the connection is closed and not merely the call failed.
  if (length < 0 || static_cast<size_t>(length) > kMaxReplyPayload) {
    return Fail(kErrorProtocol, "reply declares a payload of " + std::to_string(length) +
                                    " bytes (accepted: 0 to " + std::to_string(kMaxReplyPayload) + ")");
  }
  return Status();
}

Status Client::ReceiveBody(const MessageHeader& header, std::string* payload, bool decompress) {
  const auto length = static_cast<size_t>(header.PAYLOADLEN);
  const bool compressed = decompress && header.COMPRESSED == 1 && length > 0;
  // Compressed bytes go to scratch_ first, so that the inflated text can be written straight into
  // *payload.
  Status s = ReceivePayload(compressed ? &scratch_ : payload, length);
  if (!s.ok()) return s;
  if (!compressed) return Status();
  // The reply was read whole, so the connection stays usable whatever the
  // inflation gives.
  const GzResult inflated = GzInflateSized(scratch_, *payload, kMaxReplyPayload);
  scratch_.clear();
  if (inflated == GzResult::kTooLarge) {
    return Status{kErrorCompression,
                  "compressed reply inflates beyond " + std::to_string(kMaxReplyPayload) + " bytes"};
  }
  if (inflated != GzResult::kOk) {
    return Status{kErrorCompression,
                  "reply payload of " + std::to_string(length) + " bytes is not valid gzip"};
  }
  return Status();
}

Status Client::ReceiveReply(MessageHeader* header, std::string* payload, bool decompress) {
  Status s = ReceiveHeader(header);
  if (!s.ok()) {
    // The caller's buffer may still hold an earlier reply, which must not pass for this one.
    payload->clear();
    return s;
  }
  return ReceiveBody(*header, payload, decompress);
}

// The header is a copy, so the two fields set here do not reach the caller's own, and a request
// that FetchEach sends repeatedly starts from the same values each time.
Status Client::SendRequest(MessageHeader header, std::string_view payload) {
  if (fd_ < 0) return Status{kErrorNotConnected, "not connected"};
  std::string_view body = payload;
  header.COMPRESSED = 0;
  // Only a result of 1 switches to the compressed bytes; with any other the payload goes out as it
  // is, and COMPRESSED stays 0 to match.
  if (options_.compressRequests && !payload.empty() && gzip::Compress(payload, scratch_) == 1) {
    body = scratch_;
    header.COMPRESSED = 1;
  }
  // PAYLOADLEN is a signed 32-bit field and a larger size would not fit. Nothing has been sent
  // yet, so the connection stays open.
  if (body.size() > static_cast<size_t>(INT32_MAX)) {
    scratch_.clear();
    return Status{kErrorInvalidArgument,
                  "request payload of " + std::to_string(body.size()) + " bytes is too large to send"};
  }
  header.PAYLOADLEN = static_cast<int32_t>(body.size());
  const HeaderBytes bytes = EncodeHeader(header);
  Status s = SendAll(bytes.data(), bytes.size(), body.data(), body.size());
  scratch_.clear();
  return s;
}

// One request and its reply. The Status covers only the exchange; the server's verdict is in
// replyHeader->STATUS, which callers must check as well before they use the payload.
Status Client::Request(MessageHeader header, std::string_view payload, MessageHeader* replyHeader,
                       std::string* replyPayload) {
  Status s = SendRequest(header, payload);
  if (!s.ok()) return s;
  return ReceiveReply(replyHeader, replyPayload, true);
}

Status Client::Call(MessageHeader header, std::string_view payload, Reply* reply) {
  return Request(header, payload, &reply->header, &reply->payload);
}

Status Client::Send(MessageHeader header, std::string_view payload) { return SendRequest(header, payload); }

// Unlike SendRequest, this neither compresses nor touches PAYLOADLEN, so a header that does not
// match its payload goes out unchanged. An owed reply is still read first, by SendAll.
Status Client::SendMessage(const MessageHeader& header, std::string_view payload) {
  const HeaderBytes bytes = EncodeHeader(header);
  return SendAll(bytes.data(), bytes.size(), payload.data(), payload.size());
}

Status Client::SendRaw(std::string_view bytes) { return SendAll(bytes.data(), bytes.size(), nullptr, 0); }

Status Client::ReadReply(Reply* reply, bool decompress) {
  if (fd_ < 0) return Status{kErrorNotConnected, "not connected"};
  return ReceiveReply(&reply->header, &reply->payload, decompress);
}

Status Client::ValidateUser(std::string_view user, std::string_view password) {
  // Refused before the payload is built, so the password is not even copied.
  if (!options_.allowClearPassword) return ClearPasswordRefused();
  std::string payload;
  if (!JoinFields({user, password}, &payload)) return FieldError();
  MessageHeader request;
  request.COMMAND = kCmdValidateUser;
  MessageHeader reply;
  Status s = Request(request, payload, &reply, &unused_);
  if (!s.ok()) return s;
  return Status::FromServer(reply.STATUS);
}

Status Client::Use(std::string_view user, std::string_view password, std::string_view database, uint32_t* db,
                   int32_t openFlag) {
  *db = 0;
  if (!options_.allowClearPassword) return ClearPasswordRefused();
  std::string payload;
  if (!JoinFields({user, password, database}, &payload)) return FieldError();
  MessageHeader request;
  request.COMMAND = kCmdUse;
  request.OPENFLAG = openFlag;
  return OpenDatabase(request, payload, db);
}

Status Client::UseProved(std::string_view user, std::string_view database, uint32_t* db, int32_t openFlag) {
  *db = 0;
  std::string payload;
  // The empty password keeps the three-field form of USE, "alice||shop.db"; RESERVED2 below tells
  // the server to go by the proof.
  if (!JoinFields({user, "", database}, &payload)) return FieldError();
  MessageHeader request;
  request.COMMAND = kCmdUse;
  request.OPENFLAG = openFlag;
  request.RESERVED2 = kUseProved;
  return OpenDatabase(request, payload, db);
}

// Sends a USE and reads the handle its reply opens.
Status Client::OpenDatabase(const MessageHeader& request, std::string_view payload, uint32_t* db) {
  MessageHeader reply;
  Status s = Request(request, payload, &reply, &unused_);
  if (!s.ok()) return s;
  if (reply.STATUS != kStatusOk) return Status::FromServer(reply.STATUS);
  // 0 is the value *db has on failure, so a success without a handle could not be told from one
  // and is refused.
  if (reply.DBHANDLE == 0) {
    return Status{kErrorProtocol, "USE succeeded but the reply carries no database handle"};
  }
  *db = reply.DBHANDLE;
  return Status();
}

Status Client::ProveByScram(std::string_view user, std::string_view password, std::string_view database) {
  std::string unused;
  // The SCRAM payload carries counted texts and could hold a separator. The check is made all the
  // same, because UseProved later joins the same names with it. The joined text itself is not
  // used.
  if (!JoinFields({user, database}, &unused)) return FieldError();
  scram::ClientExchange exchange;
  std::string payload;
  wire::AppendBytes(&payload, database);
  wire::AppendBytes(&payload, exchange.Start(user));
  MessageHeader request;
  request.COMMAND = kCmdScram;
  // ROWCOUNT carries the number of the step: 1 for the client's first message, 2 for its final
  // one.
  request.ROWCOUNT = 1;
  MessageHeader reply;
  Status s = Request(request, payload, &reply, &unused_);
  if (!s.ok()) return s;
  // A refusal by the server is an ordinary answer and leaves the connection open, unlike the
  // malformed messages below.
  if (reply.STATUS != kStatusOk) return Status::FromServer(reply.STATUS);
  std::string_view serverFirst;
  std::string clientFinal;
  // serverFirst is used up here, before the second request refills unused_ with the next reply.
  if (!ScramMessage(unused_, &serverFirst) || !exchange.Continue(serverFirst, password, &clientFinal)) {
    return Fail(kErrorProtocol, "the server's SCRAM message is not valid");
  }
  payload.clear();
  wire::AppendBytes(&payload, clientFinal);
  request.ROWCOUNT = 2;
  s = Request(request, payload, &reply, &unused_);
  if (!s.ok()) return s;
  if (reply.STATUS != kStatusOk) return Status::FromServer(reply.STATUS);
  std::string_view serverFinal;
  // A status of success is not enough: only Verify shows that the server knows the verifier.
  // Without this check an impostor could simply answer yes.
  if (!ScramMessage(unused_, &serverFinal) || !exchange.Verify(serverFinal)) {
    return Fail(kErrorProtocol, "the server did not prove that it holds the password's verifier");
  }
  return Status();
}

Status Client::Exec(uint32_t db, std::string_view sql) {
  MessageHeader request;
  request.COMMAND = kCmdExec;
  request.DBHANDLE = db;
  MessageHeader reply;
  Status s = Request(request, sql, &reply, &unused_);
  if (!s.ok()) return s;
  return Status::FromServer(reply.STATUS);
}

Status Client::Select(uint32_t db, std::string_view sql, Query* query, int32_t rowCountHint) {
  // Reset first, so that a Query used before does not keep its old handle when this SELECT fails.
  query->handle = 0;
  query->database = db;
  query->columns.clear();
  MessageHeader request;
  request.COMMAND = kCmdSelect;
  request.DBHANDLE = db;
  request.ROWCOUNT = rowCountHint;
  MessageHeader reply;
  Status s = Request(request, sql, &reply, &unused_);
  if (!s.ok()) return s;
  if (reply.STATUS != kStatusOk) return Status::FromServer(reply.STATUS);
  if (reply.QUERYHANDLE == 0) {
    return Status{kErrorProtocol, "SELECT succeeded but the server opened no query"};
  }
  // Stored before the columns are parsed, so that a query whose column header is malformed can
  // still be finalized, as QueryAll does.
  query->handle = reply.QUERYHANDLE;
  return ParseColumnHeader(unused_, &query->columns);
}

// Reads the rows of a FETCH reply whose header has been read into *batch:
// receives, decompresses and splits them, and notes the end. The status is
// that of reading the rows; the reply's own status is the caller's to judge.
Status Client::ReceiveBatch(const MessageHeader& reply, const Query& query, RowBatch* batch) {
  batch->Clear();
  const Status received = ReceiveBody(reply, &batch->payload_, true);
  return BatchFromReply(reply, query.columns.size(), received, batch);
}

Status Client::BatchFromReply(const MessageHeader& reply, size_t columns, const Status& received,
                              RowBatch* batch) {
  // Set even when the body failed; with no values stored the batch then has 0 rows.
  batch->columns_ = columns;
  batch->wireSize_ = static_cast<size_t>(reply.PAYLOADLEN);
  if (!received.ok()) {
    batch->payload_.clear();
    return received;
  }
  // Parsed whatever the reply's status is, since a reply that reports a failure may still carry
  // the rows read before it.
  const Status parsed = batch->Parse(columns);
  batch->end_ = reply.STATUS == kStatusEndOfRows;
  return parsed;
}

Status Client::Fetch(const Query& query, int32_t rows, RowBatch* batch) {
  return FetchBatch(query, rows, false, batch);
}

Status Client::FetchAhead(const MessageHeader& request, Reply* reply) {
  return FetchReply(request, true, reply);
}

Status Client::FetchAhead(const Query& query, int32_t rows, RowBatch* batch) {
  return FetchBatch(query, rows, true, batch);
}

Status Client::FetchBatch(const Query& query, int32_t rows, bool ahead, RowBatch* batch) {
  batch->Clear();
  MessageHeader request;
  request.COMMAND = kCmdFetch;
  request.QUERYHANDLE = query.handle;
  request.ROWCOUNT = rows;
  Reply reply;
  reply.payload.swap(batch->payload_);  // the batch's buffer serves the reply
  Status read = FetchReply(request, ahead, &reply);
  batch->payload_.swap(reply.payload);
  // A failure of the connection tells more than the reply's status.
  if (!connected()) {
    batch->payload_.clear();
    return read;
  }
  read = BatchFromReply(reply.header, query.columns.size(), read, batch);
  const int32_t status = reply.header.STATUS;
  // The server's code outranks a parse failure, and the batch keeps the rows that came with it.
  if (status != kStatusOk && status != kStatusEndOfRows) return Status::FromServer(status);
  return read;
}

bool Client::SendAhead(const MessageHeader& request) {
  // One owed reply at a time, because owed_ has room for one. Handle 0 is refused as it marks
  // "none owed", and its reply would be forgotten.
  if (fd_ < 0 || owed_.query != 0 || request.QUERYHANDLE == 0) return false;
  if (!SendRequest(request, std::string_view()).ok()) return false;
  // Recorded only after the send. SendAll calls Settle, which would otherwise wait for the reply
  // to a request that has not gone out yet.
  owed_.query = request.QUERYHANDLE;
  owed_.read = false;
  return true;
}

void Client::Settle() {
  // Returns at once when nothing is owed or the reply is already kept, so it can be called before
  // every send.
  if (owed_.query == 0 || owed_.read) return;
  // Read into a local, because a failure of the connection resets owed_ while ReceiveReply is
  // still running.
  Reply reply;
  Status s = ReceiveReply(&reply.header, &reply.payload, true);
  // A failure of the connection has dropped the record with the socket.
  if (owed_.query == 0) return;
  // A reply with bad contents, such as invalid gzip, is kept too, with its failing status, for
  // whoever asks for this query next.
  owed_.read = true;
  owed_.status = std::move(s);
  owed_.reply = std::move(reply);
}

// The reply comes by one of three ways: already kept by Settle, owed but still unread, or to a
// request sent now. In the first two it answers the earlier FETCH, so a changed row count takes
// effect only from the next one.
Status Client::FetchReply(const MessageHeader& request, bool ahead, Reply* reply) {
  if (Ahead(request.QUERYHANDLE)) {
    // Cleared at once, since this call now takes the reply: Settle must not read it too, and
    // SendAhead refuses while a query is set here.
    owed_.query = 0;
    if (owed_.read) {
      *reply = std::move(owed_.reply);
      Status s = std::move(owed_.status);
      owed_ = OwedReply{};  // nothing kept: a reply may be large
      if (ahead && s.ok() && reply->header.STATUS == kStatusOk) (void)SendAhead(request);
      return s;
    }
  } else {
    // If another query's reply is owed, the send first reads and keeps it. With query 7 owed and
    // query 9 fetched, 7's reply waits in owed_, 9's is read below, and no FETCH for 9 goes ahead
    // until 7's has been taken.
    Status s = SendRequest(request, std::string_view());
    if (!s.ok()) return s;
  }
  Status s = ReceiveHeader(&reply->header);
  if (!s.ok()) {
    reply->payload.clear();
    return s;
  }
  // Rows may remain: the next FETCH goes out now, so that the server steps
  // it while these rows are received and used.
  if (ahead && reply->header.STATUS == kStatusOk) (void)SendAhead(request);
  return ReceiveBody(reply->header, &reply->payload, true);
}

Status Client::DropAhead(uint32_t query) {
  // A reply owed to another query is left alone.
  if (!Ahead(query)) return Status();
  Settle();
  Status s = std::move(owed_.status);
  owed_ = OwedReply{};
  return s;
}

Status Client::Finalize(uint32_t queryHandle) {
  // The rows of a FETCH of this query sent ahead are wanted by nobody now.
  Status dropped = DropAhead(queryHandle);
  if (!connected()) return dropped.ok() ? Status{kErrorNotConnected, "not connected"} : dropped;
  // A dropped reply whose contents were bad does not stop the release: the connection still
  // stands, so FINALIZE goes out.
  MessageHeader request;
  request.COMMAND = kCmdFinalize;
  request.QUERYHANDLE = queryHandle;
  MessageHeader reply;
  Status s = Request(request, std::string_view(), &reply, &unused_);
  if (!s.ok()) return s;
  return Status::FromServer(reply.STATUS);
}

Status Client::Close(uint32_t db) {
  MessageHeader request;
  request.COMMAND = kCmdClose;
  request.DBHANDLE = db;
  MessageHeader reply;
  Status s = Request(request, std::string_view(), &reply, &unused_);
  if (!s.ok()) return s;
  return Status::FromServer(reply.STATUS);
}

Status Client::EndConnection(int32_t command, uint32_t db) {
  MessageHeader request;
  request.COMMAND = command;
  request.DBHANDLE = db;
  MessageHeader reply;
  Status s = Request(request, std::string_view(), &reply, &unused_);
  // Closed after the reply is read, so that the server's status can still be returned, and also
  // when the request failed. Handles and queries of this connection cannot be used after this.
  CloseSocket();
  if (!s.ok()) return s;
  return Status::FromServer(reply.STATUS);
}

Status Client::EndSession(uint32_t db) { return EndConnection(kCmdEndSession, db); }

Status Client::Disconnect(uint32_t db) { return EndConnection(kCmdDisconnect, db); }

// Reads and drops the reply to a FETCH that was sent ahead and is not
// wanted, so that the next request pairs with its own reply; returns
// `outcome`, unless it was a success and the connection failed meanwhile.
Status Client::DropReply(Status outcome) {
  // With the socket closed no reply can come, and the first failure is the one worth reporting.
  if (!connected()) return outcome;
  MessageHeader reply;
  Status s = ReceiveHeader(&reply);
  // Not decompressed: the bytes only have to leave the stream, and bad gzip in a reply nobody
  // wants must not become an error.
  if (s.ok()) s = ReceiveBody(reply, &unused_, false);
  unused_.clear();
  return outcome.ok() ? s : outcome;
}

Status Client::FetchEach(const Query& query, int32_t rowsPerFetch, RowBatch* batch,
                         const BatchHandler& onBatch) {
  batch->Clear();
  // Refused before anything is sent.
  if (rowsPerFetch <= 0) {
    return Status{kErrorInvalidArgument, "rows per fetch must be at least 1"};
  }
  MessageHeader request;
  request.COMMAND = kCmdFetch;
  request.QUERYHANDLE = query.handle;
  request.ROWCOUNT = rowsPerFetch;
  // The first FETCH. If the third reply is the one that ends the result, the second FETCH goes out
  // on the first header and the third on the second header; none follows the last.
  Status s = SendRequest(request, std::string_view());
  while (s.ok()) {
    MessageHeader reply;
    s = ReceiveHeader(&reply);
    if (!s.ok()) return s;
    // Rows may remain: the next FETCH goes out now, so that the server
    // gathers it while this batch is received, decompressed and handled.
    const bool ahead = reply.STATUS == kStatusOk;
    // From here until the next turn of the loop one more reply is on its way, so each exit below
    // that leaves the connection open has to drop it when `ahead` is set.
    if (ahead) {
      s = SendRequest(request, std::string_view());
      if (!s.ok()) return s;
    }
    s = ReceiveBatch(reply, query, batch);
    if (!s.ok()) return ahead ? DropReply(s) : s;
    // No reply to drop here: `ahead` is set only for kStatusOk, so nothing was sent after this
    // one.
    if (reply.STATUS != kStatusOk && reply.STATUS != kStatusEndOfRows) {
      // The rows that came before the failure are the caller's too.
      if (batch->rows() > 0) onBatch(*batch);
      return Status::FromServer(reply.STATUS);
    }
    // Otherwise a server that keeps answering success with no rows would hold this loop for ever.
    if (ahead && batch->rows() == 0) {
      return DropReply(Status{kErrorProtocol, "FETCH delivered no rows without reaching the end"});
    }
    bool goOn;
    try {
      goOn = onBatch(*batch);
    } catch (...) {
      // The caller's exception passes through, with the connection in step.
      if (ahead) (void)DropReply(Status());
      throw;
    }
    if (!goOn) return ahead ? DropReply(Status()) : Status();
    // The end of the rows was reached. When `ahead` is set the loop goes on to the reply already
    // asked for.
    if (!ahead) return Status();
  }
  // Reached only when the first send failed; every later failure returns from within the loop.
  return s;
}

Status Client::FetchAll(const Query& query, std::vector<std::vector<std::string>>* rows,
                        int32_t rowsPerFetch) {
  RowBatch batch;
  // Rows are added to what *rows holds, and those from batches before a failure stay there. Each
  // value is copied into a string, because the views end when the next batch is read into the same
  // buffers.
  return FetchEach(query, rowsPerFetch, &batch, [rows](const RowBatch& got) {
    for (size_t r = 0; r < got.rows(); ++r) {
      std::vector<std::string>& row = rows->emplace_back();
      row.reserve(got.columns());
      for (size_t c = 0; c < got.columns(); ++c) row.emplace_back(got.value(r, c));
    }
    return true;
  });
}

Status Client::QueryAll(uint32_t db, std::string_view sql, ResultSet* result, int32_t rowsPerFetch) {
  result->columns.clear();
  result->rows.clear();
  Query query;
  Status s = Select(db, sql, &query);
  if (s.ok()) s = FetchAll(query, &result->rows, rowsPerFetch);
  // The handle is tested, not `s`: Select can fail on the column header with the query open, and a
  // failed fetch leaves it open too.
  if (query.handle != 0 && connected()) {
    const Status finalized = Finalize(query.handle);
    // The first failure is the one returned; a failing Finalize counts only after success so far.
    if (s.ok()) s = finalized;
  }
  // Moved last, because fetching needs query.columns to know how many values make a row. After a
  // failure, *result still holds the names and rows read until then.
  result->columns = std::move(query.columns);
  return s;
}

}  // namespace kelm
