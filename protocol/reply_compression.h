// Whether a reply payload goes out gzip'd or plain, decided per connection.
// The compressor may always decline (the reply then goes plain, COMPRESSED
// 0), and it does so where compressing would not pay: for payloads too small
// to shrink, and on a connection whose peer takes bytes faster than gzip
// saves them. CompressionPays is the rule; ReplyCompression follows one
// connection's figures (how fast its peer takes bytes, how fast and how far
// the compressor shrinks its replies) and applies the rule to each reply.
//
// CompressionPays is safe from any thread. A ReplyCompression belongs to its
// connection's session thread and is used by that thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm::server {

// How the server treats reply payloads (the COMPRESSION setting).
enum class ReplyCompressionMode {
  kAuto,    // gzip where it pays on the connection (ReplyCompression)
  kAlways,  // every non-empty payload offered to gzip, sent compressed whenever that is smaller
  kNever,   // every payload plain
};

// A payload shorter than this is never offered to gzip: the member's 18
// bytes of framing and its block's code tables leave little or nothing of
// the saving (row text of 128 bytes shrinks by 5 % at best, of 64 bytes not
// at all), and setting up the compressor costs more than sending the bytes.
inline constexpr size_t kLeastCompressedReply = 256;

// What one connection has shown so far; 0 for a figure not yet seen.
struct CompressionOutlook {
  double wireBytesPerSecond = 0;      // how fast the peer takes the bytes sent to it
  double compressBytesPerSecond = 0;  // plain bytes the compressor gets through a second
  double ratio = 0;                   // gzip bytes over plain bytes
};

// True when gzip shortens a reply of `payloadBytes` on this connection: the
// time its saved bytes would take on the wire is more than the time
// compressing them costs, that is when
//   wire rate < compressor rate x (1 - ratio).
// The size itself cancels out of that, but for the floor: payloads below
// kLeastCompressedReply never pay. Where the compressor has not been seen yet
// it pays (compressing is how its figures are learnt), and where the wire
// has not, too (the original behaviour, and on a slow link the safe side).
bool CompressionPays(size_t payloadBytes, const CompressionOutlook& outlook);

// What the kernel's send queue of the connection held at one moment: bytes
// sent and not yet taken by the peer, and bytes the peer has taken in all
// (TCP's acknowledged bytes; -1 when not looked at).
struct QueueReading {
  int64_t queued = 0;
  int64_t acked = -1;
};

// One connection's figures and the choice for each of its replies. Times are
// seconds on a steady clock, passed in, so that the rule runs the same under
// test as in the server.
//
// How fast the peer takes bytes is read off the send queue around the sends
// of large replies (kLeastWatchedSend and more):
// - a send after which the queue is empty proves the peer took every byte
//   within the send's own time: the rate is at least that (a fast link,
//   such as loopback, shows itself so at once);
// - between two looks that both find the queue holding bytes, the queue never
//   ran dry, so what the peer acknowledged over that time is its rate (a
//   slow link, whose queue stays full).
class ReplyCompression {
 public:
  explicit ReplyCompression(ReplyCompressionMode mode = ReplyCompressionMode::kAuto) : mode_(mode) {}

  // True when a payload of `payloadBytes` is to be offered to gzip. Where
  // the rule declines, every kProbeEvery-th reply is offered all the same,
  // so that the compressor's figures follow what the connection now sends.
  bool Offer(size_t payloadBytes);

  // Counts one offer to gzip: `plainBytes` in, `packedBytes` out (the plain
  // size when it did not shrink), in `seconds`.
  void Compressed(size_t plainBytes, size_t packedBytes, double seconds);

  // Whether a send of `bytes` is watched (the queue read after it), and
  // whether the queue is to be read before it too.
  bool WatchesSend(size_t bytes) const {
    return mode_ == ReplyCompressionMode::kAuto && bytes >= kLeastWatchedSend;
  }
  bool WantsQueueBefore() const { return slowLook_; }

  // What the queue held when a watched send began, at `now` (only when
  // WantsQueueBefore()).
  void BeforeSend(double now, const QueueReading& queue);
  // A watched send of `bytes` that began at `began` and ended at `now`, after
  // which the queue held `queue` (`acked` is looked at only when `queued` is
  // more than 0).
  void AfterSend(double began, double now, size_t bytes, const QueueReading& queue);

  CompressionOutlook outlook() const;

  // Sends shorter than this tell little of a link's rate.
  static constexpr size_t kLeastWatchedSend = 16 * 1024;
  // Replies the rule declines in a row before one is offered anyway.
  static constexpr int kProbeEvery = 64;

 private:
  void NoteRate(double bytesPerSecond);

  const ReplyCompressionMode mode_;
  // The compressor: decayed sums of what it took in, gave out, and spent.
  double plainIn_ = 0;
  double packedOut_ = 0;
  double compressSeconds_ = 0;
  int declinedInRow_ = 0;
  // The wire: the rate seen so far (0: none), and the last look that found
  // the queue holding bytes, from which the next slow-link sample runs.
  double wireRate_ = 0;
  bool slowLook_ = false;
  double slowLookAt_ = 0;
  int64_t slowLookAcked_ = 0;
  bool queueHeldBefore_ = false;
};

}  // namespace kelm::server
