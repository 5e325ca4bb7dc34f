// End to end: whatever the server chooses for each reply (COMPRESSION AUTO,
// ON or OFF, over plain TCP and inside TLS), the client gets exactly the
// rows; ON compresses every reply that shrinks, OFF none, and AUTO never a
// reply too small to shrink.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/kelm_client.h"
#include "protocol/reply_compression.h"
#include "services/gzip.h"
#include "tests/server_fixture.h"
#include "tests/test_certificates.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

constexpr int kRows = 60'000;
constexpr int32_t kBatch = 5'000;

// The rows of kQuery as FETCH carries them, each value ended by 0xFF.
std::string ExpectedRows() {
  static const char* const kWords[] = {"order", "invoice", "shipped", "pending", "north", "credit"};
  std::string rows;
  for (int x = 1; x <= kRows; ++x) {
    rows += std::to_string(x) + "\xFF" + kWords[x % 6] + " " + kWords[(x / 6) % 6] + "\xFF";
  }
  return rows;
}
constexpr std::string_view kQuery =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 60000) "
    "SELECT x, (CASE x % 6 WHEN 0 THEN 'order' WHEN 1 THEN 'invoice' WHEN 2 THEN 'shipped' WHEN 3 THEN "
    "'pending' WHEN 4 THEN 'north' ELSE 'credit' END) || ' ' || (CASE (x / 6) % 6 WHEN 0 THEN 'order' WHEN 1 "
    "THEN 'invoice' WHEN 2 THEN 'shipped' WHEN 3 THEN 'pending' WHEN 4 THEN 'north' ELSE 'credit' END) FROM "
    "n";

MessageHeader Fetch(uint32_t query, int32_t rows) {
  MessageHeader header;
  header.COMMAND = kCmdFetch;
  header.QUERYHANDLE = query;
  header.ROWCOUNT = rows;
  return header;
}

// What the replies of one scan were.
struct Seen {
  std::string rows;    // every FETCH reply's plain payload, in order
  int compressed = 0;  // replies with rows that came gzip'd
  int plain = 0;       // and that came plain
};

// Reads a reply as it came and its plain payload.
void ReadRaw(kelm::Client& client, kelm::Reply* raw, std::string* plain) {
  ASSERT_TRUE(client.ReadReply(raw, false).ok());
  ASSERT_EQ(raw->header.PAYLOADLEN, static_cast<int32_t>(raw->payload.size()));
  if (raw->header.COMPRESSED == 1) {
    ASSERT_EQ(gzip::Inflate(raw->payload, *plain, kGzMaxOutput), GzResult::kOk);
    EXPECT_LT(raw->payload.size(), plain->size()) << "a compressed reply is smaller than its text";
  } else {
    *plain = raw->payload;
  }
}

class CompressionChoice : public ::testing::TestWithParam<bool> {
 protected:
  // Starts a server with `setting` (and the test's certificate for TLS).
  void Start(const std::string& setting) {
    const bool tls = GetParam();
    std::string ini = IniText({"DATABASENAME=t.db", "SECURITY=u|p", "REQUESTPAUSE=0", setting});
    if (tls) {
      ASSERT_TRUE(server_.Start({.ini = IniText({"STALLTIMEOUT=300"}), .listeners = 0})) << server_.error();
      server_.StopAndWait();
      const kelm::testing::TestCertificates certificates = kelm::testing::MakeTestCertificates(server_.dir());
      ASSERT_FALSE(certificates.caFile.empty()) << "the openssl command could not make certificates";
      ini += IniText({"TLSCERTIFICATE=" + certificates.certificateFile, "TLSKEY=" + certificates.keyFile});
    }
    ASSERT_TRUE(server_.Start({.ini = ini})) << server_.error() << server_.Stderr();
    client_ = ConnectTo(server_, {.tls = tls ? kelm::TlsMode::kRequire : kelm::TlsMode::kOff});
    ASSERT_TRUE(client_.connected());
    ASSERT_EQ(client_.TlsVersion().empty(), !tls);
    ASSERT_TRUE(client_.Use("u", "p", "t.db", &db_).ok());
  }

  // The scan of kQuery in FETCHes of kBatch rows, two always in flight.
  Seen Scan() {
    Seen seen;
    kelm::Query query;
    EXPECT_TRUE(client_.Select(db_, kQuery, &query).ok());
    EXPECT_TRUE(client_.SendMessage(Fetch(query.handle, kBatch), "").ok());
    for (bool end = false; !end;) {
      EXPECT_TRUE(client_.SendMessage(Fetch(query.handle, kBatch), "").ok());
      kelm::Reply raw;
      std::string plain;
      ReadRaw(client_, &raw, &plain);
      if (::testing::Test::HasFatalFailure()) return seen;
      end = raw.header.STATUS == kStatusEndOfRows;
      EXPECT_TRUE(end || raw.header.STATUS == kStatusOk) << raw.header.STATUS;
      if (!plain.empty()) (raw.header.COMPRESSED == 1 ? seen.compressed : seen.plain)++;
      seen.rows += plain;
    }
    kelm::Reply last;
    std::string rest;
    ReadRaw(client_, &last, &rest);  // the FETCH sent past the end
    EXPECT_EQ(last.header.STATUS, kStatusEndOfRows);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(client_.Finalize(query.handle).ok());
    return seen;
  }

  // A one-row reply of `bytes` bytes of one letter, which gzip shrinks to
  // almost nothing; whether it came compressed.
  bool SmallReplyCompressed(size_t bytes) {
    kelm::Query query;
    EXPECT_TRUE(
        client_
            .Select(db_, "SELECT substr(hex(zeroblob(1000)), 1, " + std::to_string(bytes - 1) + ")", &query)
            .ok());
    EXPECT_TRUE(client_.SendMessage(Fetch(query.handle, 10), "").ok());
    kelm::Reply raw;
    std::string plain;
    ReadRaw(client_, &raw, &plain);
    EXPECT_EQ(plain, std::string(bytes - 1, '0') + "\xFF");
    EXPECT_TRUE(client_.Finalize(query.handle).ok());
    return raw.header.COMPRESSED == 1;
  }

  TestServer server_;
  kelm::Client client_;
  uint32_t db_ = 0;
};

TEST_P(CompressionChoice, EveryChoiceDeliversTheSameRows) {
  struct Case {
    const char* setting;
    bool everyCompressed;  // every row reply came gzip'd
    bool noneCompressed;   // none did
    bool smallCompressed;  // a reply below the floor came gzip'd
  };
  const Case cases[] = {
      {"COMPRESSION=ON", true, false, true},
      {"COMPRESSION=OFF", false, true, false},
      // On loopback the server may choose either way for the large replies:
      // only the rows and the floor are certain.
      {"COMPRESSION=AUTO", false, false, false},
  };
  const std::string expected = ExpectedRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Start(c.setting);
    if (HasFatalFailure()) return;
    for (int scan = 0; scan < 2; ++scan) {
      const Seen seen = Scan();
      EXPECT_TRUE(seen.rows == expected)
          << "the rows differ (" << seen.rows.size() << " bytes against " << expected.size() << ")";
      if (c.everyCompressed) {
        EXPECT_EQ(seen.plain, 0);
      }
      if (c.noneCompressed) {
        EXPECT_EQ(seen.compressed, 0);
      }
    }
    EXPECT_EQ(SmallReplyCompressed(server::kLeastCompressedReply - 1), c.smallCompressed);
    EXPECT_EQ(server_.StopAndWait(), 0) << server_.Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CompressionChoice, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

}  // namespace
