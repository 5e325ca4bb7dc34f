// A GoogleTest fixture for end-to-end tests: each test runs its own server.
// Starting it with no pause between requests keeps the tests fast; stopping
// it at the end checks that it ends cleanly with code 0 (a sanitizer build
// ends otherwise after any report).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/server_fixture.h"

// The handle of a USE by user "u" with password "p" that must succeed (0
// after a test failure).
inline uint32_t UseOk(kelm::Client& client, std::string_view database) {
  uint32_t db = 0;
  const kelm::Status s = client.Use("u", "p", database, &db);
  EXPECT_TRUE(s.ok()) << database << ": " << s.ToString();
  return db;
}

// The single value of a one-row, one-column query, or "" after a failure.
inline std::string Value(kelm::Client& client, uint32_t db, std::string_view sql) {
  kelm::ResultSet result;
  const kelm::Status s = client.QueryAll(db, sql, &result);
  EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
  if (!s.ok() || result.rows.size() != 1 || result.rows[0].size() != 1) return "";
  return result.rows[0][0];
}

class UnpausedServerTest : public ::testing::Test {
 protected:
  // Starts the server with these configuration lines after REQUESTPAUSE=0.
  void StartWith(std::initializer_list<std::string_view> lines) {
    std::string ini = IniText({"REQUESTPAUSE=0"});
    ini += IniText(lines);
    ASSERT_TRUE(server_.Start({.ini = ini})) << server_.error();
  }

  void TearDown() override {
    if (server_.pid() > 0) {
      EXPECT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
    }
  }

  TestServer server_;
};
