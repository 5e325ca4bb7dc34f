// Decoding of result payloads: the column header of a SELECT reply and the
// rows of a FETCH reply. Both are runs of texts ended by the column
// terminator, split here with memchr and without copying the values.
#include <cstring>

#include "client/kelm_client.h"

namespace kelm {

void RowBatch::Clear() {
  payload_.clear();
  ends_.clear();
  columns_ = 0;
  wireSize_ = 0;
  end_ = false;
}

Status RowBatch::Parse(size_t columns) {
  ends_.clear();
  columns_ = columns;
  const char* const base = payload_.data();
  const char* const stop = base + payload_.size();
  for (const char* at = base; at < stop;) {
    const void* terminator = std::memchr(at, kColumnTerminator, static_cast<size_t>(stop - at));
    if (terminator == nullptr) {
      ends_.clear();
      return Status{kErrorProtocol, "row data ends in the middle of a value"};
    }
    const char* end = static_cast<const char*>(terminator);
    ends_.push_back(static_cast<uint32_t>(end - base));
    at = end + 1;
  }
  const bool whole = columns == 0 ? ends_.empty() : ends_.size() % columns == 0;
  if (!whole) {
    const size_t values = ends_.size();
    ends_.clear();
    return Status{kErrorProtocol, "row data holds " + std::to_string(values) + " values, not whole rows of " +
                                      std::to_string(columns) + " columns"};
  }
  return Status();
}

Status ParseColumnHeader(std::string_view payload, std::vector<std::string>* names) {
  names->clear();
  if (payload.size() < 4) {
    return Status{kErrorProtocol, "column header of " + std::to_string(payload.size()) +
                                      " bytes is too short for its column count"};
  }
  const auto count =
      static_cast<int32_t>(wire::Get32(reinterpret_cast<const unsigned char*>(payload.data())));
  // Every name takes at least its terminator, so a count beyond the bytes
  // left is refused before anything is reserved for it.
  if (count < 0 || static_cast<size_t>(count) > payload.size() - 4) {
    return Status{kErrorProtocol, "column header declares " + std::to_string(count) + " columns in " +
                                      std::to_string(payload.size()) + " bytes"};
  }
  names->reserve(static_cast<size_t>(count));
  size_t at = 4;
  for (int32_t i = 0; i < count; ++i) {
    const size_t end = payload.find(kColumnTerminator, at);
    if (end == std::string_view::npos) {
      names->clear();
      return Status{kErrorProtocol, "column header ends inside column name " + std::to_string(i + 1)};
    }
    names->emplace_back(payload.substr(at, end - at));
    at = end + 1;
  }
  if (at != payload.size()) {
    names->clear();
    return Status{kErrorProtocol, "column header has " + std::to_string(payload.size() - at) +
                                      " bytes after its last column name"};
  }
  return Status();
}

}  // namespace kelm
