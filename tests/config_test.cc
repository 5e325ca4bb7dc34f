#include "server/config.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/program_path.h"
#include "services/scram.h"

using namespace kelm;
using namespace kelm::server;

namespace {

using namespace std::string_literals;

}  // namespace

namespace kelm::server {
std::ostream& operator<<(std::ostream& out, const Grant& grant) {
  return out << "{\"" << grant.databaseName << "\", \"" << grant.userName << "\", \"" << grant.password
             << "\"}";
}
}  // namespace kelm::server

namespace {

// Each case writes its own file into a private temporary directory and reads
// it into a fresh Configuration.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelm_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/kelmserver.ini";
  }

  void TearDown() override {
    unlink(path_.c_str());
    rmdir(path_.c_str());
    rmdir(directory_.c_str());
  }

  // Writes `content` as the configuration file and reads it into config_.
  int32_t Read(const std::string& content) {
    config_ = Configuration();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return ReadConfigurationFile(path_, &config_);
  }

  std::vector<uint32_t> Addresses() const { return config_.listenAddresses; }

  std::vector<Grant> Grants() const {
    for (const Grant& grant : config_.grants) {
      // Every field is cut to what its record kept.
      EXPECT_LE(grant.databaseName.size(), kMaxDatabaseName);
      EXPECT_LE(grant.userName.size(), kMaxUserName);
      if (!grant.verifier) {
        EXPECT_LE(grant.password.size(), kMaxPassword);
      }
    }
    return config_.grants;
  }

  Configuration config_;
  std::string directory_;
  std::string path_;
};

uint32_t Loopback(uint8_t last) {
  const uint8_t bytes[4] = {127, 0, 0, last};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// The first IPv4 address of this machine's own host name, or 0.
uint32_t OwnAddress() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

TEST_F(ConfigTest, MissingFileCreatesNothing) {
  config_.port = 77;
  // Captured, standard error is no terminal, so the message box does not wait.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadConfigurationFile(path_, &config_), 0);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Fatal Error\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Fatal Error: \r\n\r\n" + path_ + " initialization file is missing."),
            std::string::npos)
      << shown;
  EXPECT_EQ(config_.port, 77);

  // A directory of that name counts as missing.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadConfigurationFile(path_, &config_), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("initialization file is missing"), std::string::npos);
  EXPECT_EQ(config_.port, 77);
}

TEST_F(ConfigTest, EmptyFileGivesTheDefaults) {
  ASSERT_EQ(Read(""), 1);
  EXPECT_TRUE(config_.listenAddresses.empty());
  EXPECT_TRUE(config_.grants.empty());
  EXPECT_EQ(config_.port, 0);
  EXPECT_EQ(config_.busyTimeout, kDefaultBusyTimeout);
  EXPECT_EQ(config_.synchronous, kDefaultSynchronous);
  EXPECT_EQ(config_.journalMode, JournalMode::kKeep);
  EXPECT_EQ(config_.requestPause, kDefaultRequestPause);
  EXPECT_EQ(config_.orphanTimeout, kDefaultOrphanTimeout);
  EXPECT_EQ(config_.memoryLimit, 0);
  EXPECT_EQ(config_.maxConnections, 0);
  EXPECT_EQ(config_.maxConnectionsPerAddress, 0);
  EXPECT_EQ(config_.StallWindowMs(), static_cast<uint32_t>(kDefaultStallTimeout));
}

TEST_F(ConfigTest, UnreadableFileReadsAsEmpty) {
  std::ofstream(path_) << "PORT=1234\r\nSECURITY=a|b\r\n";
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  ASSERT_EQ(chmod(directory_.c_str(), 0711), 0);
  // The superuser reads any file, so the check runs in a child that has given
  // up that right.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        Configuration read;
        bool asEmpty = ReadConfigurationFile(path_, &read) == 1 && read.port == 0 && read.grants.empty();
        _exit(asEmpty ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "warning: Cannot read the configuration file .*: Permission denied; it reads as empty");
}

TEST_F(ConfigTest, PortSetting) {
  struct Case {
    std::string content;
    int32_t port;
  };
  const Case cases[] = {
      {"IPADDRESS=127.0.0.1\r\n", 0},  // no PORT line: 0, not the default
      {"PORT=\r\n", 12069},
      {"PORT=default\r\n", 12069},
      {"PORT=DeFaUlT", 12069},
      {"PORT=   \r\n", 12069},
      {"PORT=8080x\r\n", 8080},
      {"PORT=abc\r\n", 0},
      {"PORT=&H2F25\r\n", 12069},
      {"port = 1234\r\n", 1234},
      {"  Port=  99  \r\n", 99},
      {"PORT\t=1234\r\n", 0},     // the tab stays in the key
      {"PORT=\t1234\r\n", 1234},  // the number conversion skips it
      {"PORT=1\r\nPORT=2\r\n", 2},
      {"PORT=1\r\nPORT=\r\n", 12069},
      {"PORT==5\r\n", 0},
      {"PORT=5=6\r\n", 5},
      {"=PORT=5\r\n", 0},
      {"[server]\r\nPORT=77\r\n", 77},
      {"PORTS=5\r\n", 0},
      {"PORT=1\nPORT=2\n", 2},
      {"PORT=9999999999\r\n", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.port, c.port);
  }
}

TEST_F(ConfigTest, LineEnds) {
  struct Case {
    std::string content;
    int32_t port;
    size_t listeners;
    size_t grants;
  };
  const Case cases[] = {
      {"PORT=1\r\nIPADDRESS=127.0.0.1\r\nSECURITY=a|b\r\n", 1, 1, 1},
      {"PORT=1\rIPADDRESS=127.0.0.1\rSECURITY=a|b\r", 1, 1, 1},
      {"PORT=1\r\nIPADDRESS=127.0.0.1\rSECURITY=a|b", 1, 1, 1},
      {"\r\n\r\n\rPORT=1\r\n\r\nSECURITY=a|b\r\n\r\n", 1, 0, 1},
      {"PORT=1\nIPADDRESS=127.0.0.1\nSECURITY=a|b\n", 1, 1, 1},
      {"PORT=1\nIPADDRESS=127.0.0.1\r\nSECURITY=a|b\r", 1, 1, 1},
      {"PORT=1\n\rIPADDRESS=127.0.0.1\n\n\r\rSECURITY=a|b", 1, 1, 1},  // LF CR is two line ends
      {"\n\nPORT=1\n\n", 1, 0, 0},
      {"PORT=1\n\x1aIPADDRESS=127.0.0.1\n", 1, 0, 0},
      {"PORT=1\r\n\x1aIPADDRESS=127.0.0.1\r\n", 1, 0, 0},
      {"PORT=3\x1a\r\nSECURITY=a|b\r\n", 3, 0, 0},
      {"PORT=4\r\n\0\r\nSECURITY=a|b"s, 4, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.port, c.port);
    EXPECT_EQ(Addresses().size(), c.listeners);
    EXPECT_EQ(Grants().size(), c.grants);
  }
}

// One file, written with each platform's line ends, reads the same.
TEST_F(ConfigTest, EveryLineEndReadsTheSameFile) {
  const std::vector<std::string> lines = {
      "PORT=4321",           "IPADDRESS=127.0.0.1",   "IPADDRESS=127.0.0.2", "",
      "DATABASENAME=one.db", "SECURITY=alice|secret", "SECURITY=bob|x",      "DATABASENAME=\\two.db",
      "SECURITY=carol|",     "REQUESTPAUSE=9"};
  const std::vector<Grant> grants = {
      {"one.db", "alice", "secret"}, {"one.db", "bob", "x"}, {".\\two.db", "carol", ""}};
  for (const char* end : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    std::string content;
    for (const std::string& line : lines) content += line + end;
    ASSERT_EQ(Read(content), 1);
    EXPECT_EQ(config_.port, 4321);
    EXPECT_EQ(Addresses(), std::vector<uint32_t>({Loopback(1), Loopback(2)}));
    EXPECT_EQ(Grants(), grants);
    EXPECT_EQ(config_.requestPause, 9);
  }
}

TEST_F(ConfigTest, AccessTable) {
  const std::string user60(60, 'u');
  const std::string password60(60, 'p');
  const std::string database350 = "/srv/" + std::string(345, 'd');
  const scram::Verifier verifier = scram::MakeVerifier("pw");
  const std::string verifierText = scram::FormatVerifier(verifier);
  struct Case {
    std::string content;
    std::vector<Grant> grants;
  };
  const Case cases[] = {
      {"SECURITY=alice|secret\r\n", {{"", "alice", "secret"}}},
      {"DATABASENAME=\\data\\shop.db\r\nSECURITY=a|b\r\n", {{".\\data\\shop.db", "a", "b"}}},
      {"DATABASENAME=data/shop.db\r\nSECURITY=a|b\r\n", {{"data/shop.db", "a", "b"}}},
      {"DATABASENAME=x.db\r\nSECURITY=u | p\r\n", {{"x.db", "u ", " p"}}},
      {"SECURITY=whole value\r\n", {{"", "whole value", ""}}},
      {"SECURITY=a|b|c\r\n", {{"", "a", "b"}}},
      {"SECURITY=|p\r\n", {{"", "", "p"}}},
      {"SECURITY=u|\r\n", {{"", "u", ""}}},
      {"SECURITY=\r\n", {{"", "", ""}}},
      {"SECURITY=\"a\"|'b'\r\n", {{"", "\"a\"", "'b'"}}},
      {"security  =  a=1|b=2  \r\n", {{"", "a=1", "b=2"}}},
      {"SECURITY=a\tb|c\t\r\n", {{"", "a\tb", "c\t"}}},
      {"SECURITY=a|1\r\nDATABASENAME=one.db\r\nSECURITY=b|2\r\nSECURITY=b|2\r\n"
       "DATABASENAME=two.db\r\nSECURITY=c|3\r\nDATABASENAME=\r\nSECURITY=d|4\r\n",
       {{"", "a", "1"}, {"one.db", "b", "2"}, {"one.db", "b", "2"}, {"two.db", "c", "3"}, {"", "d", "4"}}},
      {"SECURITY=" + user60 + "|" + password60 + "\r\n",
       {{"", user60.substr(0, 49), password60.substr(0, 49)}}},
      {"DATABASENAME=" + database350 + "\r\nSECURITY=a|b\r\n", {{database350.substr(0, 299), "a", "b"}}},
      {"DATABASENAME=\\" + std::string(300, 'd') + "\r\nSECURITY=a|b\r\n",
       {{".\\" + std::string(297, 'd'), "a", "b"}}},
      {"DATABASENAME=a.db\r\n", {}},
      // A password field that reads whole as a verifier is kept whole; one
      // that only begins like one is a password, cut as every password is.
      {"SECURITY=u|" + verifierText + "\r\n", {{"", "u", verifierText, verifier}}},
      {"SECURITY=u|" + verifierText + "x\r\n", {{"", "u", (verifierText + "x").substr(0, 49)}}},
      {"SECURITY=u|SCRAM-SHA-256$my old password\r\n", {{"", "u", "SCRAM-SHA-256$my old password"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(Grants(), c.grants);
  }
}

TEST_F(ConfigTest, NulBytesEndGrantFields) {
  // A login compares a field up to its first NUL byte, so that is all a
  // field keeps.
  ASSERT_EQ(Read("SECURITY=ab\0cd|pw\r\nIPADDRESS=127.0.0.1\0junk\r\n"s), 1);
  ASSERT_EQ(Grants().size(), 1u);
  EXPECT_EQ(config_.grants[0].userName, "ab");
  EXPECT_EQ(config_.grants[0].password, "pw");
  // A name with a NUL in it names no host, not the part before the NUL.
  EXPECT_EQ(Addresses(), std::vector<uint32_t>({0}));
}

TEST_F(ConfigTest, ListenAddresses) {
  const uint32_t own = OwnAddress();
  struct Case {
    std::string content;
    std::vector<uint32_t> addresses;
  };
  const Case cases[] = {
      {"IPADDRESS=127.0.0.1\r\n", {Loopback(1)}},
      {"ipaddress = 127.0.0.2 \r\n", {Loopback(2)}},
      {"IPADDRESS=localhost\r\n", {own}},
      {"IPADDRESS=LOCALHOST\r\n", {own}},
      {"IPADDRESS=\r\n", {own}},
      {"IPADDRESS=no-such-host.invalid\r\n", {0}},
      {"IPADDRESS=127.0.0.1\r\nIPADDRESS=127.0.0.1\r\n", {Loopback(1), Loopback(1)}},
      {"IPADDRESS=127.0.0.2\r\nIPADDRESS=nothing.invalid\r\nIPADDRESS=127.0.0.1\r\n",
       {Loopback(2), 0, Loopback(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(Addresses(), c.addresses);
  }

  // Network byte order: the first octet is the byte at the lowest address.
  ASSERT_EQ(Read("IPADDRESS=127.0.0.1\r\n"), 1);
  ASSERT_EQ(config_.listenAddresses.size(), 1u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config_.listenAddresses[0]);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 1);
}

TEST_F(ConfigTest, TimeoutsAndRequestPause) {
  struct Case {
    std::string content;
    int32_t busy;
    int32_t idle;
    int32_t pause;
    int32_t orphan = kDefaultOrphanTimeout;
    int32_t streamHold = kDefaultStreamHold;
  };
  const Case cases[] = {
      {"PORT=1\r\n", kDefaultBusyTimeout, 0, 5},
      {"BUSYTIMEOUT=30\r\nIDLETIMEOUT=&H10\r\n", 30, 16, 5},
      {"busytimeout=2.5\r\nidletimeout=x\r\n", 2, 0, 5},
      {"BUSYTIMEOUT=0\r\n", 0, 0, 5},
      {"BUSYTIMEOUT=\r\n", kDefaultBusyTimeout, 0, 5},
      {"BUSYTIMEOUT=-1\r\n", -1, 0, 5},
      {"REQUESTPAUSE=0\r\n", kDefaultBusyTimeout, 0, 0},
      {"REQUESTPAUSE=20\r\n", kDefaultBusyTimeout, 0, 20},
      {"REQUESTPAUSE=-1\r\n", kDefaultBusyTimeout, 0, 5},
      {"REQUESTPAUSE=\r\n", kDefaultBusyTimeout, 0, 5},
      {"REQUESTPAUSE=default\r\n", kDefaultBusyTimeout, 0, 5},
      {"REQUESTPAUSE=1e10\r\n", kDefaultBusyTimeout, 0, 5},
      {"REQUESTPAUSE=20\r\nREQUESTPAUSE=7\r\n", kDefaultBusyTimeout, 0, 7},
      {"ORPHANTIMEOUT=0\r\n", kDefaultBusyTimeout, 0, 5, 0},
      {"orphantimeout=1\r\n", kDefaultBusyTimeout, 0, 5, 1},
      {"ORPHANTIMEOUT=&H20\r\n", kDefaultBusyTimeout, 0, 5, 32},
      {"ORPHANTIMEOUT=-3\r\n", kDefaultBusyTimeout, 0, 5, 60},
      {"ORPHANTIMEOUT=\r\n", kDefaultBusyTimeout, 0, 5, 60},
      {"ORPHANTIMEOUT=DEFAULT\r\n", kDefaultBusyTimeout, 0, 5, 60},
      {"STREAMHOLD=0\r\n", kDefaultBusyTimeout, 0, 5, 60, 0},
      {"streamhold=250\r\n", kDefaultBusyTimeout, 0, 5, 60, 250},
      {"STREAMHOLD=-1\r\n", kDefaultBusyTimeout, 0, 5, 60, 1000},
      {"STREAMHOLD=DEFAULT\r\n", kDefaultBusyTimeout, 0, 5, 60, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.busyTimeout, c.busy);
    EXPECT_EQ(config_.idleTimeout, c.idle);
    EXPECT_EQ(config_.requestPause, c.pause);
    EXPECT_EQ(config_.orphanTimeout, c.orphan);
    EXPECT_EQ(config_.streamHold, c.streamHold);
    EXPECT_EQ(config_.Engine().streamHoldRollback, std::chrono::milliseconds(c.streamHold));
  }
}

// SYNCHRONOUS and JOURNALMODE by name; a value that is none of them keeps
// what was there.
TEST_F(ConfigTest, DurabilitySettings) {
  struct Case {
    std::string content;
    int32_t synchronous;
    JournalMode journal;
  };
  const Case cases[] = {
      {"PORT=1\r\n", kDefaultSynchronous, JournalMode::kKeep},
      {"SYNCHRONOUS=OFF\r\n", 0, JournalMode::kKeep},
      {"synchronous=full\r\n", 2, JournalMode::kKeep},
      {"SYNCHRONOUS=FULL\r\nSYNCHRONOUS=normal\r\n", 1, JournalMode::kKeep},
      {"SYNCHRONOUS=2\r\n", 2, JournalMode::kKeep},
      {"SYNCHRONOUS=FULL\r\nSYNCHRONOUS=EXTRA\r\n", 2, JournalMode::kKeep},
      {"JOURNALMODE=WAL\r\n", kDefaultSynchronous, JournalMode::kWal},
      {"journalmode=delete\r\n", kDefaultSynchronous, JournalMode::kDelete},
      {"JOURNALMODE=WAL\r\nJOURNALMODE=\r\n", kDefaultSynchronous, JournalMode::kKeep},
      {"JOURNALMODE=WAL\r\nJOURNALMODE=OFF\r\n", kDefaultSynchronous, JournalMode::kWal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.synchronous, c.synchronous);
    EXPECT_EQ(config_.journalMode, c.journal);
  }
}

// COMPRESSION by name; a value that is none of them keeps what was there.
TEST_F(ConfigTest, Compression) {
  struct Case {
    std::string content;
    ReplyCompressionMode mode;
  };
  const Case cases[] = {
      {"PORT=1\r\n", ReplyCompressionMode::kAuto},
      {"COMPRESSION=ON\r\n", ReplyCompressionMode::kAlways},
      {"compression = off\r\n", ReplyCompressionMode::kNever},
      {"COMPRESSION=OFF\r\nCOMPRESSION=auto\r\n", ReplyCompressionMode::kAuto},
      {"COMPRESSION=OFF\r\nCOMPRESSION=\r\n", ReplyCompressionMode::kAuto},
      {"COMPRESSION=ON\r\nCOMPRESSION=DEFAULT\r\n", ReplyCompressionMode::kAuto},
      {"COMPRESSION=OFF\r\nCOMPRESSION=gzip\r\n", ReplyCompressionMode::kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.compression, c.mode);
  }
}

// MEMORYLIMIT in MiB; 0 stands for the default the server works out.
TEST_F(ConfigTest, MemoryLimit) {
  struct Case {
    std::string content;
    int32_t mib;
  };
  const Case cases[] = {
      {"PORT=1\r\n", 0},
      {"MEMORYLIMIT=512\r\n", 512},
      {"memorylimit = 2048 \r\n", 2048},
      {"MEMORYLIMIT=&H100\r\n", 256},
      {"MEMORYLIMIT=0\r\n", 0},
      {"MEMORYLIMIT=-5\r\n", 0},
      {"MEMORYLIMIT=\r\n", 0},
      {"MEMORYLIMIT=Default\r\n", 0},
      {"MEMORYLIMIT=lots\r\n", 0},
      {"MEMORYLIMIT=100\r\nMEMORYLIMIT=300\r\n", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.memoryLimit, c.mib);
  }
}

TEST_F(ConfigTest, StallTimeoutAndConnectionCeilings) {
  struct Case {
    std::string content;
    uint32_t stallMs;
    int32_t maxConnections;
    int32_t maxPerAddress;
  };
  const uint32_t fallback = kDefaultStallTimeout;
  const Case cases[] = {
      {"", fallback, 0, 0},
      {"STALLTIMEOUT=250\r\n", 250, 0, 0},
      {"stalltimeout = 1 \r\n", 1, 0, 0},
      {"STALLTIMEOUT=0\r\n", fallback, 0, 0},
      {"STALLTIMEOUT=-5\r\n", fallback, 0, 0},
      {"STALLTIMEOUT=DEFAULT\r\n", fallback, 0, 0},
      {"STALLTIMEOUT=\r\n", fallback, 0, 0},
      {"STALLTIMEOUT=100\r\nSTALLTIMEOUT=200\r\n", 200, 0, 0},
      {"MAXCONNECTIONS=30\r\nMAXCONNECTIONSPERADDRESS=4\r\n", fallback, 30, 4},
      {"MAXCONNECTIONS=-3\r\nMAXCONNECTIONSPERADDRESS=DEFAULT\r\n", fallback, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.StallWindowMs(), c.stallMs);
    EXPECT_EQ(config_.maxConnections, c.maxConnections);
    EXPECT_EQ(config_.maxConnectionsPerAddress, c.maxPerAddress);
  }
}

TEST_F(ConfigTest, LoginDelay) {
  const struct {
    const char* content;
    int32_t delayMs;
  } cases[] = {
      {"", 2000},
      {"LOGINDELAY=500\r\n", 500},
      {"LOGINDELAY=0\r\n", 0},
      {"LOGINDELAY=-1\r\n", 2000},
      {"LOGINDELAY=DEFAULT\r\n", 2000},
      {"LOGINDELAY=\r\n", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.loginDelay, c.delayMs);
  }
}

// The cluster's keys: a usable set fills the node's configuration and the
// engine's view of the cluster; a value that cannot be used, or a set that
// cannot work together, stops the start with a line naming the file's line.
TEST_F(ConfigTest, ClusterKeys) {
  const std::string node2 =
      "CLUSTERID=2\r\nCLUSTERADDRESS=127.0.0.1:9002\r\nCLUSTERDATA=data\r\n"
      "CLUSTERPEERS=127.0.0.1:9001, 127.0.0.1:9003\r\n";
  ASSERT_EQ(Read(node2 + "CLUSTERDATABASE=shop\r\nSECURITY=u|p\r\nDATABASENAME=file.db\r\nSECURITY=v|q\r\n"),
            1);
  EXPECT_EQ(config_.fatal, "");
  EXPECT_EQ(config_.cluster.id, 2u);
  EXPECT_EQ(config_.cluster.address, "127.0.0.1:9002");
  EXPECT_EQ(config_.cluster.peers, (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9003"}));
  EXPECT_EQ(config_.cluster.dataDirectory, "data");
  EXPECT_EQ(config_.cluster.memoryLimitMiB, kDefaultClusterMemoryLimitMiB);
  EXPECT_EQ(config_.cluster.latencyMs, kDefaultClusterLatencyMs);
  ASSERT_EQ(Grants().size(), 2u);
  EXPECT_EQ(config_.grants[0].databaseName, "shop");
  EXPECT_TRUE(config_.grants[0].replicated);
  EXPECT_EQ(config_.grants[1].databaseName, "file.db");
  EXPECT_FALSE(config_.grants[1].replicated);
  const EngineSettings engine = config_.Engine();
  EXPECT_EQ(engine.cluster.nodes,
            (std::vector<std::string>{"127.0.0.1:9002", "127.0.0.1:9001", "127.0.0.1:9003"}));
  EXPECT_EQ(engine.cluster.memoryLimitBytes, kDefaultClusterMemoryLimitMiB << 20);

  ASSERT_EQ(Read(node2 + "clustermemorylimit = 64\r\nCLUSTERLATENCY=5\r\n"), 1);
  EXPECT_EQ(config_.fatal, "");
  EXPECT_EQ(config_.cluster.memoryLimitMiB, 64u);
  EXPECT_EQ(config_.cluster.latencyMs, 5u);
  EXPECT_EQ(config_.Engine().cluster.memoryLimitBytes, 64u << 20);
  ASSERT_EQ(Read(node2 + "CLUSTERMEMORYLIMIT=0\r\nCLUSTERLATENCY=DEFAULT\r\n"), 1);
  EXPECT_EQ(config_.Engine().cluster.memoryLimitBytes, 0u);
  EXPECT_EQ(config_.cluster.latencyMs, kDefaultClusterLatencyMs);
  // The first node needs no peers: it starts the cluster.
  ASSERT_EQ(Read("CLUSTERID=1\r\nCLUSTERADDRESS=10.0.0.1:9001\r\nCLUSTERDATA=/var/lib/kelm\r\n"), 1);
  EXPECT_EQ(config_.fatal, "");
  // Without the keys nothing changes.
  ASSERT_EQ(Read("DATABASENAME=a.db\r\nSECURITY=u|p\r\n"), 1);
  EXPECT_EQ(config_.fatal, "");
  EXPECT_FALSE(config_.cluster.enabled());
  EXPECT_FALSE(config_.Engine().cluster.enabled());
  EXPECT_FALSE(Grants()[0].replicated);

  struct Refused {
    std::string content;
    std::string line;  // ":N: " and what the line begins with
  };
  const Refused refused[] = {
      {"CLUSTERID=0\r\n" + node2, ":1: CLUSTERID \"0\""},
      {"CLUSTERID=two\r\n", ":1: CLUSTERID \"two\""},
      {"CLUSTERID=-1\r\n", ":1: CLUSTERID"},
      {"CLUSTERID=99999999999999999999\r\n", ":1: CLUSTERID"},
      {node2 + "CLUSTERADDRESS=localhost:9002\r\n", ":5: CLUSTERADDRESS \"localhost:9002\""},
      {node2 + "CLUSTERADDRESS=127.0.0.1\r\n", ":5: CLUSTERADDRESS"},
      {node2 + "CLUSTERADDRESS=127.0.0.1:0\r\n", ":5: CLUSTERADDRESS"},
      {node2 + "CLUSTERADDRESS=127.0.0.1:65536\r\n", ":5: CLUSTERADDRESS"},
      {node2 + "CLUSTERPEERS=127.0.0.1:9001,,127.0.0.1:9003\r\n", ":5: CLUSTERPEERS \"\""},
      {node2 + "CLUSTERPEERS=127.0.0.1:9001;127.0.0.1:9003\r\n", ":5: CLUSTERPEERS"},
      {node2 + "CLUSTERDATA=\r\n", ":5: CLUSTERDATA names no directory"},
      {node2 + "CLUSTERDATABASE=\r\n", ":5: CLUSTERDATABASE \"\""},
      {node2 + "CLUSTERDATABASE=a/b\r\n", ":5: CLUSTERDATABASE \"a/b\""},
      {node2 + "CLUSTERMEMORYLIMIT=-1\r\n", ":5: CLUSTERMEMORYLIMIT"},
      {node2 + "CLUSTERMEMORYLIMIT=1G\r\n", ":5: CLUSTERMEMORYLIMIT"},
      {node2 + "CLUSTERMEMORYLIMIT=99999999\r\n", ":5: CLUSTERMEMORYLIMIT"},
      {node2 + "CLUSTERLATENCY=0\r\n", ":5: CLUSTERLATENCY"},
      {node2 + "CLUSTERLATENCY=3600001\r\n", ":5: CLUSTERLATENCY"},
      // The sets that cannot work, named at the first cluster line.
      {"PORT=1\r\nCLUSTERDATABASE=shop\r\nSECURITY=u|p\r\n", ":2: a cluster key without CLUSTERID"},
      {"CLUSTERID=1\r\nCLUSTERDATA=d\r\n", ":1: CLUSTERID needs CLUSTERADDRESS and CLUSTERDATA"},
      {"CLUSTERID=1\r\nCLUSTERADDRESS=127.0.0.1:1\r\n", ":1: CLUSTERID needs CLUSTERADDRESS and CLUSTERDATA"},
      {"CLUSTERID=3\r\nCLUSTERADDRESS=127.0.0.1:1\r\nCLUSTERDATA=d\r\n",
       ":1: CLUSTERID 3 needs CLUSTERPEERS"},
      {node2 + "CLUSTERPEERS=127.0.0.1:9002\r\n", ":1: CLUSTERPEERS holds this node's own CLUSTERADDRESS"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(Read(c.content), 1);
    EXPECT_EQ(config_.fatal.rfind(path_ + c.line, 0), 0u) << config_.fatal;
  }
}

TEST(DirectoryPart, UpToTheLastSlash) {
  struct Case {
    std::string_view path;
    std::string_view directory;
  };
  const Case cases[] = {
      {"/opt/kelm/kelmserver", "/opt/kelm/"},
      {"  /opt/kelm/kelmserver  ", "/opt/kelm/"},
      {"/kelmserver", "/"},
      {"/opt/kelm/", "/opt/kelm/"},
      {"kelmserver", ""},
      {"", ""},
      {"   ", ""},
      {"C:\\kelm\\kelmserver.exe", ""},  // "\" and ":" are file-name bytes here
      {"/opt/my dir/kelm", "/opt/my dir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirectoryPart(c.path), c.directory);
  }
}

TEST(ProgramFileName, IsThisProgram) {
  std::string name = ProgramFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  EXPECT_LE(name.size(), 399u);
  if (ProgramPath().size() < 399) {
    EXPECT_EQ(name.substr(DirectoryPart(name).size()), "config_test");
  }
}

}  // namespace
