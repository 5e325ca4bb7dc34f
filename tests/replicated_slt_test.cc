// The SQL Logic Test scripts of tests/slt/data through a replicated
// database: a dqlite node run in the test's process, and an engine that
// opens the cluster's database; every statement through EXEC, every query
// through SELECT and its rows read from the result set, as the real server
// does with them. One CTest test per script, so the scripts run in parallel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cluster/dqlite_client.h"
#include "cluster/node.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/slt/known_mismatches.h"
#include "tests/slt/sample_scripts.h"
#include "tests/slt/slt_runner.h"
#include "tests/slt/slt_script.h"
#include "wire/wire.h"

namespace {

using namespace kelm;
using namespace kelm::server;

// Caps what is printed, not what is counted: a script with 500 mismatches prints 20 of them, and
// the check on the total still reports 500.
constexpr size_t kPrintedFailures = 20;

// The runner's engine on one replicated database of an engine.
class ReplicatedEngine : public slt::SqlEngine {
 public:
  // The engine is held by reference and must outlive this object. `db` is the handle a successful
  // kCmdUse returned; it goes with each request, together with the client it was opened for.
  ReplicatedEngine(Engine& engine, ClientConnectionPtr client, uint32_t db)
      : engine_(engine), client_(std::move(client)), db_(db) {}

  // `error` is written on failure alone, and holds the numeric status.
  slt::Outcome Statement(std::string_view sql, std::string* error) override {
    const Reply reply = ExecuteRequest(engine_, kCmdExec, sql, 0, db_, client_);
    if (reply.status == kStatusOk) return slt::Outcome::kOk;
    *error = "status " + std::to_string(reply.status);
    return slt::Outcome::kError;
  }

  // The old result is cleared before the request, so a failed query cannot leave the last one's
  // rows behind. Values come back as one flat list without row boundaries: with 2 columns, 6
  // values are 3 rows.
  slt::Outcome Query(std::string_view sql, slt::QueryResult* result, std::string* error) override {
    result->columns = 0;
    result->values.clear();
    const Reply reply = ExecuteRequest(engine_, kCmdSelect, sql, 0, db_, client_);
    if (reply.status != kStatusOk) {
      *error = "status " + std::to_string(reply.status);
      return slt::Outcome::kError;
    }
    // A successful SELECT's payload begins with the column count as a 32-bit number. The rows are
    // not taken from it but from the open query that reply.query names.
    result->columns = kelm::wire::Get32(reinterpret_cast<const unsigned char*>(reply.payload.data()));
    std::shared_ptr<OpenQuery> query = engine_.queries().Remove(reply.query);
    std::string rows;
    if (query) query->result->Fetch(1 << 30, kMaxPayload, &rows);
    std::string value;
    for (char c : rows) {
      // The terminator ends a value rather than separating two, so two in a row give an empty
      // value and nothing is left to push after the loop. The cast matters where char is signed: a
      // terminator above 127 would otherwise never equal `c`.
      if (c == static_cast<char>(kColumnTerminator)) {
        result->values.push_back(std::move(value));
        // A moved-from string has an unspecified content, so it is emptied before the next value.
        value.clear();
      } else {
        value.push_back(c);
      }
    }
    return slt::Outcome::kOk;
  }

 private:
  Engine& engine_;
  const ClientConnectionPtr client_;
  const uint32_t db_;
};

class ReplicatedSltScript : public testing::TestWithParam<const char*> {};

TEST_P(ReplicatedSltScript, MatchesExpectedResults) {
  signal(SIGPIPE, SIG_IGN);
  const std::string name = GetParam();
  std::ifstream in(std::string(KELM_SLT_DATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  slt::Script script;
  std::string error;
  ASSERT_TRUE(slt::ParseScript(text.str(), name, &script, &error)) << error;

  std::string own = testing::UnitTest::GetInstance()->current_test_info()->name();
  // A parameterised test's name contains a slash, which would turn the single directory below into
  // nested ones.
  for (char& c : own) {
    if (c == '/') c = '_';
  }
  // The process id and test name keep scripts that run in parallel out of each other's files.
  const std::string directory = std::filesystem::temp_directory_path() /
                                ("kelm-replicated-slt-" + std::to_string(getpid()) + "-" + own);
  std::filesystem::remove_all(directory);
  uint16_t port = 0;
  // Listening yields a port number for the node; the listener is closed again because the node has
  // to bind that address itself.
  const int probe = ListenOnLoopback(1, &port);
  close(probe);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto node = kelm::dqlite::Node::Start(1, address, directory, 20, &error);
  ASSERT_TRUE(node) << error;
  {
    // The inner block destroys the engine and its client before node.reset(), so they shut down
    // while their node still runs.
    EngineSettings settings;
    settings.cluster.nodes = {address};
    Engine engine(
        settings,
        Grants({Grant{.databaseName = "slt", .userName = "slt", .password = "slt", .replicated = true}}));
    auto client = std::make_shared<ClientConnection>();
    Reply used{-1};
    ASSERT_TRUE(Eventually([&] {
      // Retried because the cluster may not answer at once. Each try overwrites `used`, which ends
      // up with either the database handle or the last refusal.
      used = ExecuteRequest(engine, kCmdUse, "slt|slt|slt", 0, 0, client);
      return used.status == kStatusOk;
    })) << used.refusal;

    ReplicatedEngine replicated(engine, client, used.database);
    const slt::RunReport report = slt::RunScript(script, replicated, slt::KnownMismatches());
    std::cout << name << ": " << report.statements << " statements, " << report.queries << " queries\n";
    // Known mismatches are printed for the log but do not fail the test.
    for (const slt::Failure& known : report.knownMismatches) std::cout << slt::DescribeFailure(name, known);
    for (size_t i = 0; i < report.failures.size() && i < kPrintedFailures; ++i) {
      ADD_FAILURE() << slt::DescribeFailure(name, report.failures[i]);
    }
    EXPECT_EQ(report.failures.size(), 0u) << "records of " << name << " that do not match";
  }
  // The node goes before its directory, which it uses while it runs.
  node.reset();
  std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Select, ReplicatedSltScript, testing::ValuesIn(slt::kSelectScripts),
                         slt::ScriptTestName);
INSTANTIATE_TEST_SUITE_P(Evidence, ReplicatedSltScript, testing::ValuesIn(slt::kEvidenceScripts),
                         slt::ScriptTestName);

}  // namespace
