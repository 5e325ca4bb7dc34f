#include "services/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>

namespace kelm::scram {

namespace {

constexpr std::string_view kMechanism = "SCRAM-SHA-256";
constexpr size_t kNonceBytes = 18;
constexpr size_t kSaltBytes = 16;
constexpr size_t kMaxSaltBytes = 64;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64[(group >> 18) & 63];
    out += kBase64[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  return out;
}

std::string Base64(const Key& key) {
  return Base64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical base64 only (padded, no spaces); nullopt otherwise.
std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (j >= 4 - static_cast<size_t>(pad)) {
        group <<= 6;
        continue;
      }
      const int digit = Base64Digit(text[i + j]);
      if (digit < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  if (Base64(out) != text) return std::nullopt;  // stray bits in the padding
  return out;
}

std::optional<Key> KeyFromBase64(std::string_view text) {
  std::optional<std::string> bytes = FromBase64(text);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Key Hmac(const void* key, size_t keyBytes, std::string_view message) {
  Key out;
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keyBytes), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &length);
  return out;
}

Key Hmac(const Key& key, std::string_view message) { return Hmac(key.data(), key.size(), message); }

Key Sha256(const Key& data) {
  Key out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Key SaltedPassword(std::string_view password, std::string_view salt, int iterations) {
  Key out;
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(out.size()), out.data());
  return out;
}

bool Equal(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Key Xor(const Key& a, const Key& b) {
  Key out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return {};
  }
  return bytes;
}

// A nonce of printable characters without ',' (RFC 5802 "r=").
std::string RandomNonce() { return Base64(RandomBytes(kNonceBytes)); }

bool ValidNonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (char c : nonce) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

bool ParseIterations(std::string_view text, int* iterations) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *iterations);
  return error == std::errc() && end == text.data() + text.size() && *iterations >= kMinIterations &&
         *iterations <= kMaxIterations;
}

// The value of attribute `name` ("n=..."), the next comma-separated field of
// `message` starting at `*at`; advances past it.
std::optional<std::string_view> Attribute(std::string_view message, size_t* at, char name) {
  if (*at > message.size()) return std::nullopt;
  size_t end = message.find(',', *at);
  if (end == std::string_view::npos) end = message.size();
  std::string_view field = message.substr(*at, end - *at);
  *at = end + 1;
  if (field.size() < 2 || field[0] != name || field[1] != '=') return std::nullopt;
  return field.substr(2);
}

// A user name as the exchange writes it: ',' as =2C and '=' as =3D.
std::string EscapeName(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i, 3) == "=2C") {
      out += ',';
      i += 2;
    } else if (text.substr(i, 3) == "=3D") {
      out += '=';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<Verifier> ParseVerifier(std::string_view text) {
  // SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>
  if (text.substr(0, kMechanism.size()) != kMechanism || text.size() <= kMechanism.size() ||
      text[kMechanism.size()] != '$') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kMechanism.size() + 1);
  const size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  std::string_view parameters = rest.substr(0, dollar);
  std::string_view keys = rest.substr(dollar + 1);
  const size_t colon = parameters.find(':');
  const size_t keyColon = keys.find(':');
  if (colon == std::string_view::npos || keyColon == std::string_view::npos) return std::nullopt;
  Verifier verifier;
  std::optional<std::string> salt = FromBase64(parameters.substr(colon + 1));
  std::optional<Key> storedKey = KeyFromBase64(keys.substr(0, keyColon));
  std::optional<Key> serverKey = KeyFromBase64(keys.substr(keyColon + 1));
  if (!ParseIterations(parameters.substr(0, colon), &verifier.iterations) || !salt || salt->empty() ||
      salt->size() > kMaxSaltBytes || !storedKey || !serverKey) {
    return std::nullopt;
  }
  verifier.salt = std::move(*salt);
  verifier.storedKey = *storedKey;
  verifier.serverKey = *serverKey;
  return verifier;
}

std::string FormatVerifier(const Verifier& verifier) {
  return std::string(kMechanism) + "$" + std::to_string(verifier.iterations) + ":" + Base64(verifier.salt) +
         "$" + Base64(verifier.storedKey) + ":" + Base64(verifier.serverKey);
}

Verifier MakeVerifier(std::string_view password, std::string_view salt, int iterations) {
  Verifier verifier;
  verifier.iterations = iterations;
  verifier.salt = salt.empty() ? RandomBytes(kSaltBytes) : std::string(salt);
  const Key salted = SaltedPassword(password, verifier.salt, iterations);
  verifier.storedKey = Sha256(Hmac(salted, "Client Key"));
  verifier.serverKey = Hmac(salted, "Server Key");
  return verifier;
}

std::string RandomSecret() { return RandomBytes(32); }

bool PasswordMatches(const Verifier& verifier, std::string_view password) {
  const Key salted = SaltedPassword(password, verifier.salt, verifier.iterations);
  // Both keys are compared, and both always: the time taken does not depend
  // on where they differ.
  const bool stored = Equal(Sha256(Hmac(salted, "Client Key")), verifier.storedKey);
  const bool server = Equal(Hmac(salted, "Server Key"), verifier.serverKey);
  return stored & server;
}

ServerExchange::ServerExchange(std::string_view mockSecret, std::string nonce)
    : mockSecret_(mockSecret), serverNonce_(nonce.empty() ? RandomNonce() : std::move(nonce)) {}

bool ServerExchange::Start(std::string_view clientFirst, const Lookup& lookup, std::string* serverFirst) {
  if (started_ || clientFirst.size() > kMaxMessageBytes || serverNonce_.empty()) return false;
  started_ = true;
  // gs2-header: "n,," or "y,," (the client could bind to the channel but
  // thinks the server cannot); "p=..." asks for channel binding, which this
  // server does not offer. No authorization identity.
  if (clientFirst.substr(0, 3) != "n,," && clientFirst.substr(0, 3) != "y,,") return false;
  gs2Header_ = std::string(clientFirst.substr(0, 3));
  clientFirstBare_ = std::string(clientFirst.substr(3));
  size_t at = 0;
  std::optional<std::string_view> name = Attribute(clientFirstBare_, &at, 'n');
  std::optional<std::string_view> clientNonce = Attribute(clientFirstBare_, &at, 'r');
  if (!name || !clientNonce || !ValidNonce(*clientNonce)) return false;
  std::optional<std::string> user = UnescapeName(*name);
  if (!user) return false;
  user_ = std::move(*user);
  verifier_ = lookup(user_);
  // An unknown user gets a salt made from the name and the server's secret,
  // the same every time, and an exchange that can only fail.
  const Verifier shown = verifier_ ? *verifier_ : [&] {
    Verifier mock;
    mock.iterations = kDefaultIterations;
    const Key salt = Hmac(mockSecret_.data(), mockSecret_.size(), user_);
    mock.salt.assign(reinterpret_cast<const char*>(salt.data()), kSaltBytes);
    return mock;
  }();
  nonce_ = std::string(*clientNonce) + serverNonce_;
  serverFirst_ = "r=" + nonce_ + ",s=" + Base64(shown.salt) + ",i=" + std::to_string(shown.iterations);
  *serverFirst = serverFirst_;
  return true;
}

bool ServerExchange::Finish(std::string_view clientFinal, std::string* serverFinal) {
  if (!started_ || finished_ || clientFinal.size() > kMaxMessageBytes) return false;
  finished_ = true;
  const size_t proofAt = clientFinal.rfind(",p=");
  if (proofAt == std::string_view::npos) return false;
  std::string_view withoutProof = clientFinal.substr(0, proofAt);
  size_t at = 0;
  std::optional<std::string_view> binding = Attribute(withoutProof, &at, 'c');
  std::optional<std::string_view> nonce = Attribute(withoutProof, &at, 'r');
  std::optional<Key> proof = KeyFromBase64(clientFinal.substr(proofAt + 3));
  if (!binding || *binding != Base64(gs2Header_) || !nonce || at <= withoutProof.size() || !proof) {
    return false;
  }
  // The nonce is compared whole: a final message replayed from another
  // exchange carries another server nonce.
  if (*nonce != nonce_ || !verifier_) return false;
  const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
  const Key clientSignature = Hmac(verifier_->storedKey, authMessage);
  const Key clientKey = Xor(*proof, clientSignature);
  if (!Equal(Sha256(clientKey), verifier_->storedKey)) return false;
  *serverFinal = "v=" + Base64(Hmac(verifier_->serverKey, authMessage));
  return true;
}

ClientExchange::ClientExchange(std::string nonce)
    : clientNonce_(nonce.empty() ? RandomNonce() : std::move(nonce)) {}

std::string ClientExchange::Start(std::string_view user) {
  clientFirstBare_ = "n=" + EscapeName(user) + ",r=" + clientNonce_;
  return "n,," + clientFirstBare_;
}

bool ClientExchange::Continue(std::string_view serverFirst, std::string_view password,
                              std::string* clientFinal) {
  if (clientFirstBare_.empty() || serverFirst.size() > kMaxMessageBytes) return false;
  size_t at = 0;
  std::optional<std::string_view> nonce = Attribute(serverFirst, &at, 'r');
  std::optional<std::string_view> saltText = Attribute(serverFirst, &at, 's');
  std::optional<std::string_view> iterationsText = Attribute(serverFirst, &at, 'i');
  int iterations = 0;
  if (!nonce || !ValidNonce(*nonce) || nonce->size() <= clientNonce_.size() ||
      nonce->substr(0, clientNonce_.size()) != clientNonce_ || !saltText || !iterationsText ||
      !ParseIterations(*iterationsText, &iterations)) {
    return false;
  }
  std::optional<std::string> salt = FromBase64(*saltText);
  if (!salt || salt->empty() || salt->size() > kMaxSaltBytes) return false;
  const Key salted = SaltedPassword(password, *salt, iterations);
  const Key clientKey = Hmac(salted, "Client Key");
  const std::string withoutProof = "c=" + Base64("n,,") + ",r=" + std::string(*nonce);
  const std::string authMessage = clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  const Key clientSignature = Hmac(Sha256(clientKey), authMessage);
  *clientFinal = withoutProof + ",p=" + Base64(Xor(clientKey, clientSignature));
  expectedSignature_ = "v=" + Base64(Hmac(Hmac(salted, "Server Key"), authMessage));
  return true;
}

bool ClientExchange::Verify(std::string_view serverFinal) const {
  return !expectedSignature_.empty() && serverFinal.size() == expectedSignature_.size() &&
         CRYPTO_memcmp(serverFinal.data(), expectedSignature_.data(), serverFinal.size()) == 0;
}

}  // namespace kelm::scram
