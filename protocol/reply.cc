#include "protocol/reply.h"

#include "platform/bytestring.h"
#include "platform/sockets.h"
#include "services/gzip.h"

namespace kelm::server {

void BuildReply(int32_t status, uint32_t databaseHandle, uint32_t queryHandle, std::string_view payload,
                ReplyMessage& reply, uint32_t transactionState) {
  reply.compressed.clear();
  reply.payload = std::string_view();
  MessageHeader header;
  header.STATUS = status;
  header.DBHANDLE = databaseHandle;
  header.QUERYHANDLE = queryHandle;
  header.RESERVED1 = transactionState;
  if (!payload.empty()) {
    if (gzip::Compress(payload, reply.compressed) == 1) {
      header.COMPRESSED = 1;
      reply.payload = reply.compressed;
    } else {
      reply.payload = payload;
    }
    header.PAYLOADLEN = static_cast<int32_t>(reply.payload.size());
  }
  reply.header = EncodeHeader(header);
}

int32_t SendResultToClient(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           std::string_view payload, uint32_t transactionState) {
  ReplyMessage reply;
  BuildReply(status, databaseHandle, queryHandle, payload, reply, transactionState);
  sockets::Send(connection, reply.header.data(), reply.header.size(), reply.payload.data(),
                reply.payload.size());
  return 0;
}

}  // namespace kelm::server

int32_t SENDRESULTTOCLIENT(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           char** payload) {
  return kelm::server::SendResultToClient(connection, status, databaseHandle, queryHandle,
                                          payload ? kelm::bytestring::View(*payload) : std::string_view());
}
