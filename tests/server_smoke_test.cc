// The first end-to-end check: the real kelmserver starts from its own
// kelmserver.ini, answers over TCP through the client library, ends a session
// on DISCONNECT and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include "client/kelm_client.h"
#include "tests/server_fixture.h"

using namespace kelm;

namespace {

TEST(ServerSmoke, AnswersClosesAndStops) {
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=smoke.db", "SECURITY=alice|secret"})}))
      << server.error();
  ASSERT_NE(server.port(), 0);
  kelm::Client client = ConnectTo(server);
  ASSERT_TRUE(client.connected());

  // An unknown command is answered with success and nothing else, and the
  // session goes on.
  MessageHeader unknown;
  unknown.COMMAND = 99;
  kelm::Reply reply;
  ASSERT_TRUE(client.Call(unknown, "", &reply).ok());
  EXPECT_EQ(reply.header.COMMAND, 0);
  EXPECT_EQ(reply.header.STATUS, kStatusOk);
  EXPECT_EQ(reply.header.DBHANDLE, 0u);
  EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
  EXPECT_EQ(reply.header.COMPRESSED, 0);
  EXPECT_EQ(reply.header.PAYLOADLEN, 0);
  EXPECT_TRUE(reply.payload.empty());

  EXPECT_TRUE(client.ValidateUser("alice", "secret").ok());
  const kelm::Status wrong = client.ValidateUser("alice", "wrong");
  EXPECT_EQ(wrong.code, kStatusAccessDenied) << wrong.ToString();

  // DISCONNECT is answered, then the server closes the connection.
  MessageHeader disconnect;
  disconnect.COMMAND = kCmdDisconnect;
  ASSERT_TRUE(client.SendMessage(disconnect, "").ok());
  ASSERT_TRUE(client.ReadReply(&reply).ok());
  EXPECT_EQ(reply.header.STATUS, kStatusOk);
  const kelm::Status after = client.ReadReply(&reply);
  EXPECT_EQ(after.code, kelm::kErrorClosed) << after.ToString();

  // The same through the command, on a second connection.
  kelm::Client second = ConnectTo(server);
  EXPECT_TRUE(second.Disconnect().ok());
  EXPECT_FALSE(second.connected());

  EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Stderr();
}

}  // namespace
