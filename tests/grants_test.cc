// Grants whose password is stored as a SCRAM-SHA-256 verifier: the clear
// login still opens them, the verifier's own text never does, and a
// connection that proved such a grant is entitled to its handles.
#include "engine/grants.h"

#include <gtest/gtest.h>

#include <string>

#include "services/scram.h"
#include "tests/server_fixture.h"

namespace kelm::server {
namespace {

Grant VerifierGrant(std::string database, std::string user, std::string_view password) {
  scram::Verifier verifier = scram::MakeVerifier(password);
  return Grant{std::move(database), std::move(user), scram::FormatVerifier(verifier), verifier};
}

TEST(Grants, AVerifierAcceptsItsPasswordAndNothingElse) {
  const Grant grant = VerifierGrant("a.db", "alice", "correct horse");
  EXPECT_TRUE(grant.Accepts("correct horse"));
  for (std::string_view wrong : {std::string_view("correct horse "), std::string_view("Correct horse"),
                                 std::string_view(), std::string_view(grant.password)}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(grant.Accepts(wrong));
  }
  const Grant clear{"a.db", "alice", "pw"};
  EXPECT_TRUE(clear.Accepts("pw"));
  EXPECT_FALSE(clear.Accepts("pw2"));
}

TEST(Grants, OneUserMayHaveAnotherPasswordForEachFile) {
  const Grants grants({VerifierGrant("one.db", "alice", "first"), Grant{"two.db", "alice", "second"},
                       VerifierGrant("three.db", "alice", "first")});
  EXPECT_EQ(grants.Find("alice", "first", "ONE.db"), &grants.all()[0]);
  EXPECT_EQ(grants.Find("alice", "first", "two.db"), nullptr);
  EXPECT_EQ(grants.Find("alice", "second", "two.db"), &grants.all()[1]);
  EXPECT_EQ(grants.Accepting("alice", "first"),
            (std::vector<const Grant*>{&grants.all()[0], &grants.all()[2]}));
  EXPECT_TRUE(grants.Accepting("bob", "first").empty());
}

TEST(VerifierGrants, ServeTheClearLoginAndEntitleTheConnectionsThatProvedThem) {
  const std::string verifier = scram::FormatVerifier(scram::MakeVerifier("s3cret"));
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=v.db", "SECURITY=alice|" + verifier})}))
      << server.error();
  kelm::Client owner = ConnectTo(server);
  uint32_t db = 0;
  EXPECT_FALSE(owner.Use("alice", "wrong", "v.db", &db).ok());
  EXPECT_FALSE(owner.Use("alice", verifier, "v.db", &db).ok());
  ASSERT_TRUE(owner.Use("alice", "s3cret", "v.db", &db).ok());
  kelm::Query query;
  ASSERT_TRUE(owner.Select(db, "SELECT 1 UNION ALL SELECT 2", &query).ok());

  // Another connection that proved the grant by VALIDATEUSER may fetch from
  // the handle; one that did not is answered as if it were not open.
  kelm::Client stranger = ConnectTo(server);
  kelm::RowBatch batch;
  EXPECT_EQ(stranger.Fetch(query, 1, &batch).code, kelm::kStatusNoDatabase);
  kelm::Client helper = ConnectTo(server);
  EXPECT_FALSE(helper.ValidateUser("alice", verifier).ok());
  ASSERT_TRUE(helper.ValidateUser("alice", "s3cret").ok());
  EXPECT_TRUE(helper.Fetch(query, 1, &batch).ok());
}

}  // namespace
}  // namespace kelm::server
