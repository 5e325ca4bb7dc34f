// TLS through the real server: a session that begins with a ClientHello runs
// inside TLS on the same port, beside plain sessions; TLS=REQUIRED refuses
// logins outside it; a certificate that cannot be read stops the start; and
// no password or SQL crosses the wire in the clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/kelm_database.h"
#include "services/tls.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/recording_relay.h"
#include "tests/server_fixture.h"
#include "tests/test_certificates.h"
#include "wire/wire.h"

namespace {

using kelm::MessageHeader;

// A client of the raw protocol inside TLS.
class TlsSession {
 public:
  // A failed connect leaves stream_ null and error_ empty; a failed handshake leaves stream_ null
  // with what Connect reported in error_. Send and Receive use stream_ unchecked, so check ok()
  // first. The certificate is checked for "localhost", whatever port is used.
  TlsSession(uint16_t port, const kelm::tls::Context& context) : fd_(ConnectToLoopback(port)) {
    std::string error;
    if (fd_ >= 0) stream_ = kelm::tls::Stream::Connect(context, fd_, "localhost", 5000, &error);
    error_ = error;
  }
  ~TlsSession() {
    // The stream has to go while fd_ is still open, since ending a TLS session may write to the
    // socket.
    stream_.reset();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return stream_ != nullptr; }
  const std::string& error() const { return error_; }

  bool Send(MessageHeader header, const std::string& payload) {
    header.PAYLOADLEN = static_cast<int32_t>(payload.size());
    const kelm::HeaderBytes bytes = kelm::EncodeHeader(header);
    return Write(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + payload);
  }
  // The next reply's header and payload; false when the stream ended.
  bool Receive(MessageHeader* header, std::string* payload) {
    std::string bytes;
    if (!Read(kelm::kHeaderSize, &bytes)) return false;
    *header = kelm::DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    // A negative length counts as 0; cast straight to size_t, -1 would become the largest size
    // there is. With length 0 Read returns true without touching the stream, so a reply without
    // payload waits for nothing.
    return Read(static_cast<size_t>(std::max(header->PAYLOADLEN, 0)), payload);
  }

 private:
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // TryWrite may take only part of the bytes, or none. On a want result the loop polls for at
      // most a second and offers the same bytes again; the outcome of poll does not matter, as the
      // next TryWrite decides.
      const ssize_t put = stream_->TryWrite(bytes.data(), bytes.size());
      if (put == kelm::tls::kWantWrite || put == kelm::tls::kWantRead) {
        pollfd wait{fd_, POLLOUT, 0};
        poll(&wait, 1, 1000);
        continue;
      }
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }
  // Loops until exactly `length` bytes are in, as one TLS read may return fewer. The 10000 ms
  // limit holds for each read, not for the whole. After a false return `out` still has its full
  // length, with zeros where nothing arrived.
  bool Read(size_t length, std::string* out) {
    out->assign(length, '\0');
    for (size_t have = 0; have < length;) {
      const ssize_t got = stream_->Read(out->data() + have, length - have, 10000);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  std::unique_ptr<kelm::tls::Stream> stream_;
  std::string error_;
};

// StartServer has to run first in each test: until then client_ is null and there are no
// certificates. client_ checks both the CA and the host name, so a session that opens also proves
// that the server showed the right certificate.
class TlsServerTest : public ::testing::Test {
 protected:
  // Starts a server with the test's certificate and `tlsLines` in its ini.
  void StartServer(std::initializer_list<std::string_view> tlsLines) {
    ASSERT_TRUE(server_.Start({.ini = IniText({"STALLTIMEOUT=300"}), .listeners = 0})) << server_.error();
    // The server is stopped again so that the certificates can be written to its directory before
    // the start that reads them.
    server_.StopAndWait();
    certificates_ = kelm::testing::MakeTestCertificates(server_.dir());
    ASSERT_FALSE(certificates_.caFile.empty());
    std::string ini = IniText({"DATABASENAME=t.db", "SECURITY=alice|s3cret-pass", "STALLTIMEOUT=300",
                               "TLSCERTIFICATE=server.crt", "TLSKEY=" + certificates_.keyFile});
    ini += IniText(tlsLines);
    ASSERT_TRUE(server_.Start({.ini = ini})) << server_.error() << server_.Stderr();
    std::string error;
    client_ = kelm::tls::Context::ForClient(kelm::tls::Verify::kVerifyFull, certificates_.caFile, &error);
    ASSERT_TRUE(client_) << error;
  }

  // USE and a SELECT through a TLS session, with two FETCHes sent before
  // either reply is read.
  void UseAndQueryInside(TlsSession& session) {
    MessageHeader use;
    use.COMMAND = kelm::kCmdUse;
    ASSERT_TRUE(session.Send(use, "alice|s3cret-pass|t.db"));
    MessageHeader reply;
    std::string payload;
    ASSERT_TRUE(session.Receive(&reply, &payload));
    ASSERT_EQ(reply.STATUS, 0);
    const uint32_t db = reply.DBHANDLE;
    MessageHeader select;
    select.COMMAND = kelm::kCmdSelect;
    select.DBHANDLE = db;
    ASSERT_TRUE(session.Send(
        select,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT i FROM n"));
    ASSERT_TRUE(session.Receive(&reply, &payload));
    ASSERT_EQ(reply.STATUS, 0) << payload;
    MessageHeader fetch;
    fetch.COMMAND = kelm::kCmdFetch;
    fetch.QUERYHANDLE = reply.QUERYHANDLE;
    // The query has 3000 rows, so the first FETCH takes 2000 and answers 0, and the second finds
    // the last 1000 and answers end of rows.
    fetch.ROWCOUNT = 2000;
    ASSERT_TRUE(session.Send(fetch, ""));
    // Both requests may reach the server in one read from the socket. The second can then wait
    // decrypted inside the TLS layer with nothing left on the socket, and a server that watched
    // only the socket would leave it unanswered.
    ASSERT_TRUE(session.Send(fetch, ""));
    ASSERT_TRUE(session.Receive(&reply, &payload));
    EXPECT_EQ(reply.STATUS, 0);
    ASSERT_TRUE(session.Receive(&reply, &payload));
    EXPECT_EQ(reply.STATUS, kelm::kStatusEndOfRows);
  }

  TestServer server_;
  kelm::testing::TestCertificates certificates_;
  std::unique_ptr<kelm::tls::Context> client_;
};

TEST_F(TlsServerTest, TlsAndPlainSessionsShareThePort) {
  // No TLS= line here: the certificate and key are enough for the server to take TLS, while plain
  // logins stay allowed. The TLS session is still open when the plain client logs in.
  StartServer({});
  TlsSession session(server_.port(), *client_);
  ASSERT_TRUE(session.ok()) << session.error();
  UseAndQueryInside(session);
  // A plain client on the same port, as an original client is.
  kelm::Client plain = ConnectTo(server_);
  uint32_t db = 0;
  EXPECT_TRUE(plain.Use("alice", "s3cret-pass", "t.db", &db).ok());
}

TEST_F(TlsServerTest, RequiredRefusesLoginsOutsideTlsWithoutReadingThem) {
  StartServer({"TLS=REQUIRED"});
  kelm::Client plain = ConnectTo(server_);
  uint32_t db = 0;
  kelm::Status refused = plain.Use("alice", "s3cret-pass", "t.db", &db);
  EXPECT_EQ(refused.code, kelm::kStatusAccessDenied);
  EXPECT_TRUE(Eventually([&] { return CountOf(server_.Stderr(), "Refused a login from 127.0.0.1") == 1; }))
      << server_.Stderr();
  // The session has ended.
  EXPECT_FALSE(plain.Use("alice", "s3cret-pass", "t.db", &db).ok());
  // The same user and password work inside TLS, so the refusal above was about the transport and
  // not the login.
  TlsSession session(server_.port(), *client_);
  ASSERT_TRUE(session.ok()) << session.error();
  UseAndQueryInside(session);
}

TEST_F(TlsServerTest, AStalledHandshakeEndsItsConnectionAlone) {
  StartServer({});
  const int fd = ConnectToLoopback(server_.port());
  ASSERT_GE(fd, 0);
  // A TLS record header has five bytes: type, two of version, two of length. Four leave even that
  // unfinished, so the server has to wait for more. MSG_NOSIGNAL makes a write to a closed socket
  // an error, not a fatal signal.
  ASSERT_EQ(send(fd, "\x16\x03\x01\x02", 4, MSG_NOSIGNAL), 4);  // a ClientHello that stops there
  char byte;
  // Blocks until the server acts: 0 means it closed the connection without sending anything first,
  // while a reset would give -1.
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed after the window
  close(fd);
  EXPECT_TRUE(Eventually([&] { return CountOf(server_.Stderr(), "TLS handshake with 127.0.0.1") == 1; }))
      << server_.Stderr();
  TlsSession session(server_.port(), *client_);
  ASSERT_TRUE(session.ok()) << session.error();
  UseAndQueryInside(session);
}

TEST_F(TlsServerTest, NoPasswordOrSqlCrossesTheWireInTheClear) {
  StartServer({});
  std::string recorded;
  {
    RecordingRelay relay(server_.port());
    ASSERT_NE(relay.port(), 0);
    TlsSession session(relay.port(), *client_);
    ASSERT_TRUE(session.ok()) << session.error();
    UseAndQueryInside(session);
    recorded = relay.Recorded();
  }
  // Guards the searches below: an empty or nearly empty recording would hold no password either
  // and would pass them all.
  EXPECT_GT(recorded.size(), 1000u);
  EXPECT_EQ(recorded.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(recorded.find("RECURSIVE"), std::string::npos);
  EXPECT_EQ(recorded.find("alice"), std::string::npos);
}

// What a command prints on standard output, and its exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  // Reads to the end of the output before pclose, so the command cannot block on a full pipe. The
  // status is -1 when the pipe could not be opened or the command did not exit normally.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Each client of this project speaks TLS to a server that requires it, and
// checks the server's certificate when asked to.
TEST_F(TlsServerTest, EveryClientOfTheProjectLogsInInsideTls) {
  StartServer({"TLS=REQUIRED"});
  struct Case {
    const char* what;
    kelm::TlsMode mode;
    std::string host;
    std::string caFile;
    bool ok;
  };
  // The certificate is good for both localhost and 127.0.0.1. "require" encrypts without checking
  // against a CA, so it needs no file. The last case fails because the server demands TLS, the one
  // before it because that CA did not sign the certificate.
  const Case cases[] = {
      {"verify-full", kelm::TlsMode::kVerifyFull, "localhost", certificates_.caFile, true},
      {"verify-full by address", kelm::TlsMode::kVerifyFull, "127.0.0.1", certificates_.caFile, true},
      {"require", kelm::TlsMode::kRequire, "127.0.0.1", "", true},
      {"verify-full against another CA", kelm::TlsMode::kVerifyFull, "localhost", certificates_.otherCaFile,
       false},
      {"plain", kelm::TlsMode::kOff, "127.0.0.1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelm::Database db;
    const kelm::Status s = kelm::Database::Open({.host = c.host,
                                                 .port = server_.port(),
                                                 .user = "alice",
                                                 .password = "s3cret-pass",
                                                 .database = "t.db",
                                                 .rowsPerFetch = 2,
                                                 .tls = c.mode,
                                                 .tlsCaFile = c.caFile},
                                                &db);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    if (s.ok()) {
      EXPECT_EQ(db.client().TlsVersion(), "TLSv1.3");
      EXPECT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS t (x)").ok());
      // What TLS sends unasked after the handshake (session tickets) does
      // not read as a connection the server ended: none is made again.
      EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (1)").ok());
      EXPECT_EQ(db.client().connection(), 1u);
      // Rows whose next FETCH is on its way, with a request between batches.
      kelm::Rows rows;
      // With rowsPerFetch at 2 the five rows come in batches of 2, 2 and 1. The Exec after the
      // first row falls while later batches are still due, so its reply must not be mixed up with
      // a FETCH's; the ordered list below would show it.
      ASSERT_TRUE(db.Query("VALUES (1), (2), (3), (4), (5)", &rows).ok());
      std::vector<int64_t> read;
      for (const kelm::Row& row : rows) {
        read.push_back(row[0].AsInteger());
        if (read.size() == 1) {
          EXPECT_TRUE(db.Exec("SELECT 1").ok());
        }
      }
      EXPECT_TRUE(rows.status().ok()) << rows.status().ToString();
      EXPECT_EQ(read, (std::vector<int64_t>{1, 2, 3, 4, 5}));
      EXPECT_EQ(db.client().connection(), 1u);
    }
  }

  const std::string port = std::to_string(server_.port());
  const auto [shell, shellStatus] = RunCommand(
      "env KELM_PASSWORD=s3cret-pass " KELM_BUILD_DIR "/kelmsql --tls verify-full --tls-ca " +
      certificates_.caFile + " -h localhost -p " + port + " -u alice -d t.db -list -c 'SELECT 6 * 7' 2>&1");
  EXPECT_EQ(shellStatus, 0) << shell;
  EXPECT_NE(shell.find("42"), std::string::npos) << shell;
  const auto [refused, refusedStatus] =
      RunCommand("env KELM_PASSWORD=s3cret-pass " KELM_BUILD_DIR "/kelmsql -p " + port +
                 " -u alice -d t.db -c 'SELECT 1' 2>&1");
  EXPECT_NE(refusedStatus, 0) << refused;

  // The channel is kept in h before two queries run, and the script prints whether it is still the
  // same object, so a new connection would show as False. The shell line wraps the script in
  // double quotes, so it uses only single quotes.
  const std::string python = "import kelm; c = kelm.connect(host='localhost', port=" + port +
                             ", user='alice', password='s3cret-pass', database='t.db', tls='verify-full', "
                             "tls_ca='" +
                             certificates_.caFile +
                             "'); h = c._channel; k = c.cursor(); k.execute('SELECT 6'); "
                             "k.execute('SELECT 6 * 7'); print(k.fetchone()[0], c._channel is h)";
  const auto [fromPython, pythonStatus] = RunCommand(
      "env PYTHONPATH=" KELM_SOURCE_DIR "/client/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \"" +
      python + "\" 2>&1");
  EXPECT_EQ(pythonStatus, 0) << fromPython;
  EXPECT_EQ(fromPython, "42 True\n");
}

TEST(TlsServerStart, ACertificateOrSettingThatCannotBeUsedStopsTheStart) {
  struct Case {
    const char* what;
    std::string lines;
    const char* logged;
  };
  // `logged` is what the log must contain to name the cause: the file, the setting that is
  // lacking, or the values allowed. A misspelt TLS value has to stop the start rather than pass
  // for OFF.
  const Case cases[] = {
      {"a missing certificate", IniText({"TLSCERTIFICATE=missing.crt", "TLSKEY=missing.key"}), "missing.crt"},
      {"a certificate without its key", IniText({"TLSCERTIFICATE=missing.crt"}), "TLSKEY"},
      {"TLS on without a certificate", IniText({"TLS=ON"}), "TLSCERTIFICATE"},
      {"a TLS value it does not know", IniText({"TLS=REQUIRD"}), "OFF, ON or REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.Start({.ini = c.lines, .listeners = 0});
    ASSERT_TRUE(Eventually([&] { return !server.Running(); })) << server.Stderr();
    EXPECT_EQ(server.exitStatus(), 1);
    EXPECT_NE(server.Stderr().find(c.logged), std::string::npos) << server.Stderr();
  }
}

}  // namespace
