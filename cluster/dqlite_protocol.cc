/*
 * Encodes request bodies and decodes response bodies, in memory alone. RequestWriter appends
 * fields as whole 8-byte words and Message puts the header in front. ResponseReader walks a view
 * of the body with one position and one failure flag, so the body must outlive the reader and stay
 * unchanged. Fields carry no names, so they must be read in the order they were written.
 */
#include "cluster/dqlite_protocol.h"

#include <cstring>

namespace kelm::dqlite {

namespace {

// Parameters give a code a whole byte, result rows just 4 bits, so a code must stay below 16. The
// writer uses the first five; the reader takes them all.
enum TypeCode : uint8_t {
  kInteger = 1,
  kFloat = 2,
  kText = 3,
  kBlob = 4,
  kNull = 5,
  kUnixTime = 9,
  kIso8601 = 10,
  kBoolean = 11,
};

// These markers stand where a row's header would. Their 4-bit codes, 15 and 14, are no type codes,
// so a row of known types cannot be mistaken for one.
constexpr uint64_t kRowsDone = 0xffffffffffffffffull;
constexpr uint64_t kRowsPart = 0xeeeeeeeeeeeeeeeeull;
constexpr size_t kMaxParameters = 255;

// Rounds up to whole words: 0 stays 0, 1 and 8 give 8, 9 gives 16.
size_t Padded(size_t bytes) { return (bytes + kWordBytes - 1) / kWordBytes * kWordBytes; }

void PutWord(std::string& out, uint64_t value) {
  unsigned char word[kWordBytes];
  // Shifting fixes the byte order whatever the host's own is: 258 goes out as 2, 1 and six zeros.
  for (size_t i = 0; i < kWordBytes; ++i) word[i] = static_cast<unsigned char>(value >> (8 * i));
  out.append(reinterpret_cast<const char*>(word), kWordBytes);
}

uint64_t GetWord(const char* bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < kWordBytes; ++i)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// Counting the NUL before rounding leaves room for it: "abc" gets 5 NULs, and an 8-byte text gets
// 8 more, 16 bytes in all.
void PutText(std::string& out, std::string_view text) {
  out.append(text);
  out.append(Padded(text.size() + 1) - text.size(), '\0');
}

}  // namespace

void PutHeader(const Header& header, unsigned char out[kHeaderBytes]) {
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(header.words >> (8 * i));
  out[4] = header.type;
  out[5] = header.schema;
  out[6] = out[7] = 0;
}

Header ReadHeader(const unsigned char bytes[kHeaderBytes]) {
  Header header;
  for (size_t i = 0; i < 4; ++i) header.words |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  header.type = bytes[4];
  header.schema = bytes[5];
  return header;
}

RequestWriter& RequestWriter::Uint64(uint64_t value) {
  PutWord(body_, value);
  return *this;
}

RequestWriter& RequestWriter::Uint32Pair(uint32_t first, uint32_t second) {
  // The first value takes the low half, so it comes first on the wire: (1, 2) becomes
  // 0x0000000200000001.
  return Uint64(static_cast<uint64_t>(first) | static_cast<uint64_t>(second) << 32);
}

RequestWriter& RequestWriter::Text(std::string_view text) {
  PutText(body_, text);
  return *this;
}

// Header and values are built apart and joined at the end, so a refusal leaves body_ as it was.
// The count is a single byte, hence the limit of 255.
bool RequestWriter::Parameters(const std::vector<Value>& values) {
  if (values.size() > kMaxParameters) return false;
  // The header: the count, then a type code a byte, to a word boundary.
  std::string header(1, static_cast<char>(values.size()));
  std::string body;
  for (const Value& value : values) {
    if (std::holds_alternative<Null>(value)) {
      header += static_cast<char>(kNull);
      PutWord(body, 0);
    } else if (const int64_t* integer = std::get_if<int64_t>(&value)) {
      header += static_cast<char>(kInteger);
      PutWord(body, static_cast<uint64_t>(*integer));
    } else if (const double* real = std::get_if<double>(&value)) {
      header += static_cast<char>(kFloat);
      uint64_t bits;
      std::memcpy(&bits, real, sizeof bits);
      PutWord(body, bits);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      if (text->find('\0') != std::string::npos) return false;
      header += static_cast<char>(kText);
      PutText(body, *text);
    } else {
      // The length goes in front, so a blob may hold NUL bytes. Five bytes take 16: the length
      // word and one padded word.
      const Blob& blob = std::get<Blob>(value);
      header += static_cast<char>(kBlob);
      PutWord(body, blob.bytes.size());
      body += blob.bytes;
      body.append(Padded(blob.bytes.size()) - blob.bytes.size(), '\0');
    }
  }
  // Count and codes are padded together: 3 values fill 4 bytes and get 4 zeros, 8 values need 9
  // bytes and so 16. No values still give one zero word.
  header.append(Padded(header.size()) - header.size(), '\0');
  body_ += header;
  body_ += body;
  return true;
}

std::string RequestWriter::Message(Request type) const {
  unsigned char header[kHeaderBytes];
  // The division is exact, because each method of the writer appends whole words.
  PutHeader({static_cast<uint32_t>(body_.size() / kWordBytes), static_cast<uint8_t>(type), 0}, header);
  std::string message(reinterpret_cast<const char*>(header), kHeaderBytes);
  message += body_;
  return message;
}

bool ResponseReader::Take(size_t bytes, std::string_view* taken) {
  // at_ stays within the body, so the subtraction cannot wrap, whereas at_ + bytes could for a
  // huge length.
  if (!ok_ || bytes > body_.size() - at_) return ok_ = false;
  *taken = body_.substr(at_, bytes);
  at_ += bytes;
  return true;
}

bool ResponseReader::Uint64(uint64_t* value) {
  std::string_view word;
  if (!Take(kWordBytes, &word)) return false;
  *value = GetWord(word.data());
  return true;
}

bool ResponseReader::Uint32Pair(uint32_t* first, uint32_t* second) {
  uint64_t word;
  if (!Uint64(&word)) return false;
  *first = static_cast<uint32_t>(word);
  *second = static_cast<uint32_t>(word >> 32);
  return true;
}

bool ResponseReader::Text(std::string* text) {
  if (!ok_) return false;
  const size_t nul = body_.find('\0', at_);
  if (nul == std::string_view::npos) return ok_ = false;
  std::string_view padded;
  const size_t length = nul - at_;
  // Steps over the padding too, so the next field starts on a word boundary; a text whose padding
  // is cut off fails.
  if (!Take(Padded(length + 1), &padded)) return false;
  text->assign(padded.data(), length);
  return true;
}

bool ResponseReader::Row(size_t columns, std::vector<Value>* row, RowEnd* end) {
  *end = RowEnd::kNone;
  if (!ok_ || body_.size() - at_ < kWordBytes) return ok_ = false;
  // Looked at without moving on, since the word may be the row's own header.
  const uint64_t marker = GetWord(body_.data() + at_);
  if (marker == kRowsDone || marker == kRowsPart) {
    at_ += kWordBytes;
    *end = marker == kRowsDone ? RowEnd::kDone : RowEnd::kMore;
    return true;
  }
  // The header: a type code every 4 bits, to a word boundary.
  std::string_view header;
  // Two codes share a byte: 3 columns need 2 bytes, padded to 8, and 17 need 9, padded to 16.
  if (!Take(Padded((columns + 1) / 2), &header)) return false;
  row->clear();
  row->reserve(columns);
  for (size_t column = 0; column < columns; ++column) {
    // The even column is in the low 4 bits: a byte of 0x31 means an integer, then a text.
    const auto code =
        static_cast<uint8_t>((static_cast<unsigned char>(header[column / 2]) >> (4 * (column % 2))) & 0xf);
    uint64_t word = 0;
    switch (code) {
      case kInteger:
      // Times and booleans come back as plain integers; their declared type is not kept.
      case kUnixTime:
      case kBoolean:
        if (!Uint64(&word)) return false;
        row->emplace_back(static_cast<int64_t>(word));
        break;
      case kFloat: {
        if (!Uint64(&word)) return false;
        double real;
        std::memcpy(&real, &word, sizeof real);
        row->emplace_back(real);
        break;
      }
      case kText:
      case kIso8601: {
        std::string text;
        if (!Text(&text)) return false;
        row->emplace_back(std::move(text));
        break;
      }
      case kBlob: {
        std::string_view bytes;
        // The length is compared before it is padded, because Padded would wrap a length near 2^64
        // round to 0 and Take would accept it.
        if (!Uint64(&word) || word > body_.size() || !Take(Padded(word), &bytes)) return ok_ = false;
        row->emplace_back(Blob{std::string(bytes.substr(0, word))});
        break;
      }
      case kNull:
        // A null still fills a word, which must be skipped to reach the next column.
        if (!Uint64(&word)) return false;
        row->emplace_back(Null{});
        break;
      default:
        // The size of a value of unknown type is not known, so nothing after it could be found.
        return ok_ = false;
    }
  }
  return true;
}

}  // namespace kelm::dqlite
