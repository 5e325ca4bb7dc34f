// Fuzz target: the server's side of a SCRAM-SHA-256 exchange, fed what any
// client may send. The server knows one user, "user", by the verifier of
// "pencil" with the salt of RFC 7677's example, and answers with that
// example's server nonce, so that the example's messages are accepted as
// they stand. The input's first byte picks the form of the rest:
//
//  - even: a client-first and a client-final message, split at the first
//    NUL byte (none: the first alone). Checked: a first message that is
//    answered gets the client's nonce extended by the server's, a salt and
//    4096 iterations, the same answer from a second exchange (an unknown
//    name's made-up salt does not change from one try to the next), and a
//    final message is accepted only for the known user, with a signature,
//    and never twice.
//  - odd: a user name and a password, split at the first NUL, for an honest
//    client. Checked: the server answers every first message within the
//    length it reads, reads the name back as the client wrote it, accepts
//    exactly the right password, and signs so that the client believes it.
//
// Command 250 itself, through a whole session, is session_fuzz's.
#include <string>
#include <string_view>

#include "services/scram.h"
#include "tests/fuzz/fuzz_target.h"

using namespace kelm::scram;

namespace {

constexpr std::string_view kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr std::string_view kKnownUser = "user";
constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kMockSecret = "scram-fuzz-secret";

const Verifier& KnownVerifier() {
  static const Verifier verifier =
      MakeVerifier(kPassword, "\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 4096);
  return verifier;
}

std::optional<Verifier> Lookup(std::string_view user) {
  if (user == kKnownUser) return KnownVerifier();
  return std::nullopt;
}

// The client's nonce of a first message that the server answered.
std::string_view ClientNonce(std::string_view clientFirst) {
  const size_t at = clientFirst.find(",r=");
  std::string_view nonce = clientFirst.substr(at + 3);
  return nonce.substr(0, nonce.find(','));
}

void AdversarialClient(std::string_view first, std::string_view final, bool hasFinal) {
  ServerExchange server(kMockSecret, std::string(kServerNonce));
  std::string serverFirst;
  if (!server.Start(first, Lookup, &serverFirst)) {
    std::string serverFinal;
    FuzzCheck(!server.Finish(final, &serverFinal), "a final message was accepted after a refused start");
    return;
  }
  const std::string expectedStart =
      "r=" + std::string(ClientNonce(first)) + std::string(kServerNonce) + ",s=";
  FuzzCheck(serverFirst.compare(0, expectedStart.size(), expectedStart) == 0,
            "the server's nonce does not extend the client's");
  FuzzCheck(serverFirst.size() > 7 && serverFirst.compare(serverFirst.size() - 7, 7, ",i=4096") == 0,
            "the server's first message does not end with its iterations");
  ServerExchange again(kMockSecret, std::string(kServerNonce));
  std::string secondFirst;
  FuzzCheck(again.Start(first, Lookup, &secondFirst) && secondFirst == serverFirst,
            "the same first message got another answer");
  if (!hasFinal) return;
  std::string serverFinal;
  if (!server.Finish(final, &serverFinal)) return;
  FuzzCheck(server.user() == kKnownUser, "a proof was accepted for a user the server does not know");
  FuzzCheck(serverFinal.compare(0, 2, "v=") == 0, "an accepted proof got no signature");
  std::string replayed;
  FuzzCheck(!server.Finish(final, &replayed), "a final message was accepted twice");
}

void HonestClient(std::string_view user, std::string_view password) {
  ClientExchange client("fuzz-client-nonce");
  const std::string first = client.Start(user);
  ServerExchange server(kMockSecret, "fuzz-server-nonce");
  std::string serverFirst;
  const bool started = server.Start(
      first, [](std::string_view) { return KnownVerifier(); }, &serverFirst);
  FuzzCheck(started == (first.size() <= kMaxMessageBytes), "an honest first message was refused");
  if (!started) return;
  FuzzCheck(server.user() == user, "the server read another user name than the client wrote");
  std::string final;
  FuzzCheck(client.Continue(serverFirst, password, &final), "the client refused the server's first message");
  std::string serverFinal;
  const bool proved = server.Finish(final, &serverFinal);
  FuzzCheck(proved == (password == kPassword), "the server's verdict on an honest proof is wrong");
  if (proved) FuzzCheck(client.Verify(serverFinal), "the client does not believe the server's signature");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string_view head = input.substr(0, nul);
  const std::string_view tail = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (data[0] % 2 == 0) {
    AdversarialClient(head, tail, nul != std::string_view::npos);
  } else {
    HonestClient(head, tail);
  }
  return 0;
}
