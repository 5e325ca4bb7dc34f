// TLS streams over a socket pair: both sides of the handshake, data both
// ways, the certificate checks a client may ask for, and what is refused.
#include "services/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/test_certificates.h"

namespace kelm::tls {
namespace {

constexpr int kLimitMs = 5000;

// fds_[0] is the server's end and fds_[1] the client's. The streams do not close them, so the
// tests do, and set a closed one to -1 so that TearDown does not close it twice.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelm-tls-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    certificates_ = kelm::testing::MakeTestCertificates(directory_);
    ASSERT_FALSE(certificates_.caFile.empty()) << "the openssl command could not make certificates";
    std::string error;
    server_ = Context::ForServer(certificates_.certificateFile, certificates_.keyFile, &error);
    ASSERT_TRUE(server_) << error;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
    std::filesystem::remove_all(directory_);
  }

  // The server's side on fds_[0], accepted on a thread of its own.
  std::future<std::unique_ptr<Stream>> AcceptAsync(int limitMs = kLimitMs) {
    // Both sides must take part in a handshake at once, so Accept needs its own thread. With a
    // deferred launch it would run only inside get(), after Connect had given up waiting.
    // serverError_ is written on that thread: read it only after get().
    return std::async(std::launch::async, [this, limitMs] {
      std::string error;
      auto stream = Stream::Accept(*server_, fds_[0], limitMs, &error);
      serverError_ = error;
      return stream;
    });
  }

  std::filesystem::path directory_;
  kelm::testing::TestCertificates certificates_;
  std::unique_ptr<Context> server_;
  int fds_[2] = {-1, -1};
  std::string serverError_;
};

// Writes all of `bytes`, waiting for room as a sender does.
bool WriteAll(Stream& stream, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = stream.TryWrite(bytes.data(), bytes.size());
    if (put == kWantWrite) {
      pollfd wait{fd, POLLOUT, 0};
      poll(&wait, 1, kLimitMs);
      continue;
    }
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Returns what came before a close, an error or the time limit, so a short result fails the
// caller's comparison.
std::string ReadExactly(Stream& stream, size_t length) {
  std::string out(length, '\0');
  size_t have = 0;
  while (have < length) {
    const ssize_t got = stream.Read(out.data() + have, length - have, kLimitMs);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return out;
}

TEST_F(TlsTest, CarriesBytesBothWaysInEitherClientMode) {
  for (Verify verify : {Verify::kNone, Verify::kVerifyFull}) {
    SCOPED_TRACE(verify == Verify::kNone ? "require" : "verify-full");
    // Each pass closes both ends when it is done, so the second mode needs a new pair; the first
    // uses the one from SetUp.
    if (fds_[0] < 0) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    std::string error;
    auto client = Context::ForClient(verify, certificates_.caFile, &error);
    ASSERT_TRUE(client) << error;
    auto accepted = AcceptAsync();
    auto clientStream = Stream::Connect(*client, fds_[1], "localhost", kLimitMs, &error);
    ASSERT_TRUE(clientStream) << error;
    auto serverStream = accepted.get();
    ASSERT_TRUE(serverStream) << serverError_;
    EXPECT_EQ(clientStream->Version(), "TLSv1.3");

    // More than the socket buffers hold, so that writes must wait for room.
    std::string big(4 * 1024 * 1024, '\0');
    // i * 31 alone would repeat every 256 bytes. i / 7 shifts it: byte 0 is 0, byte 256 is 7936 +
    // 36, whose low byte is 36. A lost stretch of 256 bytes therefore shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
    // Reading runs beside the writing, because WriteAll cannot finish until the other side drains
    // the socket.
    auto reader = std::async(std::launch::async, [&] { return ReadExactly(*serverStream, big.size()); });
    ASSERT_TRUE(WriteAll(*clientStream, fds_[1], big));
    EXPECT_TRUE(reader.get() == big);
    ASSERT_TRUE(WriteAll(*serverStream, fds_[0], "reply"));
    EXPECT_EQ(ReadExactly(*clientStream, 5), "reply");

    serverStream.reset();  // close_notify
    char byte;
    // fds_[0] is still open here, so the end that is read comes from TLS and not from a closed
    // socket.
    EXPECT_EQ(clientStream->Read(&byte, 1, kLimitMs), kClosed);
    clientStream.reset();
    close(fds_[0]);
    close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }
}

TEST_F(TlsTest, VerifyFullRefusesAWrongHostOrAnUntrustedCertificate) {
  struct Case {
    const char* what;
    std::string host;
    std::string caFile;
    bool ok;
  };
  const Case cases[] = {
      {"the certificate's name", "localhost", certificates_.caFile, true},
      {"the certificate's address", "127.0.0.1", certificates_.caFile, true},
      {"another host", "db.example.com", certificates_.caFile, false},
      {"another address", "127.0.0.2", certificates_.caFile, false},
      {"a CA that did not sign it", "localhost", certificates_.otherCaFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (fds_[0] < 0) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    std::string error;
    auto client = Context::ForClient(Verify::kVerifyFull, c.caFile, &error);
    ASSERT_TRUE(client) << error;
    auto accepted = AcceptAsync();
    auto stream = Stream::Connect(*client, fds_[1], c.host, kLimitMs, &error);
    EXPECT_EQ(stream != nullptr, c.ok) << error;
    if (!c.ok) {
      // Without this a timeout or a broken socket would pass for a refused certificate.
      EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    }
    stream.reset();
    close(fds_[1]);  // ends a handshake the server still waits in
    fds_[1] = -1;
    // Waits for the accepting thread before fds_[0] is closed under it. Its result is not judged,
    // since this test is about what the client decides.
    accepted.get();
    close(fds_[0]);
    fds_[0] = -1;
  }
}

TEST_F(TlsTest, AStalledHandshakeIsGivenUp) {
  // Nothing is written to fds_[1] and it stays open, so the server meets silence, not an end of
  // stream, and only the 200 ms limit can stop it.
  auto accepted = AcceptAsync(200);
  EXPECT_FALSE(accepted.get());
  EXPECT_NE(serverError_.find("in time"), std::string::npos) << serverError_;
}

TEST_F(TlsTest, ProtocolsBelowTls12AreRefused) {
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  // OpenSSL's usual security level can bar TLS 1.0 and 1.1 on the client itself. Level 0 lets it
  // offer them, so that the refusal comes from the server.
  SSL_CTX_set_security_level(old, 0);
  SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  SSL* ssl = SSL_new(old);
  SSL_set_fd(ssl, fds_[1]);
  auto accepted = AcceptAsync();
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(old);
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_FALSE(accepted.get());
}

TEST_F(TlsTest, AReadWaitsNoLongerThanItIsTold) {
  std::string error;
  auto client = Context::ForClient(Verify::kNone, "", &error);
  auto accepted = AcceptAsync();
  auto clientStream = Stream::Connect(*client, fds_[1], "localhost", kLimitMs, &error);
  ASSERT_TRUE(clientStream) << error;
  auto serverStream = accepted.get();
  ASSERT_TRUE(serverStream);
  char byte;
  EXPECT_EQ(serverStream->Read(&byte, 1, 50), kTimeout);
  // A limit of 0 does not wait at all. After both timeouts the stream still works: the byte sent
  // next is read.
  EXPECT_EQ(serverStream->Read(&byte, 1, 0), kTimeout);
  ASSERT_TRUE(WriteAll(*clientStream, fds_[1], "x"));
  EXPECT_EQ(serverStream->Read(&byte, 1, 5000), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(TlsTest, ContextsNameTheFileTheyCannotUse) {
  std::string error;
  EXPECT_FALSE(Context::ForServer(directory_ / "missing.crt", certificates_.keyFile, &error));
  EXPECT_NE(error.find("missing.crt"), std::string::npos) << error;
  EXPECT_FALSE(Context::ForServer(certificates_.certificateFile, directory_ / "missing.key", &error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
  // Here the key does not belong to the certificate, and the error must say so as well as name the
  // file. `error` is reused, but each call is checked for a different file name, so an old message
  // cannot satisfy it.
  EXPECT_FALSE(Context::ForServer(certificates_.certificateFile, directory_ / "other.key", &error));
  EXPECT_NE(error.find("other.key"), std::string::npos) << error;
  EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
  EXPECT_FALSE(Context::ForClient(Verify::kVerifyFull, directory_ / "missing-ca.crt", &error));
  EXPECT_NE(error.find("missing-ca.crt"), std::string::npos) << error;
}

TEST(TlsHandshakeSignature, TellsAClientHelloFromARequestHeader) {
  struct Case {
    unsigned char bytes[3];
    bool hello;
  };
  // A ClientHello starts with 0x16, 0x03 and a minor version, taken here from 0 to 4. A request
  // header starts with its command, low byte first, so code 22 begins with 0x16 too and the second
  // byte has to tell them apart.
  const Case cases[] = {
      {{0x16, 0x03, 0x00}, true},  {{0x16, 0x03, 0x01}, true},  {{0x16, 0x03, 0x04}, true},
      {{0x16, 0x03, 0x05}, false}, {{0x16, 0x02, 0x01}, false}, {{0x78, 0x00, 0x00}, false},  // USE (120)
      {{0x01, 0x00, 0x00}, false},                                                            // FETCH
      {{0x16, 0x00, 0x00}, false},                                                            // code 22
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2]));
    EXPECT_EQ(StartsHandshake(c.bytes, 3), c.hello);
  }
  const unsigned char short_[2] = {0x16, 0x03};
  // Two matching bytes are not enough to decide, so the answer is false; a caller needs three.
  EXPECT_FALSE(StartsHandshake(short_, 2));
}

}  // namespace
}  // namespace kelm::tls
