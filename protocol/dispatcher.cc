#include "protocol/dispatcher.h"

#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "engine/executor.h"
#include "engine/extension.h"
#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/query_stream.h"
#include "engine/registry.h"
#include "platform/sockets.h"
#include "protocol/login_log.h"
#include "protocol/reply.h"
#include "services/text.h"

namespace kelm::server {

namespace {

// One request as a handler sees it.
struct Request {
  const SessionContext& context;
  int32_t connection;
  const MessageHeader& header;
  std::string_view payload;  // empty for a command that takes none (the session read past it)
  const ClientConnectionPtr& client;
  ReplyCompression* compression;  // the connection's, or null
};

int32_t ReplyEmpty(int32_t connection, int32_t status) {
  return SendResultToClient(connection, status, 0, 0, {});
}

// CLOSE, DISCONNECT and ENDSESSION: close the named database if it is open
// and the client is entitled to it; CLOSE goes on, the others end the session.
int32_t CloseCommand(const Request& request) {
  request.context.engine.registry().CloseFor(request.header.DBHANDLE, request.client);
  ReplyEmpty(request.connection, kStatusOk);
  return request.header.COMMAND == kCmdClose ? 1 : 0;
}

// A login from an address that failed many times waits its turn first, on
// this session's thread alone; its outcome counts for the next one.
class LoginTurn {
 public:
  explicit LoginTurn(const Request& request)
      : throttle_(request.context.loginThrottle), address_(PeerHost(request.connection)) {
    if (throttle_) std::this_thread::sleep_for(throttle_->DelayFor(address_, LoginThrottle::Clock::now()));
  }
  void Note(int32_t status) {
    if (!throttle_) return;
    if (status == kStatusOk) throttle_->Succeeded(address_);
    if (status == kStatusAccessDenied) throttle_->Failed(address_, LoginThrottle::Clock::now());
  }

 private:
  // The peer's address without its port: every connection from one host
  // counts together.
  static std::string PeerHost(int32_t connection) {
    std::string peer = SocketPeerText(connection);
    return peer.substr(0, peer.rfind(':'));
  }
  LoginThrottle* throttle_;
  std::string address_;
};

int32_t ValidateUser(const Request& request) {
  std::string_view user = text::Field(request.payload, 1, kFieldSeparator);
  std::string_view password = text::Field(request.payload, 2, kFieldSeparator);
  LoginTurn turn(request);
  int32_t status = kStatusAccessDenied;
  // The proof is of each grant the password opens, by the grant's own
  // credential (a verifier grant's is the verifier's text).
  for (const Grant* grant : request.context.engine.grants().Accepting(user, password)) {
    status = kStatusOk;
    request.client->AddProof(grant->userName, grant->password);
  }
  turn.Note(status);
  if (status != kStatusOk) LogRefusedLogin("VALIDATEUSER", request.connection, user);
  ReplyEmpty(request.connection, status);
  return 1;
}

// The open query `handle` when `client` is entitled to its database, after
// noting the use; null otherwise, as if it were not open.
std::shared_ptr<OpenQuery> EntitledQuery(Engine& engine, uint32_t handle, const ClientConnectionPtr& client) {
  std::shared_ptr<OpenQuery> query = engine.queries().Find(handle);
  return query && Registry::NoteUse(*query->owner, client) ? query : nullptr;
}

int32_t Fetch(const Request& request) {
  const MessageHeader& header = request.header;
  std::shared_ptr<OpenQuery> query =
      EntitledQuery(request.context.engine, header.QUERYHANDLE, request.client);
  if (query && query->stream) {
    // A streaming QUERY's rows are stepped now, under its file's turn.
    const Reply reply = FetchStream(*query->stream, header.ROWCOUNT, kMaxFetchReply, *request.client);
    SendResultToClient(request.connection, reply.status, 0, header.QUERYHANDLE, reply.payload,
                       reply.transactionState, request.compression);
    return 1;
  }
  // A query FINALIZE took while this FETCH waited for it answers as not open.
  if (!query) {
    SendResultToClient(request.connection, kStatusNoQuery, 0, header.QUERYHANDLE, {}, 0, request.compression);
    return 1;
  }
  // The next replies are made (and compressed) ahead while this one travels.
  ResultSet::FetchedRows fetched;
  const int32_t status = query->result->FetchAhead(header.ROWCOUNT, kMaxFetchReply, &fetched);
  const MadeGzip made{fetched.gzipped ? std::string_view(*fetched.gzipped) : std::string_view(),
                      fetched.gzipSeconds};
  const bool compressed = SendReplyMadeAhead(request.connection, status, header.QUERYHANDLE, fetched.rows,
                                             request.compression, fetched.gzipped ? &made : nullptr);
  if (!fetched.rows.empty()) query->result->NoteCompressed(compressed);
  return 1;
}

int32_t Finalize(const Request& request) {
  Engine& engine = request.context.engine;
  std::shared_ptr<OpenQuery> query;
  if (EntitledQuery(engine, request.header.QUERYHANDLE, request.client)) {
    query = engine.queries().Remove(request.header.QUERYHANDLE);
  }
  // Waits for a FETCH of this query that is still in progress; one that
  // comes after finds the rows gone.
  if (query) query->Release();
  ReplyEmpty(request.connection, kStatusOk);
  return 1;
}

// The reply of an original command, whose header carries no transaction
// state.
int32_t SendReply(const Request& request, const Reply& reply) {
  SendResultToClient(request.connection, reply.status, reply.database, reply.query, reply.payload, 0,
                     request.compression);
  return 1;
}

// USE, EXEC and SELECT: the engine runs the request on this thread and
// returns the reply, which goes out once the engine holds no lock.
int32_t Execute(const Request& request) {
  const MessageHeader& header = request.header;
  std::optional<LoginTurn> turn;
  if (header.COMMAND == kCmdUse) turn.emplace(request);
  const Reply reply = ExecuteRequest(request.context.engine, header.COMMAND, request.payload, header.OPENFLAG,
                                     header.DBHANDLE, request.client,
                                     header.COMMAND == kCmdUse && header.RESERVED2 == kUseProved);
  if (turn) turn->Note(reply.status);
  if (header.COMMAND == kCmdUse && (reply.status == kStatusAccessDenied || !reply.refusal.empty())) {
    LogRefusedLogin("USE", request.connection, text::Field(request.payload, 1, kFieldSeparator),
                    text::Field(request.payload, 3, kFieldSeparator), reply.refusal);
  }
  return SendReply(request, reply);
}

// The extension's EXEC, QUERY and bulk EXEC, run like USE, EXEC and SELECT.
int32_t ExecuteExtended(const Request& request) {
  const MessageHeader& header = request.header;
  const Reply reply = ExecuteExtension(request.context.engine, header.COMMAND, request.payload,
                                       header.ROWCOUNT, header.DBHANDLE, request.client);
  SendResultToClient(request.connection, reply.status, reply.database, reply.query, reply.payload,
                     reply.transactionState, request.compression);
  return 1;
}

// SCRAM-SHA-256 (250). ROWCOUNT 1: the payload is the database's name and
// the client's first message, each as length and bytes; the reply holds the
// server's first message. ROWCOUNT 2: the payload is the client's final
// message; the reply holds the server's final one, and the connection has
// proved the grant of that user and database (a USE by proof then opens it).
// A failed proof, a malformed message or a step out of order answers 1020
// with no payload and ends the exchange.
int32_t Scram(const Request& request) {
  ClientConnection& client = *request.client;
  wire::Reader reader(request.payload);
  std::string_view database, message;
  std::string reply;
  const bool start = request.header.ROWCOUNT == 1;
  const bool ok =
      start ? reader.Bytes(&database) && reader.Bytes(&message) && reader.AtEnd()
            : request.header.ROWCOUNT == 2 && client.scram && reader.Bytes(&message) && reader.AtEnd();
  if (ok && start) {
    const Grants& grants = request.context.engine.grants();
    client.scramDatabase = std::string(database);
    client.scram = std::make_unique<scram::ServerExchange>(grants.scramSecret());
    if (client.scram->Start(
            message,
            [&](std::string_view user) -> std::optional<scram::Verifier> {
              const Grant* grant = grants.FindForScram(user, database);
              if (!grant) return std::nullopt;
              return grant->scramKeys;
            },
            &reply)) {
      std::string payload;
      wire::AppendBytes(&payload, reply);
      SendResultToClient(request.connection, kStatusOk, 0, 0, payload);
      return 1;
    }
  } else if (ok) {
    LoginTurn turn(request);
    const std::string user = client.scram->user();
    const Grant* grant = request.context.engine.grants().FindForScram(user, client.scramDatabase);
    std::string serverFinal;
    const bool proved = grant && client.scram->Finish(message, &serverFinal);
    turn.Note(proved ? kStatusOk : kStatusAccessDenied);
    if (proved) {
      client.AddProof(grant->userName, grant->password);
      client.scram.reset();
      std::string payload;
      wire::AppendBytes(&payload, serverFinal);
      SendResultToClient(request.connection, kStatusOk, 0, 0, payload);
      return 1;
    }
    LogRefusedLogin("SCRAM", request.connection, user, client.scramDatabase, "wrong password");
  }
  client.scram.reset();
  ReplyEmpty(request.connection, kStatusAccessDenied);
  return 1;
}

int32_t Extensions(const Request& request) {
  SendResultToClient(request.connection, kStatusOk, 0, 0, ExtensionsPayload());
  return 1;
}

int32_t Cancel(const Request& request) {
  ReplyEmpty(request.connection,
             CancelRequests(request.context.engine, request.header.DBHANDLE, request.client));
  return 1;
}

int32_t Unknown(const Request& request) {
  ReplyEmpty(request.connection, kStatusOk);
  return 1;
}

// One command: its code, the text the status panel shows for it (none for
// the empty text), whether its payload means something, whether its every
// failed reply (but kStatusNoDatabase's) carries the failure payload of
// wire/values.h, and its handler, which sends the one reply and returns 1
// when the session goes on.
struct Command {
  int32_t code;
  std::string_view panelName;
  bool takesPayload;
  bool failuresCarryText;
  int32_t (*handler)(const Request& request);
};

constexpr Command kCommands[] = {
    {kCmdFetch, "", false, false, Fetch},
    {kCmdFinalize, "", false, false, Finalize},
    {kCmdEndSession, "KELM_ENDSESSION", false, false, CloseCommand},
    {kCmdUse, "KELM_USE", true, false, Execute},
    {kCmdClose, "KELM_CLOSE", false, false, CloseCommand},
    {kCmdExec, "KELM_EXEC", true, false, Execute},
    {kCmdSelect, "KELM_SELECT", true, false, Execute},
    {kCmdValidateUser, "KELM_VALIDATEUSER", true, false, ValidateUser},
    {kCmdDisconnect, "KELM_DISCONNECT", false, false, CloseCommand},
    {kCmdExtensions, "KELM_EXTENSIONS", false, false, Extensions},
    {kCmdExecOne, "KELM_EXEC", true, true, ExecuteExtended},
    {kCmdQuery, "KELM_QUERY", true, true, ExecuteExtended},
    {kCmdExecMany, "KELM_EXECMANY", true, false, ExecuteExtended},
    {kCmdCancel, "KELM_CANCEL", false, false, Cancel},
    {kCmdScram, "KELM_SCRAM", true, false, Scram},
};

// The row of `code`; null for a code no command has.
const Command* FindCommand(int32_t code) {
  for (const Command& command : kCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

}  // namespace

std::string CommandDisplayText(int32_t command) {
  if (const Command* known = FindCommand(command)) return std::string(known->panelName);
  // One space before a code of 0 or more, the minus sign in its place otherwise.
  return std::string("**UNKNOWN COMMAND:") + (command >= 0 ? " " : "") + std::to_string(command);
}

bool CommandTakesPayload(int32_t command) {
  const Command* known = FindCommand(command);
  return known && known->takesPayload;
}

bool CommandFailuresCarryText(int32_t command) {
  const Command* known = FindCommand(command);
  return known && known->failuresCarryText;
}

int32_t DispatchRequest(const SessionContext& context, int32_t connection, const MessageHeader& header,
                        std::string_view payload, const ClientConnectionPtr& client,
                        ReplyCompression* compression) {
  const Command* command = FindCommand(header.COMMAND);
  const std::string shown = CommandDisplayText(header.COMMAND);
  if (!shown.empty()) context.ShowActivity(shown);
  const Request request{context, connection, header, payload, client, compression};
  return command ? command->handler(request) : Unknown(request);
}

}  // namespace kelm::server
