// The dispatcher: the display text of every command, and the reply, the
// display and the session's fate for the commands it answers itself.
#include "protocol/dispatcher.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "platform/sockets.h"
#include "services/sql.h"
#include "tests/socket_pair.h"
#include "wire/wire.h"

using namespace kelm;
using namespace kelm::server;

namespace {

TEST(CommandDisplayText, EveryCode) {
  struct Case {
    int32_t command;
    const char* text;
  };
  const Case cases[] = {
      {kCmdFetch, ""},
      {kCmdFinalize, ""},
      {kCmdEndSession, "KELM_ENDSESSION"},
      {kCmdUse, "KELM_USE"},
      {kCmdClose, "KELM_CLOSE"},
      {kCmdExec, "KELM_EXEC"},
      {kCmdSelect, "KELM_SELECT"},
      {kCmdValidateUser, "KELM_VALIDATEUSER"},
      {kCmdDisconnect, "KELM_DISCONNECT"},
      {kCmdExtensions, "KELM_EXTENSIONS"},
      {kCmdExecOne, "KELM_EXEC"},
      {kCmdQuery, "KELM_QUERY"},
      {kCmdCancel, "KELM_CANCEL"},
      {kCmdExecMany, "KELM_EXECMANY"},
      // A code of 0 or more follows one space; a negative one's minus sign
      // stands in that place.
      {99, "**UNKNOWN COMMAND: 99"},
      {0, "**UNKNOWN COMMAND: 0"},
      {3, "**UNKNOWN COMMAND: 3"},
      {-5, "**UNKNOWN COMMAND:-5"},
      {INT32_MAX, "**UNKNOWN COMMAND: 2147483647"},
      {INT32_MIN, "**UNKNOWN COMMAND:-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CommandDisplayText(c.command), c.text);
  }
}

TEST(CommandTakesPayload, OnlyTheCommandsWhosePayloadMeansSomething) {
  struct Case {
    int32_t command;
    bool takesPayload;
  };
  const Case cases[] = {
      {kCmdUse, true},
      {kCmdExec, true},
      {kCmdSelect, true},
      {kCmdValidateUser, true},
      {kCmdExecOne, true},
      {kCmdQuery, true},
      {kCmdExecMany, true},
      {kCmdFetch, false},
      {kCmdFinalize, false},
      {kCmdClose, false},
      {kCmdEndSession, false},
      {kCmdDisconnect, false},
      {kCmdExtensions, false},
      {kCmdCancel, false},
      {0, false},
      {99, false},
      {-150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CommandTakesPayload(c.command), c.takesPayload);
  }
}

// One connection's server end on a socket pair, with an activity display that
// notes what it is shown, and an engine of the grants a case gives.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair_.Open()); }

  // Grants `user` with `password` in the engine that the first request builds.
  Grant AddGrant(const char* user, const char* password) {
    EXPECT_FALSE(engine_) << "grants are given before the engine is built";
    grants_.push_back(Grant{"", user, password});
    return grants_.back();
  }

  Engine& engine() {
    if (!engine_) engine_ = std::make_unique<Engine>(EngineSettings{}, Grants(grants_));
    return *engine_;
  }

  // Dispatches one request and reads its one reply (payloads of these
  // replies are small enough to stay plain unless they compress).
  int32_t Dispatch(const MessageHeader& request, std::string_view payload, MessageHeader* reply,
                   std::string* replyPayload, const ClientConnectionPtr& from = nullptr) {
    const SessionContext context{engine(),
                                 [this](std::string_view text) {
                                   ++hits_;
                                   shown_ = text;
                                 },
                                 0,
                                 10000,
                                 nullptr,
                                 false,
                                 nullptr,
                                 {}};
    int32_t result = DispatchRequest(context, pair_.number, request, payload, from ? from : client_);
    EXPECT_TRUE(pair_.ReadReply(reply, replyPayload));
    EXPECT_NE(reply->COMPRESSED, 1) << "these tests read plain payloads only";
    EXPECT_TRUE(pair_.PeerDrained()) << "a second reply";
    return result;
  }

  std::vector<Grant> grants_;
  std::unique_ptr<Engine> engine_;
  int32_t hits_ = 0;
  std::string shown_;
  SocketPair pair_;
  ClientConnectionPtr client_ = std::make_shared<ClientConnection>();
};

TEST_F(Dispatcher, CommandsAnsweredHereReplyShowAndSayWhetherTheSessionGoesOn) {
  AddGrant("u", "p");
  struct Case {
    int32_t command;
    std::string payload;
    int32_t status;
    int32_t result;
    const char* shown;  // null: nothing shown and no hit counted
  };
  const Case cases[] = {
      {kCmdClose, "", 0, 1, "KELM_CLOSE"},
      {kCmdDisconnect, "", 0, 0, "KELM_DISCONNECT"},
      {kCmdEndSession, "", 0, 0, "KELM_ENDSESSION"},
      {kCmdValidateUser, "u|p", 0, 1, "KELM_VALIDATEUSER"},
      {kCmdValidateUser, "u|x", kStatusAccessDenied, 1, "KELM_VALIDATEUSER"},
      {99, "ignored", 0, 1, "**UNKNOWN COMMAND: 99"},
      {-5, "", 0, 1, "**UNKNOWN COMMAND:-5"},
      {kCmdFetch, "", kStatusNoQuery, 1, nullptr},
      {kCmdFinalize, "", 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << " payload " << c.payload);
    MessageHeader request;
    request.COMMAND = c.command;
    // Handles that name nothing open: closed or fetched, they touch nothing.
    request.DBHANDLE = 0x12345;
    request.QUERYHANDLE = 0x54321;
    shown_ = "before";
    const int32_t hits = hits_;

    MessageHeader reply;
    std::string payload;
    EXPECT_EQ(Dispatch(request, c.payload, &reply, &payload), c.result);
    EXPECT_EQ(reply.COMMAND, 0);
    EXPECT_EQ(reply.STATUS, c.status);
    EXPECT_EQ(reply.DBHANDLE, 0u);
    EXPECT_EQ(reply.QUERYHANDLE, c.command == kCmdFetch ? request.QUERYHANDLE : 0u);
    EXPECT_EQ(reply.PAYLOADLEN, 0);
    EXPECT_TRUE(payload.empty());
    if (c.shown) {
      EXPECT_EQ(hits_, hits + 1);
      EXPECT_EQ(shown_, c.shown);
    } else {
      EXPECT_EQ(hits_, hits);
      EXPECT_EQ(shown_, "before");
    }
  }
}

TEST_F(Dispatcher, ValidateUserComparesWholeTextsExactly) {
  AddGrant("Alice", "Secret");
  AddGrant("bob", "");
  struct Case {
    std::string payload;
    int32_t status;
  };
  const Case cases[] = {
      {"Alice|Secret", 0},
      {"alice|Secret", kStatusAccessDenied},
      {"Alice|secret", kStatusAccessDenied},
      {"Alice|Secret|more", 0},
      {"Alice|Secret ", kStatusAccessDenied},
      {"Alic|Secret", kStatusAccessDenied},
      {"Alice", kStatusAccessDenied},
      {"bob", 0},
      {"bob|", 0},
      {"", kStatusAccessDenied},
      {std::string("Alice\0|Secret", 13), kStatusAccessDenied},
      {std::string("Alice|Secret\0", 13), kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.payload << '"');
    MessageHeader request;
    request.COMMAND = kCmdValidateUser;
    MessageHeader reply;
    std::string payload;
    EXPECT_EQ(Dispatch(request, c.payload, &reply, &payload), 1);
    EXPECT_EQ(reply.STATUS, c.status);
  }
}

TEST_F(Dispatcher, ValidateUserAddsAProofAndAFailureRevokesNone) {
  const Grant grant = AddGrant("u", "p");
  MessageHeader request;
  request.COMMAND = kCmdValidateUser;
  MessageHeader reply;
  std::string payload;
  Dispatch(request, "u|wrong", &reply, &payload);
  EXPECT_FALSE(client_->Proves(grant));
  Dispatch(request, "u|p", &reply, &payload);
  EXPECT_TRUE(client_->Proves(grant));
  Dispatch(request, "u|wrong", &reply, &payload);
  EXPECT_TRUE(client_->Proves(grant));
}

// A query holding the rows of a statement of the test's own, listed as
// SELECT lists one, on a database registered for the fixture's client.
class DispatchFetch : public Dispatcher {
 protected:
  void SetUp() override {
    Dispatcher::SetUp();
    uint32_t connection = 0;
    ASSERT_EQ(sql::OpenWithSettings(":memory:", &connection, 0), 0);
    AddGrant("u", "p");
    client_->AddProof("u", "p");
    const Grant* grant = &engine().grants().all().front();
    database_ =
        engine().registry().Register({connection, engine().files().Of(sql::DatabaseOf(connection)),
                                      std::make_unique<ConnectionHistory>(engine().grants(), grant), nullptr},
                                     client_);
  }
  void TearDown() override {
    if (query_ != 0) Finalize();
    engine().registry().CloseFor(database_->handle, client_);
    Dispatcher::TearDown();
  }

  // Holds the rows of `sql` as SELECT does, and lists them as a query.
  void Open(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(sql::DatabaseOf(database_->connection), sql.c_str(), -1, &statement, nullptr),
        SQLITE_OK);
    auto result = std::make_unique<ResultSet>(client_->memory);
    EXPECT_EQ(result->AppendRows(statement), SQLITE_OK);
    sqlite3_finalize(statement);
    query_ = engine().queries().Add(std::move(result), database_);
    ASSERT_NE(query_, 0u);
  }

  int32_t Fetch(int32_t rows, std::string* payload, const ClientConnectionPtr& from = nullptr) {
    MessageHeader request;
    request.COMMAND = kCmdFetch;
    request.QUERYHANDLE = query_;
    request.ROWCOUNT = rows;
    MessageHeader reply;
    EXPECT_EQ(Dispatch(request, "", &reply, payload, from), 1);
    EXPECT_EQ(reply.QUERYHANDLE, query_);
    EXPECT_EQ(reply.DBHANDLE, 0u);
    return reply.STATUS;
  }

  void Finalize(const ClientConnectionPtr& from = nullptr) {
    MessageHeader request;
    request.COMMAND = kCmdFinalize;
    request.QUERYHANDLE = query_;
    MessageHeader reply;
    std::string payload;
    EXPECT_EQ(Dispatch(request, "", &reply, &payload, from), 1);
    EXPECT_EQ(reply.STATUS, 0);
    if (!from) query_ = 0;
  }

  OpenDatabasePtr database_;
  uint32_t query_ = 0;
};

constexpr char kThreeRows[] = "SELECT 1, NULL UNION ALL SELECT 'x', '' UNION ALL SELECT 3, 4";

TEST_F(DispatchFetch, RowsInBatchesThenTheEndOnce) {
  Open(kThreeRows);
  std::string rows;
  EXPECT_EQ(Fetch(0, &rows), 0);
  EXPECT_EQ(rows, "");
  EXPECT_EQ(Fetch(-3, &rows), 0);
  EXPECT_EQ(rows, "");
  EXPECT_EQ(Fetch(2, &rows), 0);
  EXPECT_EQ(rows, "1\xFF\xFFx\xFF\xFF");
  EXPECT_EQ(Fetch(2, &rows), kStatusEndOfRows);
  EXPECT_EQ(rows,
            "3\xFF"
            "4\xFF");
  // The end is remembered: the rows are not sent a second time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Fetch(5, &rows), kStatusEndOfRows);
    EXPECT_EQ(rows, "");
  }
}

TEST_F(DispatchFetch, OnlyAConnectionThatProvedTheGrantReachesTheQuery) {
  Open(kThreeRows);
  auto stranger = std::make_shared<ClientConnection>();
  stranger->AddProof("other", "p");
  std::string rows;
  EXPECT_EQ(Fetch(1, &rows, stranger), kStatusNoQuery);
  EXPECT_EQ(rows, "");
  Finalize(stranger);  // answered 0, and nothing is finalised

  auto sameUser = std::make_shared<ClientConnection>();
  sameUser->AddProof("u", "p");
  EXPECT_EQ(Fetch(1, &rows, sameUser), 0);
  EXPECT_EQ(rows, "1\xFF\xFF");
  EXPECT_EQ(Fetch(1, &rows), 0);
  EXPECT_EQ(rows, "x\xFF\xFF");
}

TEST_F(DispatchFetch, FinalizedQueryIsNoLongerKnown) {
  Open(kThreeRows);
  const uint32_t handle = query_;
  Finalize();
  query_ = handle;
  std::string rows;
  EXPECT_EQ(Fetch(1, &rows), kStatusNoQuery);
  EXPECT_EQ(rows, "");
  // Finalizing it again releases nothing and still answers 0.
  Finalize();
}

}  // namespace
