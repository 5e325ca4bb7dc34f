// SCRAM-SHA-256: the exchange of RFC 7677's example, byte for byte, both
// sides against each other, and what either side must refuse.
#include "services/scram.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::scram {
namespace {

// RFC 7677, section 3: user "user", password "pencil".
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// Only the server's own part. The nonce in kServerFirst and kClientFinal is kClientNonce followed
// by this, and both the proof and the server's signature cover it, so changing either part means
// replacing the p= and v= values too.
constexpr std::string_view kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr std::string_view kClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The salt is given as raw bytes, while kServerFirst carries it in base64. None of its 16 bytes is
// zero; a zero byte would end the literal early when it becomes a std::string.
Verifier PencilVerifier() {
  const std::string salt = "\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81";
  return MakeVerifier("pencil", salt, 4096);
}

// The lambda holds its own copy of the verifier, so a temporary can be passed in. Every name but
// "user" gets nullopt, which stands for an unknown user.
ServerExchange::Lookup Grants(const Verifier& verifier) {
  return [verifier](std::string_view user) -> std::optional<Verifier> {
    if (user == "user") return verifier;
    return std::nullopt;
  };
}

TEST(Scram, RfcExampleByteForByte) {
  ClientExchange client{std::string(kClientNonce)};
  EXPECT_EQ(client.Start("user"), kClientFirst);
  std::string clientFinal;
  ASSERT_TRUE(client.Continue(kServerFirst, "pencil", &clientFinal));
  EXPECT_EQ(clientFinal, kClientFinal);
  EXPECT_TRUE(client.Verify(kServerFinal));

  // Passing the nonce in makes the server's reply repeatable, so it can be compared with fixed
  // text.
  ServerExchange server("secret", std::string(kServerNonce));
  std::string serverFirst, serverFinal;
  ASSERT_TRUE(server.Start(kClientFirst, Grants(PencilVerifier()), &serverFirst));
  EXPECT_EQ(serverFirst, kServerFirst);
  ASSERT_TRUE(server.Finish(kClientFinal, &serverFinal));
  EXPECT_EQ(serverFinal, kServerFinal);
  EXPECT_EQ(server.user(), "user");
}

TEST(Scram, VerifierTextRoundTripsAndOnlyWholeVerifiersParse) {
  const Verifier verifier = PencilVerifier();
  const std::string text = FormatVerifier(verifier);
  EXPECT_EQ(text.substr(0, 20), "SCRAM-SHA-256$4096:W");
  std::optional<Verifier> parsed = ParseVerifier(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatVerifier(*parsed), text);
  EXPECT_TRUE(PasswordMatches(*parsed, "pencil"));
  EXPECT_FALSE(PasswordMatches(*parsed, "pencil "));
  EXPECT_FALSE(PasswordMatches(*parsed, ""));

  // The first '$' is at index 13, right after the 13 characters of the scheme name, so searching
  // from 14 finds the one before the keys. The result keeps that '$', and the cases below can
  // append it directly to a salt.
  const std::string keys = text.substr(text.find('$', 14));
  for (const std::string& notOne : {
           std::string("SCRAM-SHA-256$"),
           std::string("SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ=="),
           text + "$x",                                           // a third '$' part
           "SCRAM-SHA-256$4095:W22ZaJ0SNY7soEsUEjb6gQ==" + keys,  // too few iterations
           "SCRAM-SHA-256$4096x:W22ZaJ0SNY7soEsUEjb6gQ==" + keys,
           "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ=" + keys,  // not base64
           "SCRAM-SHA-256$4096:" + keys,                         // no salt
           text + "x",
           text.substr(0, text.size() - 4),  // a key cut short
           "scram-sha-256" + text.substr(13),
           std::string("SCRAM-SHA-256$my password"),
       }) {
    SCOPED_TRACE(notOne);
    EXPECT_FALSE(ParseVerifier(notOne));
  }
}

TEST(Scram, EachSideRefusesWhatItMust) {
  const Verifier verifier = MakeVerifier("right");
  struct Case {
    const char* what;
    std::string password;
    bool tamperProof = false;
    bool replay = false;
    std::string user = "user";
    // What server.Finish must return. The replay row leaves the loop body before this is read.
    bool ok;
  };
  const Case cases[] = {
      {"the right password", "right", false, false, "user", true},
      {"a wrong password", "wrong", false, false, "user", false},
      {"a tampered proof", "right", true, false, "user", false},
      {"a final message replayed into another exchange", "right", false, true, "user", false},
      {"an unknown user", "right", false, false, "nobody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientExchange client;
    ServerExchange server("secret");
    std::string serverFirst, clientFinal, serverFinal;
    // Start and Continue must succeed even for the unknown user and the wrong password: the
    // refusal may show only at Finish.
    ASSERT_TRUE(server.Start(client.Start(c.user), Grants(verifier), &serverFirst));
    ASSERT_TRUE(client.Continue(serverFirst, c.password, &clientFinal));
    // The proof ends the message: 32 bytes make 44 base64 characters, the last one '='. The fifth
    // from the end lies in a full group of four, so all its bits count; in kClientFinal it would
    // turn 'n' into 'o'.
    if (c.tamperProof) clientFinal[clientFinal.size() - 5] ^= 1;
    if (c.replay) {
      // The second exchange starts with the first 24 characters of the same nonce, but its server
      // adds a part of its own, so the nonce and proof in the old message no longer fit.
      ServerExchange other("secret");
      std::string otherFirst;
      ASSERT_TRUE(
          other.Start(std::string("n,,n=user,r=") + clientFinal.substr(clientFinal.find("r=") + 2, 24),
                      Grants(verifier), &otherFirst));
      EXPECT_FALSE(other.Finish(clientFinal, &serverFinal));
      continue;
    }
    EXPECT_EQ(server.Finish(clientFinal, &serverFinal), c.ok);
    if (c.ok) {
      EXPECT_TRUE(client.Verify(serverFinal));
      std::string tampered = serverFinal;
      // Index 4 is past "v=", inside the base64 signature. The same client has just accepted the
      // genuine message, and must still refuse this one.
      tampered[4] ^= 1;
      EXPECT_FALSE(client.Verify(tampered));
    }
  }
}

TEST(Scram, MalformedMessagesAreRefused) {
  const Verifier verifier = MakeVerifier("right");
  // Each text breaks one rule: for example, a bare '=' in a user name is no valid escape, and a
  // nonce may not hold a space.
  for (std::string_view clientFirst : {
           "",
           "n,,",
           "p=tls-server-end-point,,n=user,r=abc",
           "n,a=admin,n=user,r=abc",
           "n,,r=abc,n=user",
           "n,,n=user",
           "n,,n=us=er,r=abc",
           "n,,n=user,r=",
           "n,,n=user,r=a b",
       }) {
    SCOPED_TRACE(clientFirst);
    ServerExchange server("secret");
    std::string serverFirst;
    EXPECT_FALSE(server.Start(clientFirst, Grants(verifier), &serverFirst));
  }
  // A fixed nonce lets the replies be written out: "abcdef" extends "abc", so those cases get past
  // the nonce check and fail on the salt or the count. 2000000000 still fits in 32 bits, so it
  // tests the upper limit and not number overflow.
  ClientExchange client{"abc"};
  client.Start("user");
  std::string clientFinal;
  for (std::string_view serverFirst : {
           "",
           "r=abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",           // the server added nothing to the nonce
           "r=xyzdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",        // not the client's nonce
           "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=100",         // too few iterations
           "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000",  // too many
           "r=abcdef,s=%%%,i=4096",
           "r=abcdef,i=4096",
       }) {
    SCOPED_TRACE(serverFirst);
    EXPECT_FALSE(client.Continue(serverFirst, "right", &clientFinal));
  }
}

}  // namespace
}  // namespace kelm::scram
