// The reply sender: frames a result as one message (header and payload) and
// writes it to a client connection. Every reply of the server goes out here,
// and this is the only place reply payloads are compressed.
//
// Whether a payload is compressed is the choice of the connection's
// ReplyCompression (protocol/reply_compression.h) where the caller passes
// one; without one, a payload of kLeastCompressedReply bytes or more is
// offered to gzip and sent compressed when that is smaller.
//
// Safe from any thread; holds no lock of the program and keeps no state but
// the ReplyCompression it is handed, which belongs to the calling session.
// Replies to one connection never interleave (the socket registry writes each
// message whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/reply_compression.h"
#include "wire/wire.h"

namespace kelm::server {

// The header and payload bytes of a reply, as they go on the wire: a
// payload the compression choice offers to gzip is sent compressed when that
// is smaller. `payload` views either `compressed` or the caller's bytes, so
// the record is filled in place and never copied.
struct ReplyMessage {
  HeaderBytes header;
  std::string compressed;    // the gzip form, when it is used
  std::string_view payload;  // the bytes that follow the header
};
// `transactionState` goes in RESERVED1 (the extension's EXEC and QUERY
// replies; every other reply leaves it 0). `compression`, when given, makes
// the choice and counts what the compressor did. `made`, when given, is the
// compressor's answer for `payload` made beforehand on another thread (a
// FETCH reply made ahead, engine/result_set.h): it stands in for compressing
// the payload here where the payload is offered to gzip.
struct MadeGzip {
  std::string_view bytes;  // gzip::Compress's output; empty where it declined the payload
  double seconds = 0;      // what compressing took, for the connection's figures
};
void BuildReply(int32_t status, uint32_t databaseHandle, uint32_t queryHandle, std::string_view payload,
                ReplyMessage& reply, uint32_t transactionState = 0, ReplyCompression* compression = nullptr,
                const MadeGzip* made = nullptr);

// Sends one reply. When the client does not take it in time (sockets::Send) or
// the send fails, the rest is not sent and the connection is shut down, so
// the client sees the connection end rather than a cut-off reply followed by
// more. With `compression`, a large reply's send is watched (the send queue
// read around it) for how fast the peer takes bytes. Returns 0.
int32_t SendResultToClient(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           std::string_view payload, uint32_t transactionState = 0,
                           ReplyCompression* compression = nullptr);

// The same for a FETCH reply whose gzip form may be made already (`made`,
// or null); returns whether the payload went compressed.
bool SendReplyMadeAhead(int32_t connection, int32_t status, uint32_t queryHandle, std::string_view payload,
                        ReplyCompression* compression, const MadeGzip* made);

}  // namespace kelm::server

// The same, for callers outside the program: `payload` is the address of a
// variable holding a counted byte string (platform/bytestring.h), or null
// for none; the variable is not changed. Returns 0.
extern "C" __attribute__((visibility("default"))) int32_t SENDRESULTTOCLIENT(
    int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle, char** payload);
