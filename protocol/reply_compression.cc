#include "protocol/reply_compression.h"

#include <algorithm>

namespace kelm::server {

namespace {

// The weight earlier compressions keep beside each new one, so that the
// compressor's figures follow what the connection sends now.
constexpr double kCompressorMemory = 0.75;

// A send's time below this is taken as this: the clock's reading cannot
// tell shorter times apart, and a rate from a zero time means nothing.
constexpr double kShortestSend = 1e-6;

}  // namespace

bool CompressionPays(size_t payloadBytes, const CompressionOutlook& outlook) {
  if (payloadBytes < kLeastCompressedReply) return false;
  if (outlook.compressBytesPerSecond <= 0 || outlook.wireBytesPerSecond <= 0) return true;
  if (outlook.ratio >= 1) return false;
  // Per plain byte: gzip saves (1 - ratio) / wire seconds on the wire and
  // costs 1 / compressor seconds.
  return outlook.wireBytesPerSecond < outlook.compressBytesPerSecond * (1 - outlook.ratio);
}

bool ReplyCompression::Offer(size_t payloadBytes) {
  if (mode_ == ReplyCompressionMode::kNever) return false;
  if (mode_ == ReplyCompressionMode::kAlways) return true;
  if (payloadBytes < kLeastCompressedReply) return false;
  if (CompressionPays(payloadBytes, outlook())) {
    declinedInRow_ = 0;
    return true;
  }
  if (++declinedInRow_ < kProbeEvery) return false;
  declinedInRow_ = 0;
  return true;
}

void ReplyCompression::Compressed(size_t plainBytes, size_t packedBytes, double seconds) {
  plainIn_ = plainIn_ * kCompressorMemory + static_cast<double>(plainBytes);
  packedOut_ = packedOut_ * kCompressorMemory + static_cast<double>(packedBytes);
  compressSeconds_ = compressSeconds_ * kCompressorMemory + std::max(seconds, kShortestSend);
}

void ReplyCompression::BeforeSend(double, const QueueReading& queue) {
  // A queue found empty ran dry since the last look: the time between was
  // not all spent taking bytes, and tells nothing of the rate.
  queueHeldBefore_ = queue.queued > 0;
  if (!queueHeldBefore_) slowLook_ = false;
}

void ReplyCompression::AfterSend(double began, double now, size_t bytes, const QueueReading& queue) {
  if (queue.queued <= 0) {
    // Every byte of this send was taken within its time: the peer is at
    // least that fast.
    const double least = static_cast<double>(bytes) / std::max(now - began, kShortestSend);
    if (least > wireRate_) NoteRate(least);
    slowLook_ = false;
  } else if (queue.acked >= 0) {
    if (slowLook_ && queueHeldBefore_ && queue.acked >= slowLookAcked_ && now > slowLookAt_) {
      NoteRate(static_cast<double>(queue.acked - slowLookAcked_) / (now - slowLookAt_));
    }
    slowLook_ = true;
    slowLookAt_ = now;
    slowLookAcked_ = queue.acked;
  }
  queueHeldBefore_ = false;
}

void ReplyCompression::NoteRate(double bytesPerSecond) {
  wireRate_ = wireRate_ <= 0 ? bytesPerSecond : (wireRate_ + bytesPerSecond) / 2;
}

CompressionOutlook ReplyCompression::outlook() const {
  CompressionOutlook seen;
  seen.wireBytesPerSecond = wireRate_;
  if (plainIn_ > 0) {
    seen.compressBytesPerSecond = plainIn_ / compressSeconds_;
    seen.ratio = packedOut_ / plainIn_;
  }
  return seen;
}

}  // namespace kelm::server
