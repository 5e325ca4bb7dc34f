#include "protocol/reply.h"

#include "platform/bytestring.h"
#include "platform/sockets.h"
#include "services/gzip.h"

namespace kelm::server {

void BuildReply(int32_t status, uint32_t databaseHandle, uint32_t queryHandle, std::string_view payload,
                ReplyMessage& reply, uint32_t transactionState, const std::string* gzipped) {
  reply.compressed.clear();
  reply.payload = std::string_view();
  MessageHeader header;
  header.STATUS = status;
  header.DBHANDLE = databaseHandle;
  header.QUERYHANDLE = queryHandle;
  header.RESERVED1 = transactionState;
  if (!payload.empty()) {
    if (gzipped ? !gzipped->empty() : gzip::Compress(payload, reply.compressed) == 1) {
      header.COMPRESSED = 1;
      reply.payload = gzipped ? std::string_view(*gzipped) : std::string_view(reply.compressed);
    } else {
      reply.payload = payload;
    }
    header.PAYLOADLEN = static_cast<int32_t>(reply.payload.size());
  }
  reply.header = EncodeHeader(header);
}

namespace {

// Builds and sends one reply; true when its payload went compressed.
bool Send(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
          std::string_view payload, uint32_t transactionState, const std::string* gzipped) {
  ReplyMessage reply;
  BuildReply(status, databaseHandle, queryHandle, payload, reply, transactionState, gzipped);
  sockets::Send(connection, reply.header.data(), reply.header.size(), reply.payload.data(),
                reply.payload.size());
  return reply.payload.data() != payload.data() && !payload.empty();
}

}  // namespace

int32_t SendResultToClient(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           std::string_view payload, uint32_t transactionState) {
  Send(connection, status, databaseHandle, queryHandle, payload, transactionState, nullptr);
  return 0;
}

bool SendReplyCompressedAhead(int32_t connection, int32_t status, uint32_t databaseHandle,
                              uint32_t queryHandle, std::string_view payload, const std::string* gzipped) {
  return Send(connection, status, databaseHandle, queryHandle, payload, 0, gzipped);
}

}  // namespace kelm::server

int32_t SENDRESULTTOCLIENT(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           char** payload) {
  return kelm::server::SendResultToClient(connection, status, databaseHandle, queryHandle,
                                          payload ? kelm::bytestring::View(*payload) : std::string_view());
}
