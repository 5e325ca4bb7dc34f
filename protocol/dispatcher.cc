#include "protocol/dispatcher.h"

#include "engine/executor.h"
#include "engine/extension.h"
#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "protocol/login_log.h"
#include "protocol/reply.h"
#include "server/state.h"
#include "services/text.h"

namespace kelm::server {

namespace {

int32_t ReplyEmpty(int32_t connection, int32_t status) {
  return SendResultToClient(connection, status, 0, 0, {});
}

// CLOSE, DISCONNECT and ENDSESSION: close the named database if it is open
// and the client is entitled to it.
int32_t CloseCommand(int32_t connection, const MessageHeader& header, const ClientConnectionPtr& client) {
  CloseDatabaseFor(header.DBHANDLE, client);
  ShowActivity(CommandDisplayText(header.COMMAND));
  ReplyEmpty(connection, kStatusOk);
  return header.COMMAND == kCmdClose ? 1 : 0;
}

int32_t ValidateUser(int32_t connection, std::string_view payload, ClientConnection& client) {
  ShowActivity(CommandDisplayText(kCmdValidateUser));
  std::string_view user = text::Field(payload, 1, kFieldSeparator);
  std::string_view password = text::Field(payload, 2, kFieldSeparator);
  int32_t status = kStatusAccessDenied;
  for (ListEntry* entry = list::GetFirst(g_accessTable); entry; entry = list::GetNext(entry)) {
    auto* access = list::Record<AccessRecord>(entry);
    if (user == access->userName && password == access->password) {
      status = kStatusOk;
      client.AddProof(user, password);
      break;
    }
  }
  if (status != kStatusOk) LogRefusedLogin("VALIDATEUSER", connection, user);
  ReplyEmpty(connection, status);
  return 1;
}

// The open query `handle` when `client` is entitled to its database, after
// noting the use; null otherwise, as if it were not open.
std::shared_ptr<OpenQuery> EntitledQuery(uint32_t handle, const ClientConnectionPtr& client) {
  std::shared_ptr<OpenQuery> query = queries::Find(handle);
  return query && NoteUse(*query->owner, client) ? query : nullptr;
}

int32_t Fetch(int32_t connection, const MessageHeader& header, const ClientConnectionPtr& client) {
  std::shared_ptr<OpenQuery> query = EntitledQuery(header.QUERYHANDLE, client);
  std::string rows;
  // A query FINALIZE took while this FETCH waited for it answers as not open.
  const int32_t status =
      query ? query->result->Fetch(header.ROWCOUNT, kMaxFetchReply, &rows) : kStatusNoQuery;
  SendResultToClient(connection, status, 0, header.QUERYHANDLE, rows);
  return 1;
}

int32_t Finalize(int32_t connection, const MessageHeader& header, const ClientConnectionPtr& client) {
  std::shared_ptr<OpenQuery> query;
  if (EntitledQuery(header.QUERYHANDLE, client)) query = queries::Remove(header.QUERYHANDLE);
  // Waits for a FETCH of this query that is still in progress; one that
  // comes after finds the rows gone.
  if (query) query->result->Release();
  ReplyEmpty(connection, kStatusOk);
  return 1;
}

// USE, EXEC and SELECT: the engine runs the request on this thread and
// returns the reply, which goes out once the engine holds no lock.
int32_t Execute(int32_t connection, const MessageHeader& header, std::string_view payload,
                const ClientConnectionPtr& client) {
  ShowActivity(CommandDisplayText(header.COMMAND));
  const Reply reply = ExecuteRequest(header.COMMAND, payload, header.OPENFLAG, header.DBHANDLE, client);
  if (header.COMMAND == kCmdUse && (reply.status == kStatusAccessDenied || !reply.refusal.empty())) {
    LogRefusedLogin("USE", connection, text::Field(payload, 1, kFieldSeparator),
                    text::Field(payload, 3, kFieldSeparator), reply.refusal);
  }
  SendResultToClient(connection, reply.status, reply.database, reply.query, reply.payload);
  return 1;
}

// The extension's EXEC, QUERY and bulk EXEC, run like USE, EXEC and SELECT.
int32_t ExecuteExtended(int32_t connection, const MessageHeader& header, std::string_view payload,
                        const ClientConnectionPtr& client) {
  ShowActivity(CommandDisplayText(header.COMMAND));
  const Reply reply = ExecuteExtension(header.COMMAND, payload, header.ROWCOUNT, header.DBHANDLE, client);
  SendResultToClient(connection, reply.status, reply.database, reply.query, reply.payload,
                     reply.transactionState);
  return 1;
}

int32_t Extensions(int32_t connection) {
  ShowActivity(CommandDisplayText(kCmdExtensions));
  SendResultToClient(connection, kStatusOk, 0, 0, ExtensionsPayload());
  return 1;
}

int32_t Cancel(int32_t connection, const MessageHeader& header, const ClientConnectionPtr& client) {
  ShowActivity(CommandDisplayText(kCmdCancel));
  ReplyEmpty(connection, CancelRequests(header.DBHANDLE, client));
  return 1;
}

int32_t UnknownCommand(int32_t connection, int32_t command) {
  ShowActivity(CommandDisplayText(command));
  ReplyEmpty(connection, kStatusOk);
  return 1;
}

}  // namespace

std::string CommandDisplayText(int32_t command) {
  switch (command) {
    case kCmdFetch:
    case kCmdFinalize:
      return std::string();
    case kCmdEndSession:
      return "KELM_ENDSESSION";
    case kCmdUse:
      return "KELM_USE";
    case kCmdClose:
      return "KELM_CLOSE";
    case kCmdExec:
      return "KELM_EXEC";
    case kCmdSelect:
      return "KELM_SELECT";
    case kCmdValidateUser:
      return "KELM_VALIDATEUSER";
    case kCmdDisconnect:
      return "KELM_DISCONNECT";
    case kCmdExtensions:
      return "KELM_EXTENSIONS";
    case kCmdExecOne:
      return "KELM_EXEC";
    case kCmdQuery:
      return "KELM_QUERY";
    case kCmdCancel:
      return "KELM_CANCEL";
    case kCmdExecMany:
      return "KELM_EXECMANY";
    default:
      // One space before a code of 0 or more, the minus sign in its place otherwise.
      return std::string("**UNKNOWN COMMAND:") + (command >= 0 ? " " : "") + std::to_string(command);
  }
}

int32_t DispatchRequest(int32_t connection, const MessageHeader& header, std::string_view payload,
                        const ClientConnectionPtr& client) {
  switch (header.COMMAND) {
    case kCmdClose:
    case kCmdDisconnect:
    case kCmdEndSession:
      return CloseCommand(connection, header, client);
    case kCmdValidateUser:
      return ValidateUser(connection, payload, *client);
    case kCmdUse:
    case kCmdExec:
    case kCmdSelect:
      return Execute(connection, header, payload, client);
    case kCmdFetch:
      return Fetch(connection, header, client);
    case kCmdFinalize:
      return Finalize(connection, header, client);
    case kCmdExtensions:
      return Extensions(connection);
    case kCmdExecOne:
    case kCmdQuery:
    case kCmdExecMany:
      return ExecuteExtended(connection, header, payload, client);
    case kCmdCancel:
      return Cancel(connection, header, client);
    default:
      return UnknownCommand(connection, header.COMMAND);
  }
}

}  // namespace kelm::server
