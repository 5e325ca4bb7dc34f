// Kelm Server as a system under test, through the client library.
#include <algorithm>
#include <cstring>

#include "bench/proc_stats.h"
#include "bench/systems.h"
#include "client/kelm_client.h"

using namespace kelm;

namespace {

// Rows a point query asks for: enough that its one FETCH also reaches the end.
constexpr int32_t kPointFetchRows = 100;

class KelmConnection : public BenchConnection {
 public:
  explicit KelmConnection(const KelmTarget& target) : target_(target) {}

  // Says goodbye so that the server closes the database this connection
  // opened: a connection that just drops keeps it open on the server.
  ~KelmConnection() override {
    if (client_.connected()) client_.Disconnect(db_);
  }

  bool Open(Purpose purpose) {
    kelm::Status s = client_.Connect("127.0.0.1", target_.port);
    if (s.ok()) {
      s = purpose == Purpose::kBare ? client_.ValidateUser(target_.user, target_.password)
                                    : client_.Use(target_.user, target_.password, target_.database, &db_);
    }
    return s.ok() || Fail("kelm connect: " + s.ToString());
  }

  bool Scan(std::string_view sql, int32_t batch, ScanMode mode, ScanTotals* totals) override {
    kelm::Query query;
    kelm::Status s = client_.Select(db_, sql, &query);
    if (s.ok()) s = mode == ScanMode::kWire ? ReadCountingWire(query, batch, totals) : Read(query, batch, totals);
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

  pid_t ServingPid() const override { return target_.pid; }

 private:
  // FETCH through the library's row batches, as an application reads.
  kelm::Status Read(const kelm::Query& query, int32_t batch, ScanTotals* totals) {
    batch_.Clear();
    while (!batch_.reachedEnd()) {
      kelm::Status s = client_.Fetch(query, batch, &batch_);
      if (!s.ok()) return s;
      for (size_t r = 0; r < batch_.rows(); ++r) {
        for (size_t c = 0; c < batch_.columns(); ++c) totals->valueBytes += batch_.value(r, c).size();
      }
      totals->rows += batch_.rows();
    }
    return kelm::Status();
  }

  // FETCH as raw requests, so that each reply's length on the wire is seen
  // beside its decompressed length; the values are split as RowBatch does.
  kelm::Status ReadCountingWire(const kelm::Query& query, int32_t batch, ScanTotals* totals) {
    MessageHeader request;
    request.COMMAND = kCmdFetch;
    request.QUERYHANDLE = query.handle;
    request.ROWCOUNT = batch;
    const size_t columns = std::max<size_t>(query.columns.size(), 1);
    for (;;) {
      kelm::Status s = client_.Call(request, {}, &reply_);
      if (!s.ok()) return s;
      if (reply_.header.STATUS != kStatusOk && reply_.header.STATUS != kStatusEndOfRows) {
        return kelm::Status::FromServer(reply_.header.STATUS);
      }
      totals->wireBytes += static_cast<int64_t>(kHeaderSize) + reply_.header.PAYLOADLEN;
      totals->plainBytes += static_cast<int64_t>(kHeaderSize + reply_.payload.size());
      int64_t values = 0;
      const char* at = reply_.payload.data();
      const char* const stop = at + reply_.payload.size();
      while (at < stop) {
        const char* end = static_cast<const char*>(std::memchr(at, kColumnTerminator, stop - at));
        if (end == nullptr) return kelm::Status{kelm::kErrorProtocol, "row data ends inside a value"};
        totals->valueBytes += end - at;
        ++values;
        at = end + 1;
      }
      totals->rows += values / static_cast<int64_t>(columns);
      if (reply_.header.STATUS == kStatusEndOfRows) return kelm::Status();
    }
  }

  KelmTarget target_;
  kelm::Client client_;
  uint32_t db_ = 0;
  kelm::RowBatch batch_;
  kelm::Reply reply_;
};

class KelmSystem : public BenchSystem {
 public:
  explicit KelmSystem(KelmTarget target) : target_(std::move(target)) {}

  std::unique_ptr<BenchConnection> Connect(Purpose purpose, std::string* error) override {
    auto connection = std::make_unique<KelmConnection>(target_);
    if (connection->Open(purpose)) return connection;
    *error = connection->error();
    return nullptr;
  }

  Footprint Serving() const override {
    const ProcessStatus status = ReadProcessStatus(target_.pid);
    return Footprint{status.rssKb, status.threads};
  }

 private:
  KelmTarget target_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakeKelmSystem(KelmTarget target) {
  return std::make_unique<KelmSystem>(std::move(target));
}
