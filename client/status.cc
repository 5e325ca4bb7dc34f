// Status texts for the client library: what each server status code and
// each client-side failure reads as.
#include <sqlite3.h>

#include "client/kelm_client.h"

namespace kelm {

std::string Status::MessageFor(int32_t code) {
  switch (code) {
    case kStatusOk:
      return std::string();
    case kStatusEndOfRows:
      return "end of rows";
    case kStatusAccessDenied:
      return "access denied";
    case kStatusNoDatabase:
      return "no such database handle";
    case kStatusUnknownOutcome:
      return std::string(kUnknownOutcomeText);
    default:
      break;
  }
  // SQLite result codes are never negative; a negative status is no code
  // this client knows.
  if (code < 0) return "unknown status " + std::to_string(code);
  return sqlite3_errstr(code);
}

Status Status::FromServer(int32_t code) {
  if (code == kStatusOk) return Status();
  return Status{code, MessageFor(code)};
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  return message + " (" + std::to_string(code) + ")";
}

}  // namespace kelm
