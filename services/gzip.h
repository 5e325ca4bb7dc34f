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

// Compresses `input` into `output` as one gzip member. Returns 1 when `output`
// holds the compressed form and it is smaller than `input`; 0 otherwise (the
// caller then sends `input` plain; `output` is left empty).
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

}  // namespace kelm
