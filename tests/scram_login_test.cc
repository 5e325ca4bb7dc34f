// Logins of the C++ client by SCRAM-SHA-256 through the real server: grants
// in the clear and as verifiers prove themselves without the password
// crossing the network and a wrong one is refused; a proof opens only the
// grant it proved; the Canceller's connection proves its grant the same way;
// and a client told to keep its password refuses a clear login where SCRAM
// is not offered: with the extension off, or behind a peer on the path that
// hides it.
#include <gtest/gtest.h>

#include <string>

#include "client/kelm_database.h"
#include "services/gzip.h"
#include "services/scram.h"
#include "tests/recording_relay.h"
#include "tests/server_fixture.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace {

constexpr char kAlicePassword[] = "alice-s3cret";      // alice's grant of t.db, in the clear
constexpr char kAliceOtherPassword[] = "alice-0ther";  // alice's grant of u.db, in the clear
constexpr char kBobPassword[] = "bob-verified-pw";     // bob's grant of t.db, stored as a verifier

// The payload of a server's message, inflated when it came compressed; the
// message is made plain, so that a change of the payload goes as it is.
std::string* PlainPayload(const std::string* message, std::string* payload) {
  kelm::MessageHeader header = kelm::DecodeHeader(reinterpret_cast<const unsigned char*>(message->data()));
  payload->assign(*message, kelm::kHeaderSize);
  std::string plain;
  if (header.COMPRESSED == 1 && kelm::gzip::Decompress(*payload, plain) == 1) payload->swap(plain);
  return payload;
}

// Puts `payload` back into `message` as its plain payload.
void SetPayload(std::string* message, const std::string& payload) {
  kelm::MessageHeader header = kelm::DecodeHeader(reinterpret_cast<const unsigned char*>(message->data()));
  header.COMPRESSED = 0;
  header.PAYLOADLEN = static_cast<int32_t>(payload.size());
  const kelm::HeaderBytes bytes = kelm::EncodeHeader(header);
  message->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  *message += payload;
}

class ScramLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bobVerifier_ = kelm::scram::FormatVerifier(kelm::scram::MakeVerifier(kBobPassword));
    ASSERT_TRUE(
        server_.Start({.ini = IniText({"DATABASENAME=t.db", std::string("SECURITY=alice|") + kAlicePassword,
                                       "SECURITY=bob|" + bobVerifier_, "DATABASENAME=u.db",
                                       std::string("SECURITY=alice|") + kAliceOtherPassword})}))
        << server_.error();
  }

  kelm::DatabaseOptions Options(uint16_t port, std::string user, std::string password,
                                std::string database = "t.db") const {
    return {.port = port,
            .user = std::move(user),
            .password = std::move(password),
            .database = std::move(database)};
  }

  TestServer server_;
  std::string bobVerifier_;
};

TEST_F(ScramLoginTest, EveryGrantProvesItselfAndOnlyByItsOwnPassword) {
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    std::string database;
    int32_t code;
  };
  const Case cases[] = {
      {"a grant in the clear", "alice", kAlicePassword, "t.db", 0},
      {"a grant stored as a verifier", "bob", kBobPassword, "t.db", 0},
      {"the same user's grant of another file", "alice", kAliceOtherPassword, "u.db", 0},
      {"the password of the user's other grant", "alice", kAliceOtherPassword, "t.db",
       kelm::kStatusAccessDenied},
      {"a wrong password", "bob", "bob-verified-pW", "t.db", kelm::kStatusAccessDenied},
      {"the stored verifier as the password", "bob", bobVerifier_, "t.db", kelm::kStatusAccessDenied},
      {"an unknown user", "nobody", kAlicePassword, "t.db", kelm::kStatusAccessDenied},
      {"a file the user has no grant of", "bob", kBobPassword, "u.db", kelm::kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // By SCRAM, with the clear login forbidden; and by the original USE,
    // which the same grants accept.
    for (const bool scram : {true, false}) {
      SCOPED_TRACE(scram ? "SCRAM" : "clear USE");
      kelm::DatabaseOptions options = Options(server_.port(), c.user, c.password, c.database);
      options.useExtensions = scram;
      options.allowClearPassword = !scram;
      kelm::Database db;
      const kelm::Status s = kelm::Database::Open(options, &db);
      EXPECT_EQ(s.code, c.code) << s.ToString();
      if (!s.ok()) continue;
      EXPECT_EQ(db.loginMethod(), scram ? kelm::LoginMethod::kScram : kelm::LoginMethod::kClearPassword);
      EXPECT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS t (x)").ok());
    }
  }
}

TEST_F(ScramLoginTest, AProofOpensOnlyTheGrantItProved) {
  kelm::Client client = ConnectTo(server_);
  uint32_t db = 0;
  EXPECT_EQ(client.UseProved("alice", "t.db", &db).code, kelm::kStatusAccessDenied) << "nothing proved yet";
  ASSERT_TRUE(client.ProveByScram("alice", kAlicePassword, "t.db").ok());
  EXPECT_EQ(client.UseProved("alice", "u.db", &db).code, kelm::kStatusAccessDenied);
  EXPECT_EQ(client.UseProved("bob", "t.db", &db).code, kelm::kStatusAccessDenied);
  ASSERT_TRUE(client.UseProved("alice", "t.db", &db).ok());
  EXPECT_NE(db, 0u);
  EXPECT_TRUE(client.Exec(db, "CREATE TABLE IF NOT EXISTS t (x)").ok());
  // A refused proof leaves the connection working, and proves nothing.
  EXPECT_EQ(client.ProveByScram("alice", "wrong", "u.db").code, kelm::kStatusAccessDenied);
  EXPECT_EQ(client.UseProved("alice", "u.db", &db).code, kelm::kStatusAccessDenied);
}

// Through a relay that keeps every byte, without TLS: the database's
// connection and its Canceller's prove the grant, a statement runs, and the
// password never shows.
TEST_F(ScramLoginTest, NoPasswordCrossesTheWireWithoutTls) {
  RecordingRelay relay(server_.port());
  ASSERT_NE(relay.port(), 0);
  for (const auto& [user, password] : {std::pair{"alice", kAlicePassword}, std::pair{"bob", kBobPassword}}) {
    SCOPED_TRACE(user);
    kelm::DatabaseOptions options = Options(relay.port(), user, password);
    options.allowClearPassword = false;
    kelm::Database db;
    const kelm::Status s = kelm::Database::Open(options, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS t (x)").ok());
    kelm::Canceller canceller;
    ASSERT_TRUE(db.MakeCanceller(&canceller).ok());
    // Answered 0, not 1060: the canceller's connection proved the grant.
    EXPECT_TRUE(canceller.Cancel().ok());
    EXPECT_TRUE(db.Close().ok());
  }
  const std::string recorded = relay.Recorded();
  EXPECT_NE(recorded.find("n,,n=alice,r="), std::string::npos) << "no SCRAM exchange went through";
  EXPECT_NE(recorded.find("n,,n=bob,r="), std::string::npos) << "no SCRAM exchange went through";
  EXPECT_NE(recorded.find("CREATE TABLE"), std::string::npos);
  for (const char* password : {kAlicePassword, kBobPassword}) {
    EXPECT_EQ(recorded.find(password), std::string::npos) << password;
  }
}

// A peer on the path that hides SCRAM from the server's list would receive
// the clear login; a client that keeps its password refuses before sending
// any of it, as it does with the extension off.
TEST_F(ScramLoginTest, AClientThatKeepsItsPasswordRefusesAClearLogin) {
  RecordingRelay hiding(server_.port(), [](std::string* message) {
    std::string payload;
    const size_t at = PlainPayload(message, &payload)->find("scram-sha-256");
    if (at == std::string::npos) return;
    payload[at] = 'x';
    SetPayload(message, payload);
  });
  ASSERT_NE(hiding.port(), 0);
  struct Case {
    const char* what;
    uint16_t port;
    bool useExtensions;
  };
  const Case cases[] = {
      {"SCRAM hidden by a peer on the path", hiding.port(), true},
      {"the extension off", server_.port(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelm::DatabaseOptions options = Options(c.port, "alice", kAlicePassword);
    options.useExtensions = c.useExtensions;
    options.allowClearPassword = false;
    kelm::Database db;
    const kelm::Status refused = kelm::Database::Open(options, &db);
    EXPECT_EQ(refused.code, kelm::kErrorNotSupported) << refused.ToString();
    EXPECT_FALSE(db.open());
    // Allowed, the clear login goes, and works.
    options.allowClearPassword = true;
    const kelm::Status s = kelm::Database::Open(options, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(db.loginMethod(), kelm::LoginMethod::kClearPassword);
  }
  // What the peer saw: the refused attempt carried none of the password
  // (it came first), the allowed one all of it.
  const std::string recorded = hiding.Recorded();
  const size_t use = recorded.find(std::string("alice|") + kAlicePassword + "|t.db");
  ASSERT_NE(use, std::string::npos) << "the allowed clear login did not go through the relay";
  EXPECT_EQ(recorded.find("alice"), use) << "the refused attempt sent the user's login";

  // The Client's own calls that would send the password refuse too.
  kelm::Client client = ConnectTo(server_, {.allowClearPassword = false});
  uint32_t db = 0;
  EXPECT_EQ(client.Use("alice", kAlicePassword, "t.db", &db).code, kelm::kErrorNotSupported);
  EXPECT_EQ(client.ValidateUser("alice", kAlicePassword).code, kelm::kErrorNotSupported);
  EXPECT_TRUE(client.ProveByScram("alice", kAlicePassword, "t.db").ok());
}

// One step of the exchange on a raw connection: the reply's status, and its
// one message in *message.
int32_t ScramStep(kelm::Client& client, int32_t step, const std::string& payload, std::string* message) {
  kelm::MessageHeader request;
  request.COMMAND = kelm::kCmdScram;
  request.ROWCOUNT = step;
  kelm::Reply reply;
  const kelm::Status s = client.Call(request, payload, &reply);
  EXPECT_TRUE(s.ok()) << s.ToString();
  kelm::wire::Reader reader(reply.payload);
  std::string_view text;
  message->clear();
  if (reader.Bytes(&text)) message->assign(text);
  return reply.header.STATUS;
}

// A final message recorded from one exchange proves nothing in another,
// even one begun with the same first message: the server's nonce differs.
TEST_F(ScramLoginTest, AReplayedProofIsRefused) {
  std::string first;
  kelm::wire::AppendBytes(&first, "t.db");
  kelm::scram::ClientExchange exchange("the-same-client-nonce");
  kelm::wire::AppendBytes(&first, exchange.Start("alice"));
  std::string serverFirst, clientFinal, serverFinal;

  kelm::Client honest = ConnectTo(server_);
  ASSERT_EQ(ScramStep(honest, 1, first, &serverFirst), kelm::kStatusOk);
  ASSERT_TRUE(exchange.Continue(serverFirst, kAlicePassword, &clientFinal));
  std::string recordedFinal;
  kelm::wire::AppendBytes(&recordedFinal, clientFinal);
  ASSERT_EQ(ScramStep(honest, 2, recordedFinal, &serverFinal), kelm::kStatusOk);
  EXPECT_TRUE(exchange.Verify(serverFinal));

  kelm::Client replaying = ConnectTo(server_);
  std::string otherFirst;
  ASSERT_EQ(ScramStep(replaying, 1, first, &otherFirst), kelm::kStatusOk);
  EXPECT_NE(otherFirst, serverFirst);
  EXPECT_EQ(ScramStep(replaying, 2, recordedFinal, &serverFinal), kelm::kStatusAccessDenied);
  EXPECT_TRUE(serverFinal.empty());
  uint32_t db = 0;
  EXPECT_EQ(replaying.UseProved("alice", "t.db", &db).code, kelm::kStatusAccessDenied);
  // And the proof, once used, does not prove a second time on its own connection.
  EXPECT_EQ(ScramStep(honest, 2, recordedFinal, &serverFinal), kelm::kStatusAccessDenied);
}

// A server that does not prove it holds the grant's verifier is not
// trusted, even when it accepts the proof: the connection is closed.
TEST_F(ScramLoginTest, AServerThatCannotProveTheVerifierIsRefused) {
  RecordingRelay tampering(server_.port(), [](std::string* message) {
    // Only the server's final message begins with its signature.
    std::string payload;
    PlainPayload(message, &payload);
    if (payload.size() < 7 || payload.compare(4, 2, "v=") != 0) return;
    payload[6] = payload[6] == 'A' ? 'B' : 'A';
    SetPayload(message, payload);
  });
  ASSERT_NE(tampering.port(), 0);
  kelm::Database db;
  const kelm::Status s = kelm::Database::Open(Options(tampering.port(), "alice", kAlicePassword), &db);
  EXPECT_EQ(s.code, kelm::kErrorProtocol) << s.ToString();
  EXPECT_FALSE(db.open());
  EXPECT_EQ(tampering.Recorded().find("alice|"), std::string::npos) << "no USE may follow";
}

}  // namespace
