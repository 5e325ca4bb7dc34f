// Text compression in the gzip format (RFC 1952), the form both directions of
// the protocol use for compressed payloads. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/accounted_buffer.h"
#include "services/export.h"

namespace kelm {

// The most bytes gzip::Decompress produces; larger outputs are refused.
constexpr size_t kGzMaxOutput = 256u * 1024 * 1024;

// The outcome of gzip::Inflate.
enum class GzResult {
  kOk,        // `output` holds the decompressed text
  kBad,       // not a sequence of whole, valid gzip members
  kTooLarge,  // the text would exceed the limit
};

namespace gzip {

// Compresses `input` into `output` as one gzip member with a plain header (no
// name, time 0). Returns 1 when `output` holds the compressed form and it is
// smaller than `input`; 0 otherwise (the caller then sends `input` plain;
// `output` is left empty). Inputs of 21 bytes or fewer, which no gzip member
// can hold in fewer bytes, are declined at once.
KELM_SERVICES_API int32_t Compress(std::string_view input, std::string& output);

// Decompresses the gzip members of `input`, one after another (RFC 1952
// allows several, as concatenated gzip files hold them). Returns 1 with the
// text in `output`; returns 0 with `output` empty for bad or truncated data, a
// bad CRC or length, bytes after the last member that are not a whole member,
// or an output over kGzMaxOutput in all. Never trusts a size stored in its
// input: it inflates in bounded steps.
KELM_SERVICES_API int32_t Decompress(std::string_view input, std::string& output);

// Decompresses the gzip members of `input` into `output`, producing at most
// `limit` bytes in all; on failure `output` is empty. gzip::Decompress is
// this with the limit kGzMaxOutput and kOk as 1.
KELM_SERVICES_API GzResult Inflate(std::string_view input, std::string& output, size_t limit);

// The same into a buffer charged to the memory account: the output grows in
// steps of a quarter of what it holds and, when done, holds no room beyond
// the text. For a buffer with a share, kTooLarge also stands for a step the
// share refused (or memory too short for); what the output held before is
// dropped and given back either way.
KELM_SERVICES_API GzResult Inflate(std::string_view input, AccountedBuffer& output, size_t limit);

}  // namespace gzip

// gzip::Inflate for a reader that wants speed, such as a client reading rows.
// When `input` is one gzip member, as gzip::Compress writes, it is inflated
// in one pass straight into `output`, sized by the length the member's
// trailer states. That length is not trusted: it is used only when it is
// within `limit` and within what deflate could make of `input`, and the text
// must come out exactly that long with a good CRC. Anything else (several
// members, a trailer that does not tell the truth, bad data) is read by
// gzip::Inflate, whose answer stands. REQUIRES: `input` does not live in
// `output`.
KELM_SERVICES_API GzResult GzInflateSized(std::string_view input, std::string& output, size_t limit);

}  // namespace kelm
