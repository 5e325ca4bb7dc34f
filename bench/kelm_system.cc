// Kelm Server as a system under test, through the client library.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/proc_stats.h"
#include "bench/systems.h"
#include "client/kelm_client.h"
#include "client/kelm_database.h"
#include "wire/values.h"

using namespace kelm;

namespace {

// Rows a point query asks for: enough that its one FETCH also reaches the end.
constexpr int32_t kPointFetchRows = 100;

kelm::TlsMode TlsOf(const KelmTarget& target) {
  return target.tls ? kelm::TlsMode::kRequire : kelm::TlsMode::kOff;
}

// W9 through the typed API: BEGIN, the rows streamed through one
// ExecManyStream (each bulk request runs while the next rows are made),
// COMMIT.
bool LoadRows(kelm::Database& db, int64_t rows, int64_t* loaded, std::string* error) {
  *loaded = 0;
  kelm::Status s = db.Exec("BEGIN");
  kelm::ExecManyStream stream;
  if (s.ok()) s = db.BeginExecMany("INSERT INTO w9 VALUES (?, ?, ?, ?)", &stream);
  RowGenerator generator(TextKind::kWords);
  BenchRow row;
  for (int64_t i = 0; s.ok() && stream.status().ok() && i < rows; ++i) {
    generator.Next(&row);
    stream.AddRow(row.id, row.text, std::strtod(row.real.c_str(), nullptr), row.number);
  }
  kelm::ExecResult changed;
  if (s.ok()) s = stream.Finish(&changed);
  *loaded = changed.changes;
  if (s.ok()) s = db.Exec("COMMIT");
  if (!s.ok()) {
    *error = "kelm bulk load: " + s.ToString();
    (void)db.Exec("ROLLBACK");
  }
  return s.ok();
}

class KelmConnection : public BenchConnection {
 public:
  explicit KelmConnection(const KelmTarget& target)
      : target_(target), client_(kelm::ClientOptions{.tls = TlsOf(target)}) {}

  // Says goodbye so that the server closes the database this connection
  // opened: a connection that just drops keeps it open on the server.
  ~KelmConnection() override {
    if (client_.connected()) (void)client_.Disconnect(db_);
  }

  bool Open(Purpose purpose) {
    kelm::Status s = client_.Connect("127.0.0.1", target_.port);
    if (s.ok()) {
      s = purpose == Purpose::kBare ? client_.ValidateUser(target_.user, target_.password)
                                    : client_.Use(target_.user, target_.password, target_.database, &db_);
    }
    return s.ok() || Fail("kelm connect: " + s.ToString());
  }

  bool Scan(std::string_view sql, int32_t batch, ScanTotals* totals) override {
    kelm::Query query;
    kelm::Status s = client_.Select(db_, sql, &query);
    if (s.ok()) s = Read(query, batch, totals);
    if (query.handle != 0 && client_.connected()) {
      const kelm::Status finalized = client_.Finalize(query.handle);
      if (s.ok()) s = finalized;
    }
    return s.ok() || Fail("kelm scan: " + s.ToString());
  }

  bool Query(std::string_view sql, int64_t* rows) override {
    ScanTotals totals;
    kelm::Query query;
    kelm::Status s = client_.Select(db_, sql, &query);
    if (s.ok()) s = Read(query, kPointFetchRows, &totals);
    if (query.handle != 0 && client_.connected()) {
      const kelm::Status finalized = client_.Finalize(query.handle);
      if (s.ok()) s = finalized;
    }
    *rows = totals.rows;
    return s.ok() || Fail("kelm query: " + s.ToString());
  }

  bool Exec(std::string_view sql) override {
    const kelm::Status s = client_.Exec(db_, sql);
    return s.ok() || Fail("kelm exec: " + s.ToString());
  }

  bool BulkLoad(int64_t rows, int64_t* loaded) override {
    if (!load_.open()) {
      const kelm::Status s = kelm::Database::Open({.port = target_.port,
                                                   .user = target_.user,
                                                   .password = target_.password,
                                                   .database = target_.database,
                                                   .tls = TlsOf(target_)},
                                                  &load_);
      if (!s.ok()) return Fail("kelm connect: " + s.ToString());
    }
    std::string error;
    return LoadRows(load_, rows, loaded, &error) || Fail(error);
  }

  pid_t ServingPid() const override { return target_.pid; }

  bool SendUnread(std::string_view sql) override {
    kelm::MessageHeader request;
    request.COMMAND = kelm::kCmdSelect;
    request.DBHANDLE = db_;
    request.PAYLOADLEN = static_cast<int32_t>(sql.size());
    const kelm::Status s = client_.SendMessage(request, sql);
    return s.ok() || Fail("kelm send: " + s.ToString());
  }

  bool ReadUnread(int64_t* bytes) override {
    kelm::Reply reply;
    kelm::Status s = client_.ReadReply(&reply);
    if (s.ok()) s = kelm::Status::FromServer(reply.header.STATUS);
    std::vector<std::string> names;
    if (s.ok()) s = kelm::ParseColumnHeader(reply.payload, &names);
    *bytes = 0;
    for (const std::string& name : names) *bytes += static_cast<int64_t>(name.size());
    if (reply.header.QUERYHANDLE != 0 && client_.connected()) {
      const kelm::Status finalized = client_.Finalize(reply.header.QUERYHANDLE);
      if (s.ok()) s = finalized;
    }
    return s.ok() || Fail("kelm unread reply: " + s.ToString());
  }

  uint16_t ServingPort() const override { return target_.port; }

 private:
  // FETCH through the library's row batches, as an application reads: each
  // value is looked at, while the next FETCH is on its way.
  kelm::Status Read(const kelm::Query& query, int32_t batch, ScanTotals* totals) {
    return client_.FetchEach(query, batch, &batch_, [totals](const kelm::RowBatch& rows) {
      for (size_t r = 0; r < rows.rows(); ++r) {
        for (size_t c = 0; c < rows.columns(); ++c) totals->valueBytes += rows.value(r, c).size();
      }
      totals->rows += rows.rows();
      totals->wireBytes += static_cast<int64_t>(kHeaderSize + rows.wireSize());
      totals->plainBytes += static_cast<int64_t>(kHeaderSize + rows.payload().size());
      return true;
    });
  }

  KelmTarget target_;
  kelm::Client client_;
  uint32_t db_ = 0;
  kelm::RowBatch batch_;
  kelm::Database load_;  // W9's connection through the typed API, opened by its first load
};

// The same through the protocol's extension: a point query is one QUERY with
// the key bound as a parameter, answered with its row in the same reply.
class KelmOneTripConnection : public BenchConnection {
 public:
  explicit KelmOneTripConnection(const KelmTarget& target) : target_(target) {}

  bool Open() {
    const kelm::Status s = kelm::Database::Open({.port = target_.port,
                                                 .user = target_.user,
                                                 .password = target_.password,
                                                 .database = target_.database,
                                                 .tls = TlsOf(target_)},
                                                &db_);
    if (s.ok() && !db_.extended()) return Fail("kelm: the server offers no extension");
    return s.ok() || Fail("kelm connect: " + s.ToString());
  }

  // Through the streaming QUERY, `batch` rows a reply, each value read as an
  // application reads it. Like the library's FetchEach for the original
  // rows, the next FETCH goes out as soon as a reply says rows remain, so
  // that the server steps the next rows while this reply's are read.
  bool Scan(std::string_view sql, int32_t batch, ScanTotals* totals) override {
    kelm::Client& client = db_.client();
    kelm::Reply reply;
    kelm::Status s = StreamingQuery(sql, batch, &reply);
    if (!s.ok()) return Fail("kelm query: " + s.ToString());
    kelm::wire::Reader header(reply.payload);
    uint32_t columns = 0;
    std::string_view name, declared;
    bool good = header.U32(&columns);
    for (uint32_t i = 0; good && i < columns; ++i) good = header.Bytes(&name) && header.Bytes(&declared);
    if (!good) return Fail("kelm query: a malformed column header");
    size_t at = header.position();
    const uint32_t query = reply.header.QUERYHANDLE;
    kelm::MessageHeader fetch;
    fetch.COMMAND = kelm::kCmdFetch;
    fetch.QUERYHANDLE = query;
    fetch.ROWCOUNT = batch;
    bool more = query != 0;
    if (more) s = client.Send(fetch, {});
    while (s.ok()) {
      kelm::wire::Reader rows(std::string_view(reply.payload).substr(at));
      kelm::WireValue value;
      while (!rows.AtEnd()) {
        for (uint32_t column = 0; column < columns; ++column) {
          if (!rows.Value(&value)) return Fail("kelm query: a malformed row");
          totals->valueBytes += static_cast<int64_t>(value.bytes.size());
        }
        ++totals->rows;
      }
      totals->wireBytes += static_cast<int64_t>(kelm::kHeaderSize + reply.payload.size());
      if (!more) break;
      s = client.ReadReply(&reply);
      if (!s.ok()) break;
      at = 0;
      more = reply.header.STATUS == kelm::kStatusOk;
      if (more) {
        s = client.Send(fetch, {});
      } else if (reply.header.STATUS != kelm::kStatusEndOfRows) {
        s = kelm::Status::FromServer(reply.header.STATUS);
      }
    }
    if (query != 0 && client.connected()) {
      const kelm::Status finalized = client.Finalize(query);
      if (s.ok()) s = finalized;
    }
    return s.ok() || Fail("kelm query: " + s.ToString());
  }

  bool FirstReply(std::string_view sql, int32_t batch, double* seconds) override {
    kelm::Reply reply;
    const auto start = std::chrono::steady_clock::now();
    kelm::Status s = StreamingQuery(sql, batch, &reply);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s.ok() && reply.header.QUERYHANDLE != 0) s = db_.client().Finalize(reply.header.QUERYHANDLE);
    return s.ok() || Fail("kelm first reply: " + s.ToString());
  }

  bool Query(std::string_view sql, int64_t* rows) override { return Read(sql, {}, rows); }

  bool PointQuery(int64_t key, int64_t* rows) override {
    return Read("SELECT * FROM t WHERE id = ?", {key}, rows);
  }

  bool Exec(std::string_view sql) override { return Exec(sql, {}); }

  bool InsertRow(std::string_view text, std::string_view real, int64_t number) override {
    return Exec("INSERT INTO w4 (txt, val, num) VALUES (?, ?, ?)",
                {text, std::stod(std::string(real)), number});
  }

  bool TpcbTransaction(int64_t aid, int64_t tid, int64_t bid, int64_t delta) override {
    const bool done =
        Exec("BEGIN", {}) &&
        Exec("UPDATE pgbench_accounts SET abalance = abalance + ? WHERE aid = ?", {delta, aid}) &&
        Exec("UPDATE pgbench_tellers SET tbalance = tbalance + ? WHERE tid = ?", {delta, tid}) &&
        Exec("UPDATE pgbench_branches SET bbalance = bbalance + ? WHERE bid = ?", {delta, bid}) &&
        Exec(
            "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (?, ?, ?, ?, "
            "CURRENT_TIMESTAMP)",
            {tid, bid, aid, delta}) &&
        Exec("COMMIT", {});
    if (!done) {
      const std::string why = error();
      (void)db_.Exec("ROLLBACK");
      Fail(why);
    }
    return done;
  }

  bool BulkLoad(int64_t rows, int64_t* loaded) override {
    std::string error;
    return LoadRows(db_, rows, loaded, &error) || Fail(error);
  }

  pid_t ServingPid() const override { return target_.pid; }

 private:
  // Sends `sql` as a QUERY asking `batch` rows and reads its first reply; a
  // status other than success becomes the failure.
  kelm::Status StreamingQuery(std::string_view sql, int32_t batch, kelm::Reply* reply) {
    std::string payload;
    kelm::wire::AppendRequest(&payload, sql, {});
    kelm::MessageHeader request;
    request.COMMAND = kelm::kCmdQuery;
    request.DBHANDLE = db_.handle();
    request.ROWCOUNT = batch;
    kelm::Status s = db_.client().Call(request, payload, reply);
    if (s.ok() && reply->header.STATUS != kelm::kStatusOk) s = kelm::Status::FromServer(reply->header.STATUS);
    return s;
  }

  bool Exec(std::string_view sql, const kelm::Parameters& parameters) {
    const kelm::Status s = db_.Exec(sql, parameters);
    return s.ok() || Fail("kelm exec: " + s.ToString());
  }

  bool Read(std::string_view sql, const kelm::Parameters& parameters, int64_t* rows) {
    *rows = 0;
    kelm::Rows result;
    kelm::Status s = db_.Query(sql, parameters, &result);
    if (s.ok()) {
      for (const kelm::Row& row : result) {
        (void)row;
        ++*rows;
      }
      s = result.status();
    }
    return s.ok() || Fail("kelm query: " + s.ToString());
  }

  KelmTarget target_;
  kelm::Database db_;
};

class KelmSystem : public BenchSystem {
 public:
  explicit KelmSystem(KelmTarget target) : target_(std::move(target)) {}

  std::unique_ptr<BenchConnection> Connect(Purpose purpose, std::string* error) override {
    if (target_.oneTrip && purpose != Purpose::kBare) {
      auto connection = std::make_unique<KelmOneTripConnection>(target_);
      if (connection->Open()) return connection;
      *error = connection->error();
      return nullptr;
    }
    auto connection = std::make_unique<KelmConnection>(target_);
    if (connection->Open(purpose)) return connection;
    *error = connection->error();
    return nullptr;
  }

  Footprint Serving() const override {
    const ProcessStatus status = ReadProcessStatus(target_.pid);
    return Footprint{status.rssKb, status.threads};
  }

  double CpuSeconds() const override { return ReadCpuSeconds(target_.pid); }

 private:
  KelmTarget target_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakeKelmSystem(KelmTarget target) {
  return std::make_unique<KelmSystem>(std::move(target));
}
