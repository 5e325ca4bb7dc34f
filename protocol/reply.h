// The reply sender: frames a result as one message (header and payload) and
// writes it to a client connection. Every reply of the server goes out here,
// and this is the only place reply payloads are compressed.
//
// Safe from any thread; holds no lock of the program and keeps no state.
// Replies to one connection never interleave (the socket registry writes each
// message whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/wire.h"

namespace kelm::server {

// The header and payload bytes of a reply, as they go on the wire: a
// non-empty payload is offered to the compressor and sent compressed when that
// is smaller. `payload` views either `compressed` or the caller's bytes, so
// the record is filled in place and never copied.
struct ReplyMessage {
  HeaderBytes header;
  std::string compressed;    // the gzip form, when it is used
  std::string_view payload;  // the bytes that follow the header
};
// `transactionState` goes in RESERVED1 (the extension's EXEC and QUERY
// replies; every other reply leaves it 0). `gzipped`, when given, is the
// compressor's answer for `payload` made beforehand on another thread (a
// FETCH reply made ahead, engine/result_set.h): gzip::Compress's output, or
// empty where it declined. It stands in for compressing the payload here;
// whether the payload is offered to the compressor is decided here all the
// same.
void BuildReply(int32_t status, uint32_t databaseHandle, uint32_t queryHandle, std::string_view payload,
                ReplyMessage& reply, uint32_t transactionState = 0, const std::string* gzipped = nullptr);

// Sends one reply. When the client does not take it in time (sockets::Send) or
// the send fails, the rest is not sent and the connection is shut down, so
// the client sees the connection end rather than a cut-off reply followed by
// more. Returns 0.
int32_t SendResultToClient(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           std::string_view payload, uint32_t transactionState = 0);

// The same with the payload's gzip form made beforehand (BuildReply's
// `gzipped`, or null); returns whether the payload went compressed.
bool SendReplyCompressedAhead(int32_t connection, int32_t status, uint32_t databaseHandle,
                              uint32_t queryHandle, std::string_view payload, const std::string* gzipped);

}  // namespace kelm::server

// The same, for callers outside the program: `payload` is the address of a
// variable holding a counted byte string (platform/bytestring.h), or null
// for none; the variable is not changed. Returns 0.
extern "C" __attribute__((visibility("default"))) int32_t SENDRESULTTOCLIENT(
    int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle, char** payload);
