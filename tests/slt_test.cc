// The SQL Logic Test scripts in tests/slt/data, each run through a real
// kelmserver: every statement through EXEC, every query through SELECT,
// FETCH and FINALIZE, on a fresh database file of the test's own server.
// One CTest test per script, so the scripts run in parallel under ctest -j.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/kelm_client.h"
#include "tests/server_fixture.h"
#include "tests/slt/kelm_engine.h"
#include "tests/slt/known_mismatches.h"
#include "tests/slt/sample_scripts.h"
#include "tests/slt/slt_runner.h"
#include "tests/slt/slt_script.h"

namespace {

// At most this many failures of one script are printed in full.
constexpr size_t kPrintedFailures = 20;

std::string ReadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script's path below tests/slt/data, e.g. "evidence/in1.test".
class SltScript : public testing::TestWithParam<const char*> {};

TEST_P(SltScript, MatchesExpectedResults) {
  const std::string name = GetParam();
  const std::string path = std::string(KELM_SLT_DATA) + "/" + name;
  const std::string text = ReadScript(path);
  ASSERT_FALSE(text.empty()) << "cannot read " << path;
  slt::Script script;
  std::string error;
  ASSERT_TRUE(slt::ParseScript(text, name, &script, &error)) << error;

  // Thousands of requests: no pause between them.
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"DATABASENAME=slt.db", "SECURITY=slt|slt", "REQUESTPAUSE=0"})}))
      << server.error();
  kelm::Client client = ConnectTo(server);
  ASSERT_TRUE(client.connected());
  uint32_t db = 0;
  const kelm::Status used = client.Use("slt", "slt", "slt.db", &db);
  ASSERT_TRUE(used.ok()) << used.ToString();

  slt::KelmEngine engine(client, db);
  const auto start = std::chrono::steady_clock::now();
  const slt::RunReport report = slt::RunScript(script, engine, slt::KnownMismatches());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  std::cout << name << ": " << report.statements << " statements, " << report.queries << " queries, "
            << report.skipped << " records for other engines skipped";
  if (report.haltLine != 0) std::cout << ", halted at line " << report.haltLine;
  std::cout << "; " << elapsed.count() << " ms\n";
  std::cout << "known mismatches: " << report.knownMismatches.size() << "\n";
  for (const slt::Failure& known : report.knownMismatches) {
    std::cout << slt::DescribeFailure(name, known);
  }
  for (size_t i = 0; i < report.failures.size() && i < kPrintedFailures; ++i) {
    ADD_FAILURE() << slt::DescribeFailure(name, report.failures[i]);
  }
  EXPECT_EQ(report.failures.size(), 0u) << "records of " << name << " that do not match";
  EXPECT_TRUE(client.Disconnect(db).ok());
  // A server that crashed or reported a fault on its way out fails the script too.
  EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Select, SltScript, testing::ValuesIn(slt::kSelectScripts), slt::ScriptTestName);
INSTANTIATE_TEST_SUITE_P(Evidence, SltScript, testing::ValuesIn(slt::kEvidenceScripts), slt::ScriptTestName);

}  // namespace
