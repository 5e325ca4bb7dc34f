#include "protocol/reply.h"

#include <chrono>

#include "platform/bytestring.h"
#include "platform/sockets.h"
#include "services/gzip.h"

namespace kelm::server {

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sends `reply` while `compression` follows what the send queue shows.
void SendWatched(int32_t connection, const ReplyMessage& reply, ReplyCompression& compression) {
  const size_t bytes = reply.header.size() + reply.payload.size();
  if (compression.WantsQueueBefore()) {
    QueueReading before;
    if (sockets::ReadSendQueue(connection, &before.queued, nullptr))
      compression.BeforeSend(SteadySeconds(), before);
  }
  const double began = SteadySeconds();
  const bool sent = sockets::Send(connection, reply.header.data(), reply.header.size(), reply.payload.data(),
                                  reply.payload.size());
  const double ended = SteadySeconds();
  QueueReading after;
  if (sent && sockets::ReadSendQueue(connection, &after.queued, &after.acked)) {
    compression.AfterSend(began, ended, bytes, after);
  }
}

}  // namespace

void BuildReply(int32_t status, uint32_t databaseHandle, uint32_t queryHandle, std::string_view payload,
                ReplyMessage& reply, uint32_t transactionState, ReplyCompression* compression,
                const MadeGzip* made) {
  reply.compressed.clear();
  reply.payload = std::string_view();
  MessageHeader header;
  header.STATUS = status;
  header.DBHANDLE = databaseHandle;
  header.QUERYHANDLE = queryHandle;
  header.RESERVED1 = transactionState;
  if (!payload.empty()) {
    const bool offered =
        compression ? compression->Offer(payload.size()) : payload.size() >= kLeastCompressedReply;
    const double began = offered && compression && !made ? SteadySeconds() : 0;
    if (offered && (made ? !made->bytes.empty() : gzip::Compress(payload, reply.compressed) == 1)) {
      header.COMPRESSED = 1;
      reply.payload = made ? made->bytes : std::string_view(reply.compressed);
    } else {
      reply.payload = payload;
    }
    if (offered && compression) {
      compression->Compressed(payload.size(), reply.payload.size(),
                              made ? made->seconds : SteadySeconds() - began);
    }
    header.PAYLOADLEN = static_cast<int32_t>(reply.payload.size());
  }
  reply.header = EncodeHeader(header);
}

namespace {

// Builds and sends one reply; true when its payload went compressed.
bool Send(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
          std::string_view payload, uint32_t transactionState, ReplyCompression* compression,
          const MadeGzip* made) {
  ReplyMessage reply;
  BuildReply(status, databaseHandle, queryHandle, payload, reply, transactionState, compression, made);
  if (compression && compression->WatchesSend(reply.header.size() + reply.payload.size())) {
    SendWatched(connection, reply, *compression);
  } else {
    sockets::Send(connection, reply.header.data(), reply.header.size(), reply.payload.data(),
                  reply.payload.size());
  }
  return !payload.empty() && reply.payload.data() != payload.data();
}

}  // namespace

int32_t SendResultToClient(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           std::string_view payload, uint32_t transactionState,
                           ReplyCompression* compression) {
  Send(connection, status, databaseHandle, queryHandle, payload, transactionState, compression, nullptr);
  return 0;
}

bool SendReplyMadeAhead(int32_t connection, int32_t status, uint32_t queryHandle, std::string_view payload,
                        ReplyCompression* compression, const MadeGzip* made) {
  return Send(connection, status, 0, queryHandle, payload, 0, compression, made);
}

}  // namespace kelm::server

int32_t SENDRESULTTOCLIENT(int32_t connection, int32_t status, uint32_t databaseHandle, uint32_t queryHandle,
                           char** payload) {
  return kelm::server::SendResultToClient(connection, status, databaseHandle, queryHandle,
                                          payload ? kelm::bytestring::View(*payload) : std::string_view());
}
