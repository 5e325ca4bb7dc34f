// SCRAM-SHA-256 (RFC 5802, RFC 7677): a login that proves a password without
// sending it, and the verifiers (RFC 5803) that a server stores in place of
// the password. Both sides of the exchange are here: the server's, which
// checks a client's proof against a stored verifier, and the client's, which
// makes that proof and checks the server's signature in turn.
//
// Passwords are used as their bytes, without SASLprep: a password of ASCII
// characters gives the keys PostgreSQL gives it.
//
// Threads: any. The exchanges are objects of one session each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/export.h"

namespace kelm::scram {

constexpr size_t kKeyBytes = 32;
using Key = std::array<uint8_t, kKeyBytes>;

// The iterations that new verifiers get, and the range either side accepts:
// fewer makes the keys cheap to guess, more lets a peer make the other spend
// seconds of CPU on one login.
constexpr int kDefaultIterations = 4096;
constexpr int kMinIterations = 4096;
constexpr int kMaxIterations = 1'000'000;
// The longest message of the exchange either side reads.
constexpr size_t kMaxMessageBytes = 1024;

// What a server stores of a password: the salt, the iterations and the two
// keys derived from it.
struct Verifier {
  int iterations = 0;
  std::string salt;  // the salt's bytes
  Key storedKey{};
  Key serverKey{};

  bool operator==(const Verifier&) const = default;
};

// Reads "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (salt and
// keys in base64) when `text` is one whole and nothing else; nullopt
// otherwise, so that a clear password that merely starts like one stays a
// password.
KELM_SERVICES_API std::optional<Verifier> ParseVerifier(std::string_view text);
KELM_SERVICES_API std::string FormatVerifier(const Verifier& verifier);

// The verifier of `password` with `salt` (random bytes when empty) and
// `iterations`.
KELM_SERVICES_API Verifier MakeVerifier(std::string_view password, std::string_view salt = {},
                                        int iterations = kDefaultIterations);

// 32 random bytes, for a server's mock salts.
KELM_SERVICES_API std::string RandomSecret();

// Whether `password` gives the keys of `verifier`, compared in constant time:
// how a clear-text login is checked against a stored verifier.
KELM_SERVICES_API bool PasswordMatches(const Verifier& verifier, std::string_view password);

// The server's side of one exchange: client-first → server-first,
// client-final → server-final.
class KELM_SERVICES_API ServerExchange {
 public:
  // How the server finds the verifier of a user name; nullopt when it has
  // none (the exchange then runs on with made-up values and fails at the end,
  // so the answer does not tell which user names exist).
  using Lookup = std::function<std::optional<Verifier>(std::string_view user)>;

  // `mockSecret` keys the made-up salt of unknown users, so that the same
  // unknown name always gets the same salt from this server. `nonce` is the
  // server's part of the nonce, random when empty (tests give their own).
  explicit ServerExchange(std::string_view mockSecret, std::string nonce = {});

  // Reads the client's first message and writes the server's. False for a
  // malformed message (channel binding asked for included).
  bool Start(std::string_view clientFirst, const Lookup& lookup, std::string* serverFirst);

  // Reads the client's final message. True when its proof is right: then
  // `serverFinal` holds the server's signature. False for a wrong proof, a
  // nonce that is not this exchange's, a malformed message, or no Start.
  bool Finish(std::string_view clientFinal, std::string* serverFinal);

  // The user name the client gave (valid after Start).
  const std::string& user() const { return user_; }

 private:
  std::string mockSecret_;
  std::string user_;
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string serverFirst_;
  std::string serverNonce_;
  std::string nonce_;  // the client's and the server's, joined
  std::optional<Verifier> verifier_;
  bool started_ = false;
  bool finished_ = false;
};

// The client's side of one exchange.
class KELM_SERVICES_API ClientExchange {
 public:
  // `nonce`: the client's nonce, random when empty (tests give their own).
  explicit ClientExchange(std::string nonce = {});

  // The client's first message for `user`.
  std::string Start(std::string_view user);

  // Reads the server's first message and writes the client's final one,
  // proving `password`. False for a malformed message, a nonce that does not
  // extend the client's, or iterations outside the accepted range.
  bool Continue(std::string_view serverFirst, std::string_view password, std::string* clientFinal);

  // Whether the server's final message carries the signature that only a
  // holder of the verifier can make.
  bool Verify(std::string_view serverFinal) const;

 private:
  std::string clientNonce_;
  std::string clientFirstBare_;
  std::string expectedSignature_;  // base64, "v=" part of the server's final message
};

}  // namespace kelm::scram
