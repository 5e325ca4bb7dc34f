// The kelmserver program as an operator meets it: what it does without its
// configuration file, where it listens, how it reports an address it cannot
// listen on, how it ends on the close signals, and the status panel it draws
// in a terminal.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/kelm_client.h"
#include "platform/log.h"
#include "tests/process_probe.h"
#include "tests/server_fixture.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kPatience = std::chrono::seconds(10);

// Polls `done` until it holds or the patience runs out; returns its last answer.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// A TCP socket listening on 127.0.0.1 on a port the system picks.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      ADD_FAILURE() << "cannot hold a port: " << std::strerror(errno);
      return;
    }
    port = ntohs(where.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) close(fd);
  }
};

// A port that was free a moment ago (the system picked it for a socket that
// is closed again).
uint16_t FreePort() { return HeldPort().port; }

kelm::ClientOptions QuickClientOptions() {
  kelm::ClientOptions options;
  options.connectTimeoutMs = 5000;
  options.ioTimeoutMs = 10000;
  return options;
}

// One line of the server's log as it writes it to a file or a pipe.
struct LogLine {
  std::string level;  // "error", "warning", "notice" or "info"
  std::string text;
  bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << line.level << ": " << line.text;
}

// The log lines in what the server wrote to its standard error (message
// boxes and anything else left out).
std::vector<LogLine> LogLines(const std::string& written) {
  static const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (error|warning|notice|info): (.*))");
  std::vector<LogLine> lines;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kLine)) lines.push_back({match[1], match[2]});
  }
  return lines;
}

// The log lines of `level`.
std::vector<std::string> LogTexts(const std::string& written, const std::string& level) {
  std::vector<std::string> texts;
  for (const LogLine& line : LogLines(written)) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

// The path the server reads its configuration from: beside its program,
// every link resolved.
std::string ConfigPath(const TestServer& server) {
  return std::filesystem::canonical(server.dir()).string() + "/kelmserver.ini";
}

TEST(ServerProcess, WithoutConfigurationTellsTheOperatorAndEndsWithOne) {
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = "", .writeIni = false, .listeners = 0})) << server.error();
  ASSERT_TRUE(Eventually([&] { return !server.Running(); })) << "the server did not end";
  EXPECT_EQ(server.exitStatus(), 1);
  const std::string stderrText = server.Stderr();
  EXPECT_NE(stderrText.find("Fatal Error\nFatal Error: \r\n\r\n" + ConfigPath(server) +
                            " initialization file is missing.\n"),
            std::string::npos)
      << stderrText;
  EXPECT_EQ(LogTexts(stderrText, "error"),
            std::vector<std::string>{"The configuration file " + ConfigPath(server) + " is missing"});
  EXPECT_EQ(server.Stdout(), "");
}

TEST(ServerProcess, ListensOnTheConfiguredAddressOnly) {
  struct Case {
    const char* configured;
    const char* other;  // another loopback address, where nothing must listen
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.2"}, {"127.0.0.2", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    TestServer server;
    ASSERT_TRUE(server.Start(
        {.ini = IniText({std::string("IPADDRESS=") + c.configured, "SECURITY=u|p"}), .defaultListen = false}))
        << server.error();
    kelm::Client client(QuickClientOptions());
    ASSERT_TRUE(client.Connect(c.configured, server.port()).ok());
    EXPECT_TRUE(client.ValidateUser("u", "p").ok());
    kelm::Client elsewhere(QuickClientOptions());
    EXPECT_EQ(elsewhere.Connect(c.other, server.port()).code, kelm::kErrorConnect);
    EXPECT_EQ(server.StopAndWait(), 0);
    const std::string listening =
        std::string("Listening on ") + c.configured + ":" + std::to_string(server.port());
    EXPECT_EQ(LogTexts(server.Stderr(), "info")[1], listening) << server.Stderr();
    EXPECT_EQ(server.StderrBesidesLog(), "");
    EXPECT_TRUE(LogTexts(server.Stderr(), "error").empty()) << server.Stderr();
  }
}

// A configuration written with LF line ends, as Linux tools write it, is
// read line by line like any other.
TEST(ServerProcess, LineFeedOnlyConfigurationListensWhereItSays) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = "IPADDRESS=127.0.0.2\nPORT=" + std::to_string(port) + "\nSECURITY=u|p\n",
                            .defaultListen = false}))
      << server.error();
  EXPECT_EQ(server.ports(), std::vector<uint16_t>{port});
  kelm::Client client(QuickClientOptions());
  ASSERT_TRUE(client.Connect("127.0.0.2", port).ok());
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
  EXPECT_EQ(server.StopAndWait(), 0);
  EXPECT_EQ(LogTexts(server.Stderr(), "info")[1], "Listening on 127.0.0.2:" + std::to_string(port));
}

TEST(ServerProcess, ListensOnTheConfiguredPort) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"PORT=" + std::to_string(port), "SECURITY=u|p"})}))
      << server.error();
  EXPECT_EQ(server.ports(), std::vector<uint16_t>{port});
  kelm::Client client = ConnectTo(server, QuickClientOptions());
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
}

// The close signals stand for the window's close box: the server closes
// every client connection and ends with 0, whatever the clients are doing.
TEST(ServerProcess, EndsWithZeroOnEveryCloseSignalWithClientsConnected) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"})}))
        << server.error();

    std::vector<kelm::Client> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(ConnectTo(server, QuickClientOptions()));
    // One client sits idle; one has been served; one has sent half a header;
    // one holds an open database and query.
    EXPECT_TRUE(clients[1].ValidateUser("u", "p").ok());
    EXPECT_TRUE(clients[2].SendRaw(std::string(20, '\0')).ok());
    uint32_t db = 0;
    ASSERT_TRUE(clients[3].Use("u", "p", "t.db", &db).ok());
    ASSERT_TRUE(clients[3].Exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);").ok());
    kelm::Query query;
    ASSERT_TRUE(clients[3].Select(db, "SELECT a FROM t", &query).ok());

    EXPECT_EQ(server.StopAndWait(sig), 0) << server.Stderr();
    const std::vector<LogLine> log = LogLines(server.Stderr());
    ASSERT_GE(log.size(), 2u) << server.Stderr();
    EXPECT_EQ(log[log.size() - 2],
              (LogLine{"notice", std::string("Shutting down on SIG") + sigabbrev_np(sig)}));
    EXPECT_EQ(log.back(), (LogLine{"info", "Stopped"}));
    EXPECT_EQ(server.StderrBesidesLog(), "");
    EXPECT_TRUE(LogTexts(server.Stderr(), "error").empty()) << server.Stderr();
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      kelm::Reply reply;
      EXPECT_EQ(clients[i].ReadReply(&reply).code, kelm::kErrorClosed);
    }
  }
}

// A close signal that arrives while the server is still starting (here:
// while it reports a long run of addresses it cannot listen on) closes the
// window as soon as it is shown, and the server ends with 0 as usual.
TEST(ServerProcess, CloseSignalDuringStartUpEndsWithZero) {
  constexpr int kFailingListeners = 20000;
  // After the listener on 127.0.0.1, which opens.
  std::string ini = IniText({"SECURITY=u|p"});
  for (int i = 0; i < kFailingListeners; ++i) ini += "IPADDRESS=0.0.0.0\r\n";
  const std::string message =
      "Error\nUnable to listen to 0.0.0.0:0 Err=57 (the name did not resolve, or names every address)\n";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = ini, .listeners = 0})) << server.error();
    ASSERT_TRUE(Eventually([&] { return CountOf(server.Stderr(), message) > 0; })) << server.Stderr();
    ASSERT_EQ(kill(server.pid(), sig), 0);
    // The signal came while listeners were still being opened.
    EXPECT_LT(CountOf(server.Stderr(), message), static_cast<size_t>(kFailingListeners));
    EXPECT_EQ(server.StopAndWait(0), 0);
    EXPECT_EQ(CountOf(server.Stderr(), message), static_cast<size_t>(kFailingListeners));
    EXPECT_EQ(LogLines(server.Stderr()).back(), (LogLine{"info", "Stopped"}));
  }
}

TEST(ServerProcess, EndsWithZeroOnSignalWithNoClient) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_EQ(server.StopAndWait(SIGTERM), 0);
}

// Near the limit of descriptors, a client that cannot be served is accepted
// and closed at once (its request fails as a closed connection) rather than
// left waiting while its listener keeps the loop busy, and clients are served
// again once a connection ends. The sessions never take the last
// descriptors: a ceiling set beyond what the limit allows is held to it, so
// the client past it is closed at the ceiling, logged, while descriptors
// remain for all else the process needs (under the sanitizers, their own
// checks need some too).
TEST(ServerProcess, ClientsBeyondTheFileLimitAreClosedAndServingGoesOn) {
  TestServer server;
  ServerOptions options;
  options.ini =
      IniText({"REQUESTPAUSE=0", "SECURITY=u|p", "MAXCONNECTIONS=1000", "MAXCONNECTIONSPERADDRESS=1000"});
  options.fileLimit = 32;
  ASSERT_TRUE(server.Start(options)) << server.error();

  kelm::ClientOptions quick;
  quick.ioTimeoutMs = 5000;
  std::vector<kelm::Client> clients;
  int served = 0;
  int refused = 0;
  for (int i = 0; i < 48 && refused == 0; ++i) {
    kelm::Client client(quick);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()).ok());
    const kelm::Status status = client.ValidateUser("u", "p");
    if (status.ok()) {
      ++served;
      clients.push_back(std::move(client));
    } else {
      EXPECT_EQ(status.code, kelm::kErrorClosed) << status.ToString();
      ++refused;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(refused, 1) << "no client was refused below the limit of descriptors";
  EXPECT_EQ(CountOf(server.Stderr(), "MAXCONNECTIONS=1000 is more than the descriptor limit allows"), 1u)
      << server.Stderr();
  EXPECT_EQ(CountOf(server.Stderr(), "at once: MAXCONNECTIONS (" + std::to_string(served) + ") reached"), 1u)
      << server.Stderr();
  EXPECT_EQ(CountOf(server.Stderr(), "Cannot accept"), 0u) << server.Stderr();

  clients.clear();
  EXPECT_TRUE(Eventually([&] {
    kelm::Client again = ConnectTo(server, quick);
    return again.ValidateUser("u", "p").ok();
  }));
  EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Stderr();
}

// At start-up the soft limit of descriptors is raised to the hard one, and
// both are logged: a server started with a low soft limit serves more
// connections, each with a database open, than that limit.
TEST(ServerProcess, ALowSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr int kSoftLimit = 64;
  constexpr int kClients = 100;
  if (files.rlim_max < 4 * kClients) GTEST_SKIP() << "the hard limit of descriptors is " << files.rlim_max;
  TestServer server;
  ServerOptions options;
  options.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"});
  options.softFileLimit = kSoftLimit;
  ASSERT_TRUE(server.Start(options)) << server.error();
  std::vector<kelm::Client> clients;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(ConnectTo(server, QuickClientOptions()));
    uint32_t db = 0;
    ASSERT_TRUE(clients.back().Use("u", "p", "t.db", &db).ok());
  }
  const std::string hard = files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  EXPECT_EQ(CountOf(server.Stderr(), "Descriptor limit " + hard + " (raised from 64), hard limit " + hard),
            1u)
      << server.Stderr();
  clients.clear();
  EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Stderr();
}

// Beyond MAXCONNECTIONS, or MAXCONNECTIONSPERADDRESS from one address, a
// new connection is closed at once and logged; the connections already open
// are served on, and once one of them ends a new one is served again.
TEST(ServerProcess, ANewConnectionPastTheCeilingIsClosedAndLogged) {
  struct Case {
    const char* setting;
    int limit;
    const char* other;  // a setting beside it
  };
  const Case cases[] = {{"MAXCONNECTIONS", 3, "MAXCONNECTIONSPERADDRESS=10"},
                        {"MAXCONNECTIONSPERADDRESS", 2, "MAXCONNECTIONS=10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    TestServer server;
    const std::string line = std::string(c.setting) + "=" + std::to_string(c.limit);
    ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "SECURITY=u|p", line, c.other})}))
        << server.error();
    std::vector<kelm::Client> clients;
    for (int i = 0; i < c.limit; ++i) {
      clients.push_back(ConnectTo(server, QuickClientOptions()));
      ASSERT_TRUE(clients.back().ValidateUser("u", "p").ok()) << i << "\n" << server.Stderr();
    }
    // Each is closed; the log has one line for them (at most one in 10 s).
    for (int i = 0; i < 3; ++i) {
      kelm::Client beyond = ConnectTo(server, QuickClientOptions());
      EXPECT_EQ(beyond.ValidateUser("u", "p").code, kelm::kErrorClosed);
    }
    const std::string logged =
        "at once: " + line.substr(0, line.find('=')) + " (" + std::to_string(c.limit) + ") reached";
    EXPECT_EQ(CountOf(server.Stderr(), logged), 1u) << server.Stderr();
    for (kelm::Client& client : clients) EXPECT_TRUE(client.ValidateUser("u", "p").ok());

    clients.pop_back();
    EXPECT_TRUE(Eventually([&] {
      kelm::Client again = ConnectTo(server, QuickClientOptions());
      return again.ValidateUser("u", "p").ok();
    }));
    EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Stderr();
  }
}

// An address that cannot be listened on is reported with its dotted text,
// the port, the error number 57 and the cause, in a message box and in the
// log; the server goes on with the listeners that opened.
TEST(ServerProcess, ListenerThatCannotOpenIsReportedAndDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // after IPADDRESS=127.0.0.1
    const char* reported;            // the address the message names
    const char* cause;
  };
  const Case cases[] = {
      {"the same address twice", {"IPADDRESS=127.0.0.1"}, "127.0.0.1", "Address already in use"},
      {"a name that cannot be resolved",
       {"IPADDRESS=bad_host!"},
       "0.0.0.0",
       "the name did not resolve, or names every address"},
      {"the address 0", {"IPADDRESS=0.0.0.0"}, "0.0.0.0", "the name did not resolve, or names every address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed port: with port 0 every listener would get a port of its own.
    const uint16_t port = FreePort();
    std::string ini = IniText({"PORT=" + std::to_string(port), "SECURITY=u|p"});
    for (const std::string& line : c.lines) ini += line + "\r\n";
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = ini})) << server.error();
    // A reply means the window's loop runs, so every listener has been tried.
    kelm::Client client = ConnectTo(server, QuickClientOptions());
    EXPECT_TRUE(client.ValidateUser("u", "p").ok());
    const std::string failure = std::string("Unable to listen to ") + c.reported + ":" +
                                std::to_string(port) + " Err=57 (" + c.cause + ")";
    EXPECT_EQ(CountOf(server.Stderr(), "Error\n" + failure + "\n"), 1u) << server.Stderr();
    EXPECT_EQ(LogTexts(server.Stderr(), "error"), std::vector<std::string>{failure});
    EXPECT_EQ(server.ports().size(), 1u);
    EXPECT_EQ(server.StopAndWait(), 0);
  }
}

// Start-up that leaves nothing listening, because no address was configured
// or every one failed, says so in one line naming the configuration file and
// ends with 1: a service manager then sees the failure.
TEST(ServerProcess, NothingToListenOnEndsWithOne) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> failures;  // the listeners reported as failed
    std::string line;                   // then the one line, after the path
  };
  const std::string inUse =
      "Unable to listen to 127.0.0.1:" + std::to_string(held.port) + " Err=57 (Address already in use)";
  const Case cases[] = {
      {"a port another program listens on",
       {"PORT=" + std::to_string(held.port), "IPADDRESS=127.0.0.1", "IPADDRESS=127.0.0.1"},
       {inUse, inUse},
       " could be listened on"},
      {"a negative port",
       {"PORT=-5", "IPADDRESS=127.0.0.1"},
       {"Unable to listen to 127.0.0.1:-5 Err=57 (a negative port)"},
       " could be listened on"},
      {"no IPADDRESS line", {"PORT=0", "SECURITY=u|p"}, {}, " has no IPADDRESS line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini;
    for (const std::string& line : c.lines) ini += line + "\n";
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = ini, .defaultListen = false, .listeners = 0})) << server.error();
    ASSERT_TRUE(Eventually([&] { return !server.Running(); })) << server.Stderr();
    EXPECT_EQ(server.exitStatus(), 1);
    const std::string written = server.Stderr();
    for (const std::string& failure : c.failures) {
      EXPECT_NE(written.find("Error\n" + failure + "\n"), std::string::npos) << written;
    }
    std::vector<std::string> errors = c.failures;
    errors.push_back("Nothing to listen on: " + std::string(c.failures.empty() ? "" : "no address in ") +
                     ConfigPath(server) + c.line);
    EXPECT_EQ(LogTexts(written, "error"), errors);
    EXPECT_EQ(LogTexts(written, "notice"), std::vector<std::string>{})
        << "no shutdown of a server that never ran";
  }
}

// ---------------------------------------------------------------- the log

// With standard error a file and no terminal, the log there holds the
// start, where the server listens, every refused login and the shutdown.
// Client-supplied text is quoted so that it cannot forge a line, and the
// password never appears.
TEST(ServerLog, StartRefusedLoginsAndShutdownEachLeaveTheirLine) {
  constexpr char kPassword[] = "the-password-4711";
  const std::string forged = "mallory\n<0>forged line";
  struct Case {
    const char* name;
    bool journal;
  };
  for (const Case& c : {Case{"a file", false}, Case{"the journal", true}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"}),
                              .stderrIsJournal = c.journal}))
        << server.error();
    kelm::Client client = ConnectTo(server, QuickClientOptions());
    EXPECT_EQ(client.ValidateUser(forged, kPassword).code, kStatusAccessDenied);
    uint32_t db = 0;
    EXPECT_EQ(client.Use("u", kPassword, "t.db", &db).code, kStatusAccessDenied);
    EXPECT_EQ(client.Use(std::string(200, 'x'), "p", "other.db", &db).code, kStatusAccessDenied);
    // Granted logins are not logged.
    EXPECT_TRUE(client.ValidateUser("u", "p").ok());
    EXPECT_TRUE(client.Use("u", "p", "t.db", &db).ok());
    EXPECT_EQ(server.StopAndWait(SIGTERM), 0);

    const std::string written = server.Stderr();
    EXPECT_EQ(written.find(kPassword), std::string::npos) << written;
    const std::string peer = R"(127\.0\.0\.1:\d+)";
    const std::string quotedUser = "\"" + std::string(kLogQuotedLimit, 'x') + "\"\\.\\.\\.";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"6", "Kelm Server [0-9.]+ starting with the configuration " + ConfigPath(server)},
        {"6", "Listening on 127\\.0\\.0\\.1:" + std::to_string(server.port())},
        {"6",
         R"(Descriptor limit (\d+|unlimited), hard limit (\d+|unlimited); serving at most \d+ connections, \d+ from one address)"},
        {"4", "Refused VALIDATEUSER from " + peer + R"(, user "mallory\\x0a<0>forged line")"},
        {"4", "Refused USE from " + peer + R"(, user "u", database "t\.db": wrong password)"},
        {"4", "Refused USE from " + peer + ", user " + quotedUser +
                  R"(, database "other\.db": no such grant for this user)"},
        {"5", "Shutting down on SIGTERM"},
        {"6", "Stopped"},
    };
    std::vector<std::string> lines;
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << written;
    const std::map<std::string, std::string> words = {{"4", "warning"}, {"5", "notice"}, {"6", "info"}};
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const std::string prefix =
          c.journal ? "<" + expected[i].first + ">"
                    : R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + words.at(expected[i].first) + ": ";
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(prefix + expected[i].second)));
    }
  }
}

// A temporary directory of the test's own, removed with what it holds.
struct TemporaryDirectory {
  TemporaryDirectory() {
    char pattern[] = "/tmp/kelm_operator_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

std::string RegexQuoted(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// The operator's mistakes in kelmserver.ini each get one warning at start-up
// that names the file and the line; a USE that a mistake keeps from working
// is logged with its reason. The password of a misspelt SECURITY line never
// appears, and the shipped configuration, comments and all, reads without
// a single warning.
TEST(ServerLog, ConfigurationMistakesAreToldWithTheirLine) {
  TemporaryDirectory outside;
  const std::string readOnly = outside.path + "/ro";
  ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
  std::string shipped;
  {
    std::ifstream in(std::string(KELM_SOURCE_DIR) + "/packaging/kelmserver.ini", std::ios::binary);
    shipped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(shipped.empty());
  }
  struct Case {
    std::string name;
    std::string lines;    // after IPADDRESS=127.0.0.1 on line 1
    std::string use;      // the database a USE by u|p asks for; empty: none
    std::string warning;  // the line's warning after "<file>:<line>: ", a pattern; empty: none
    std::string refusal;  // the reason the USE's refusal gives, a pattern
  };
  const std::string db = R"("x\.db")";
  const Case cases[] = {
      {"a misspelt key", "PROT=24010\r\n", "", R"(2: unknown key "PROT"; the line is ignored)", ""},
      {"a port that is not a number", "PORT=twenty\r\n", "",
       R"(2: PORT value "twenty" is not a number; it reads as 0)", ""},
      {"a number with text after it", "BUSYTIMEOUT=5s\r\n", "",
       R"(2: BUSYTIMEOUT value "5s" is not a number; it reads as 5)", ""},
      {"a misspelt SECURITY", "DATABASENAME=x.db\r\nSECURTY=u|the-secret-4711\r\n", "x.db",
       R"(3: unknown key "SECURTY"; the line is ignored)", "no such grant for this user"},
      {"a tab after the database name", "DATABASENAME=x.db\t\r\nSECURITY=u|p\r\n", "x.db",
       R"(2: DATABASENAME "x\.db\\x09" holds a tab or another control character; a client's database )"
       R"(name must hold it too)",
       "no such grant: the user has no grant of this database"},
      {"a missing directory", "DATABASENAME=nodir/x.db\r\nSECURITY=u|p\r\n", "nodir/x.db",
       R"(2: the directory "nodir" of DATABASENAME "nodir/x\.db" cannot be used \(No such file or )"
       R"(directory\); a USE of it fails)",
       R"(the file "nodir/x\.db" could not be opened: unable to open database file \(No such file or )"
       R"(directory\))"},
      {"a read-only directory", "DATABASENAME=" + readOnly + "/x.db\r\nSECURITY=u|p\r\n", readOnly + "/x.db",
       "2: the directory \"" + RegexQuoted(readOnly) + "\" of DATABASENAME \"" + RegexQuoted(readOnly) +
           R"(/x\.db" is not writable \(.+\); USE opens the file for reading only, and cannot make it )"
           R"(while it is missing)",
       "the file \"" + RegexQuoted(readOnly) +
           R"(/x\.db" could not be opened: unable to open database file)"
           R"( \(No such file or directory\))"},
      {"comments and good values", "; PORT=twenty\r\n# X=1\r\nPORT=\r\nREQUESTPAUSE=DEFAULT\r\n", "", "", ""},
      {"the shipped configuration", shipped + "PORT=0\r\n", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = "IPADDRESS=127.0.0.1\r\n" + c.lines, .defaultListen = false}))
        << server.error();
    if (!c.use.empty()) {
      kelm::Client client = ConnectTo(server, QuickClientOptions());
      uint32_t handle = 0;
      EXPECT_FALSE(client.Use("u", "p", c.use, &handle).ok());
    }
    EXPECT_EQ(server.StopAndWait(SIGTERM), 0);
    const std::string written = server.Stderr();
    EXPECT_EQ(written.find("the-secret-4711"), std::string::npos) << written;
    std::vector<std::string> expected;
    if (!c.warning.empty()) expected.push_back(RegexQuoted(ConfigPath(server)) + ":" + c.warning);
    if (!c.use.empty()) {
      expected.push_back(R"(Refused USE from 127\.0\.0\.1:\d+, user "u", database ")" + RegexQuoted(c.use) +
                         "\": " + c.refusal);
    }
    const std::vector<std::string> warnings = LogTexts(written, "warning");
    ASSERT_EQ(warnings.size(), expected.size()) << written;
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(std::regex_match(warnings[i], std::regex(expected[i]))) << warnings[i] << "\n"
                                                                          << expected[i];
    }
  }
}

// --help and --version print and end with 0: no configuration is read, no
// log is begun and nothing is listened on, though the configuration beside
// the program would listen. Any other command line is not consulted.
TEST(ServerProcess, HelpAndVersionPrintAndEndWithZero) {
  struct Case {
    const char* argument;
    const char* printed;  // a pattern for standard output
  };
  for (const Case& c : {Case{"--help", R"(Usage: kelmserver \[--help \| --version\]\n[^]*)"},
                        Case{"--version", R"(kelmserver \(Kelm Server\) [0-9.]+, SQLite [0-9.]+\n)"}}) {
    SCOPED_TRACE(c.argument);
    TestServer server;
    const std::string command = std::string("exec \"$0\" ") + c.argument;
    ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=t.db", "SECURITY=u|p"}),
                              .listeners = 0,
                              .wrapper = {"/bin/sh", "-c", command}}))
        << server.error();
    ASSERT_TRUE(Eventually([&] { return !server.Running(); })) << server.Stderr();
    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_TRUE(std::regex_match(server.Stdout(), std::regex(c.printed))) << server.Stdout();
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_FALSE(std::filesystem::exists(server.Path("kelmserver.log")));
  }
  // Anything else starts the server as before.
  TestServer server;
  ASSERT_TRUE(server.Start(
      {.ini = IniText({"REQUESTPAUSE=0"}), .wrapper = {"/bin/sh", "-c", "exec \"$0\" --port 1"}}))
      << server.error();
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.StopAndWait(SIGTERM), 0);
}

// Under the journal the failures of start-up are log lines with their level
// alone: the message boxes, with nobody to see them, would only add lines
// without a level (and the CR LF of one).
TEST(ServerLog, UnderTheJournalFailuresAreLogLinesOnly) {
  struct Case {
    const char* name;
    ServerOptions options;
    std::function<std::vector<std::string>(const TestServer&)> lines;
  };
  const Case cases[] = {
      {"no configuration file",
       {.ini = "", .writeIni = false, .listeners = 0, .stderrIsJournal = true},
       [](const TestServer& server) {
         return std::vector<std::string>{"<6>Kelm Server [0-9.]+ starting with the configuration .*",
                                         "<3>The configuration file " + ConfigPath(server) + " is missing"};
       }},
      {"nothing to listen on",
       {.ini = "IPADDRESS=127.0.0.1\nPORT=-1\n",
        .defaultListen = false,
        .listeners = 0,
        .stderrIsJournal = true},
       [](const TestServer& server) {
         return std::vector<std::string>{
             "<6>Kelm Server [0-9.]+ starting with the configuration .*",
             R"(<3>Unable to listen to 127\.0\.0\.1:-1 Err=57 \(a negative port\))",
             "<3>Nothing to listen on: no address in " + ConfigPath(server) + " could be listened on"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ASSERT_TRUE(server.Start(c.options)) << server.error();
    ASSERT_TRUE(Eventually([&] { return !server.Running(); })) << server.Stderr();
    EXPECT_EQ(server.exitStatus(), 1);
    const std::vector<std::string> expected = c.lines(server);
    std::vector<std::string> lines;
    std::istringstream in(server.Stderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << server.Stderr();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
  }
}

// With NOTIFY_SOCKET set, the service manager hears READY=1 once the
// listeners are open, and STOPPING=1 when the server begins to shut down.
TEST(ServerProcess, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const std::string name = "@kelm_server_process_test/" + std::to_string(getpid());
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&where),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  timeval wait{10, 0};
  setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto receive = [&] {
    char buffer[256];
    const ssize_t got = recv(manager, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  };

  TestServer server;
  ASSERT_TRUE(server.Start(
      {.ini = IniText({"SECURITY=u|p"}), .listeners = 0, .environment = {"NOTIFY_SOCKET=" + name}}))
      << server.error();
  EXPECT_EQ(receive(), "READY=1");
  // Ready means listening: the port is open the moment the message arrives.
  const std::vector<uint16_t> ports = ListeningPortsOf(server.pid());
  ASSERT_EQ(ports.size(), 1u);
  kelm::Client client(QuickClientOptions());
  ASSERT_TRUE(client.Connect("127.0.0.1", ports[0]).ok());
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(server.StopAndWait(0), 0);
  close(manager);
}

// ---------------------------------------------------------------- the panel

// Copies the program byte for byte into `to`. Descriptors are close-on-exec,
// so no child started meanwhile keeps the copy open for writing.
bool CopyProgram(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process whose parent is `parent`, or -1.
pid_t ChildOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // The parent is the fourth field of /proc/PID/stat; the name in the
    // second may hold spaces, so the fields are counted from its ')'.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// The port of the first IPv4 socket that `pid` listens on, or 0.
uint16_t ListeningPort(pid_t pid) {
  std::unordered_map<unsigned long, uint16_t> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode) ||
        state != "0A") {
      continue;
    }
    listening[inode] = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return 0;
  uint16_t port = 0;
  while (const dirent* entry = readdir(dir)) {
    char target[64];
    const ssize_t length = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && listening.count(inode)) {
      port = listening[inode];
      break;
    }
  }
  closedir(dir);
  return port;
}

bool HasScript() { return system("script --version >/dev/null 2>&1") == 0; }

// Runs the server under `script`, which gives it a pseudo-terminal as its
// standard input, output and error and copies what it draws to a file.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasScript()) GTEST_SKIP() << "script (util-linux) is not installed";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelmserver-panel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(CopyProgram(std::string(KELM_BUILD_DIR) + "/kelmserver", dir_ + "/kelmserver"));
    std::ofstream(dir_ + "/kelmserver.ini", std::ios::binary)
        << IniText({"IPADDRESS=127.0.0.1", "SECURITY=u|p"});
  }

  void TearDown() override {
    if (server_ > 0) kill(server_, SIGKILL);
    if (script_ > 0) {
      kill(script_, SIGKILL);
      waitpid(script_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts `script` with the server. Its input is a pipe that stays open, so
  // that `script` never sees the end of its input while the server runs.
  void Launch() {
    // `script` runs the command through a shell; "exec" makes the server the
    // shell itself, so it is the direct child of `script` whatever the shell.
    const std::string command = "exec '" + dir_ + "/kelmserver'";
    const std::string output = dir_ + "/panel.txt";
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const pid_t parent = getpid();
    script_ = fork();
    ASSERT_GE(script_, 0);
    if (script_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(dir_.c_str()) != 0 || dup2(pipeFds[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(127);
      }
      execlp("script", "script", "-qfec", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[0]);
    close(out);
    input_ = pipeFds[1];
    ASSERT_TRUE(Eventually([&] {
      server_ = ChildOf(script_);
      return server_ > 0 && (port_ = ListeningPort(server_)) != 0;
    })) << "the server did not listen; what it drew:\n"
        << Panel();
  }

  std::string Panel() { return ReadFile(dir_ + "/panel.txt"); }

  // Waits until the drawn output holds `text`.
  bool Shows(const std::string& text) {
    return Eventually([&] { return Panel().find(text) != std::string::npos; });
  }

  // The text that follows `caption` where the panel was last drawn: every
  // redraw repaints the whole panel, so the last one is the current state.
  std::string Latest(const std::string& caption) {
    const std::string panel = Panel();
    const size_t at = panel.rfind(caption);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + caption.size();
    const size_t end = panel.find_first_of(" \033", begin);
    return panel.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  // Waits until the latest value after `caption` is `value`.
  bool Becomes(const std::string& caption, const std::string& value) {
    return Eventually([&] { return Latest(caption) == value; });
  }

  std::string dir_;
  pid_t script_ = -1;
  pid_t server_ = -1;
  uint16_t port_ = 0;
  int input_ = -1;
};

TEST_F(PanelTest, ShowsCaptionServerLineRowsAndActivity) {
  Launch();
  for (const char* text : {"Kelm Server :: Version 0011", "Server: 127.0.0.1 on Port: 0", "Total Hits",
                           "Connections", "Last Action"}) {
    EXPECT_TRUE(Shows(text)) << text << " is not drawn:\n" << Panel();
  }
  EXPECT_EQ(Panel().find("KELM_CONNECT"), std::string::npos);

  // The value labels follow the events: the connection figure counts the
  // connection before its "KELM_CONNECT" is shown, and a session's end
  // shows "KELM_DISCONNECT" once the connection is no longer counted.
  kelm::Client client(QuickClientOptions());
  ASSERT_TRUE(client.Connect("127.0.0.1", port_).ok());
  EXPECT_TRUE(Shows("  KELM_CONNECT")) << Panel();
  EXPECT_TRUE(Becomes("Connections  ", "1")) << Panel();
  EXPECT_TRUE(Becomes("Total Hits  ", "1")) << Panel();
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
  EXPECT_TRUE(Becomes("Total Hits  ", "2")) << Panel();
  EXPECT_TRUE(Shows("  KELM_VALIDATEUSER")) << Panel();

  kelm::Client second(QuickClientOptions());
  ASSERT_TRUE(second.Connect("127.0.0.1", port_).ok());
  EXPECT_TRUE(Becomes("Connections  ", "2")) << Panel();
  // A client that just goes away ends its session as well.
  second.CloseSocket();
  EXPECT_TRUE(Becomes("Connections  ", "1")) << Panel();
  EXPECT_TRUE(Becomes("Total Hits  ", "4")) << Panel();
  // DISCONNECT is shown by the dispatcher and again by the session's end.
  EXPECT_TRUE(client.Disconnect().ok());
  EXPECT_TRUE(Becomes("Connections  ", "0")) << Panel();
  EXPECT_TRUE(Becomes("Total Hits  ", "6")) << Panel();
  const std::string panel = Panel();
  const size_t last = panel.rfind("Last Action  ");
  ASSERT_NE(last, std::string::npos);
  // "HH:MM:SS", two spaces, the text.
  EXPECT_EQ(panel.substr(last + 13 + 8, 17), "  KELM_DISCONNECT") << panel;

  ASSERT_EQ(kill(server_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(script_, &status, 0), script_);
  script_ = -1;
  server_ = -1;
  // script -e hands on the program's own exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The server on a pseudo-terminal that nobody reads (full from the start, as
// one that stopped taking output is): the panel's writes never hold up the
// main loop, so clients are accepted and served, and SIGTERM ends the server
// with 0 at once. The log goes to kelmserver.log, since standard error is
// the panel's terminal.
TEST(ServerOnTerminal, TerminalThatNobodyReadsStopsNothing) {
  constexpr int kClients = 300;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelmserver-pty-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(CopyProgram(std::string(KELM_BUILD_DIR) + "/kelmserver", dir + "/kelmserver"));
  std::ofstream(dir + "/kelmserver.ini", std::ios::binary)
      << IniText({"IPADDRESS=127.0.0.1", "REQUESTPAUSE=0", "SECURITY=u|p"});

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  {
    const int filler = open(slave.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string junk(4096, 'j');
    while (write(filler, junk.data(), junk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the terminal does not fill up";
    close(filler);
  }

  const std::string program = dir + "/kelmserver";
  const pid_t parent = getpid();
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A session of its own, with the terminal as its controlling terminal and
    // as standard input, output and error.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || chdir(dir.c_str()) != 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
      _exit(127);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  uint16_t port = 0;
  ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(server)) != 0; }));

  kelm::ClientOptions quick = QuickClientOptions();
  quick.ioTimeoutMs = 5000;
  for (int i = 0; i < kClients; ++i) {
    kelm::Client client(quick);
    ASSERT_TRUE(client.Connect("127.0.0.1", port).ok()) << "client " << i;
    ASSERT_TRUE(client.ValidateUser("u", "p").ok()) << "client " << i;
    ASSERT_TRUE(client.Disconnect().ok()) << "client " << i;
  }

  ASSERT_EQ(kill(server, SIGTERM), 0);
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(server, &status, WNOHANG) == server; });
  if (!ended) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  close(master);
  EXPECT_TRUE(ended) << "SIGTERM did not end the server";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::vector<LogLine> log = LogLines(ReadFile(dir + "/kelmserver.log"));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[1], (LogLine{"info", "Listening on 127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(log[log.size() - 2], (LogLine{"notice", "Shutting down on SIGTERM"}));
  EXPECT_EQ(log.back(), (LogLine{"info", "Stopped"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
