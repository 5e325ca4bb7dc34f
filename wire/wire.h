// The wire format shared by the server and its clients: the 44-byte message
// header, the command and status codes, and the payload bytes with a meaning.
// Every request and every reply is one header followed by PAYLOADLEN payload
// bytes. This is the only place that knows the header's byte layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelm {

constexpr size_t kHeaderSize = 44;

// The eleven 32-bit fields of a header, in wire order; each travels as 4
// little-endian bytes whatever the host's byte order.
struct MessageHeader {
  int32_t COMMAND = 0;    // request: command code; reply: always 0
  int32_t STATUS = 0;     // reply: result code
  uint32_t DBHANDLE = 0;  // database handle
  int32_t ROWCOUNT = 0;   // request: rows wanted (FETCH), handed on (SELECT)
  uint32_t RESERVED1 = 0;
  int32_t COMPRESSED = 0;  // 1: the payload is gzip; any other value: plain
  int32_t PAYLOADLEN = 0;  // payload bytes after the header; 0 or less: none
  uint32_t RESERVED2 = 0;
  uint32_t RESERVED3 = 0;
  uint32_t QUERYHANDLE = 0;  // query handle
  int32_t OPENFLAG = 0;      // request: USE's open flag
};

using HeaderBytes = std::array<unsigned char, kHeaderSize>;

HeaderBytes EncodeHeader(const MessageHeader& header);
MessageHeader DecodeHeader(const unsigned char* bytes);  // reads kHeaderSize bytes

namespace wire {

// One 32-bit field as it travels (4 bytes, little-endian), for the header and
// for the column count that opens a SELECT reply's payload.
void Put32(unsigned char* at, uint32_t value);
uint32_t Get32(const unsigned char* at);

}  // namespace wire

// Command codes.
constexpr int32_t kCmdFetch = 1;
constexpr int32_t kCmdFinalize = 2;
constexpr int32_t kCmdEndSession = 110;
constexpr int32_t kCmdUse = 120;
constexpr int32_t kCmdClose = 130;
constexpr int32_t kCmdExec = 150;
constexpr int32_t kCmdSelect = 160;
constexpr int32_t kCmdValidateUser = 170;
constexpr int32_t kCmdDisconnect = 180;

// The extension's commands (docs/protocol.md; the forms are in
// wire/values.h). A server without the extension answers each, like any
// unknown code, with status 0 and no payload.
constexpr int32_t kCmdExtensions = 200;  // what the server offers: its version and extension names
constexpr int32_t kCmdExecOne = 210;     // one statement with parameters; changes and last rowid
constexpr int32_t kCmdQuery = 220;       // one query with parameters; column header and first rows
constexpr int32_t kCmdCancel = 230;      // interrupts the requests of a database handle
constexpr int32_t kCmdExecMany = 240;    // one statement over many parameter rows, all or nothing
constexpr int32_t kCmdScram = 250;       // a SCRAM-SHA-256 login: ROWCOUNT 1 starts it, 2 finishes it
// USE's RESERVED2 when the grant was proved by SCRAM on the connection: the
// payload is then user||database, the password field empty.
constexpr uint32_t kUseProved = 1;

// The extension's version and the names EXTENSIONS lists.
constexpr uint32_t kExtensionVersion = 1;
constexpr const char* kExtensionNames[] = {"scram-sha-256", "typed-values",     "error-texts",
                                           "parameters",    "one-trip-query",   "cancel",
                                           "execute-many",  "transaction-state"};

// The transaction state that the replies of the extension's EXEC and QUERY
// carry in RESERVED1: whether the connection has a transaction open.
constexpr uint32_t kTransactionNone = 0;    // autocommit
constexpr uint32_t kTransactionOpen = 1;    // a transaction is open
constexpr uint32_t kTransactionFailed = 2;  // open, and a failure in it asks for ROLLBACK

// Status codes besides the SQLite result codes that pass through unchanged.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusEndOfRows = 190;
constexpr int32_t kStatusAccessDenied = 1020;
constexpr int32_t kStatusNoDatabase = 1060;
constexpr int32_t kStatusNoQuery = 1060;  // FETCH of a query handle that is not open
// The connection to the cluster's leader, or to the server, ended while a
// request was in flight: it may or may not have taken effect.
constexpr int32_t kStatusUnknownOutcome = 1070;

// Payload bytes: the field separator of requests and the terminator that
// ends every column name and value in replies.
constexpr char kFieldSeparator = '|';
constexpr char kColumnTerminator = static_cast<char>(0xFF);

// The largest payload the server accepts or produces in one message, before
// or after decompression.
constexpr size_t kMaxPayload = 256u * 1024 * 1024;

}  // namespace kelm
