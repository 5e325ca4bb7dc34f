#include "engine/query_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/extension.h"
#include "engine/on_connection.h"
#include "engine/typed_row.h"
#include "services/sql.h"
#include "services/sqlite_memory.h"
#include "wire/wire.h"

namespace kelm::server {

namespace {

// Whether the main database of `db` is in WAL mode.
bool InWalMode(sqlite3* db) {
  bool wal = false;
  sqlite3_exec(
      db, "PRAGMA main.journal_mode",
      [](void* out, int columns, char** values, char**) {
        *static_cast<bool*>(out) = columns > 0 && values[0] && sqlite3_stricmp(values[0], "wal") == 0;
        return 0;
      },
      &wal, nullptr);
  return wal;
}

// Room reserved at once for a reply's rows, once a second row shows that
// there is more than one: enough for the rows asked for if they are like it,
// within a bound, so that a large ROWCOUNT does not reserve much before
// anything is known. A point query's one row never reserves for the ROWCOUNT
// it asked: a block that large comes from mmap and goes back with munmap,
// and those take the process's address-space lock, where the sessions of
// many clients' point queries would queue.
constexpr size_t kMaxReserve = 16u * 1024 * 1024;

}  // namespace

QueryStream::QueryStream(OpenDatabasePtr owner, sqlite3_stmt* statement, std::string sql,
                         const ClientConnectionPtr& maker)
    : owner_(std::move(owner)),
      sql_(std::move(sql)),
      share_(maker->memory),
      maker_(maker.get()),
      since_(std::chrono::steady_clock::now()),
      statement_(statement) {}

QueryStream::QueryStream(OpenDatabasePtr owner, int32_t failed, std::string failure,
                         const ClientConnectionPtr& maker)
    : owner_(std::move(owner)),
      share_(maker->memory),
      maker_(maker.get()),
      since_(std::chrono::steady_clock::now()),
      statement_(nullptr),
      failed_(failed),
      failure_(std::move(failure)),
      holding_(false) {}

void QueryStream::Start() {
  sqlite3* db = sql::DatabaseOf(owner_->connection);
  wal_ = InWalMode(db);
  owner_->streams.push_back(this);
  if (!wal_) owner_->file->ListHeldRead(shared_from_this(), db);
}

void QueryStream::EndStatement() {
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (!statement) return;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // The cache may have prepared the same text again meanwhile.
  if (!owner_->connectionClosed && !owner_->statements.Find(sql_)) {
    owner_->statements.Add(sql_, statement);
  } else {
    sqlite3_finalize(statement);
  }
  std::erase(owner_->streams, this);
  if (!wal_) owner_->file->UnlistHeldRead(this);
  holding_.store(false, std::memory_order_release);
}

void QueryStream::KeepFailure(int32_t code) {
  Reply reply = SqliteFailure(sql::DatabaseOf(owner_->connection), code, owner_->handle);
  failed_ = reply.status;
  failure_ = std::move(reply.payload);
}

int32_t StepTypedRows(sqlite3_stmt* statement, uint32_t database, int32_t wanted, size_t limit,
                      std::vector<WireValue>* values, std::string* rows, std::string* failure) {
  int32_t given = 0;
  for (;;) {
    size_t bytes = 0;
    if (ReadTypedRow(statement, values, &bytes) != SQLITE_OK) {
      Reply reply = SqliteFailure(sqlite3_db_handle(statement), SQLITE_NOMEM, database);
      *failure = std::move(reply.payload);
      return reply.status;
    }
    if (bytes > kMaxPayload) {
      *failure = wire::FailurePayload(SQLITE_TOOBIG, kRowTooLarge);
      return SQLITE_TOOBIG;
    }
    // The row that would pass the limit waits for the next FETCH.
    if (rows->size() + bytes > limit) return kStatusOk;
    if (given == 1) {
      rows->reserve(std::min(
          {limit, rows->size() + kMaxReserve, rows->size() + bytes * static_cast<size_t>(wanted - 1)}));
    }
    const size_t at = rows->size();
    rows->resize(at + bytes);
    auto* out = reinterpret_cast<unsigned char*>(rows->data() + at);
    for (const WireValue& value : *values) out = wire::PutValue(out, value);
    ++given;
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) return kStatusEndOfRows;
    if (step != SQLITE_ROW) {
      Reply reply = SqliteFailure(sqlite3_db_handle(statement), step, database);
      *failure = std::move(reply.payload);
      return reply.status;
    }
    if (given >= wanted) return kStatusOk;
  }
}

int32_t QueryStream::Fetch(int32_t wanted, size_t limit, std::string* rows, std::string* failure) {
  const size_t before = rows->size();
  if (statement_ && wanted > 0) {
    std::string failed;
    const int32_t status = StepTypedRows(statement_, owner_->handle, wanted, limit, &values_, rows, &failed);
    if (status == kStatusOk) return kStatusOk;
    EndStatement();
    if (status == kStatusEndOfRows) return kStatusEndOfRows;
    failed_ = status;
    failure_ = std::move(failed);
  } else if (statement_) {
    return kStatusOk;
  }
  // What was let go: the row the statement stood on, then the rest.
  if (!heldRow_.empty()) {
    if (wanted <= 0 || rows->size() + heldRow_.size() > limit) return kStatusOk;
    rows->append(heldRow_);
    std::string().swap(heldRow_);
    --wanted;
  }
  if (held_ && !held_->Drained()) {
    if (wanted <= 0) return kStatusOk;
    std::string more;
    held_->Fetch(wanted, limit - rows->size(), &more);
    rows->append(more);
    if (!held_->Drained()) return kStatusOk;
  }
  held_.reset();
  if (!failed_) return kStatusEndOfRows;
  // The failure is the answer of the FETCH that reaches it: the one after
  // the rows before it.
  if (rows->size() > before) return kStatusOk;
  *failure = failure_;
  return *failed_;
}

bool QueryStream::LetGo() {
  MutexLock use(owner_->useLock);
  AssertTurnHeld(*owner_->file, TurnMode::kShared);
  if (owner_->connectionClosed || !statement_) return false;
  sqlite3* db = sql::DatabaseOf(owner_->connection);
  // What SQLite allocates for the stream's steps is its client's, whoever's
  // thread steps them.
  sqlite_memory::SqliteCharge charge(share_.get());
  size_t bytes = 0;
  if (ReadTypedRow(statement_, &values_, &bytes) != SQLITE_OK) {
    KeepFailure(SQLITE_NOMEM);
  } else if (bytes > kMaxPayload) {
    failed_ = SQLITE_TOOBIG;
    failure_ = wire::FailurePayload(SQLITE_TOOBIG, kRowTooLarge);
  } else {
    heldRow_.resize(bytes);
    auto* out = reinterpret_cast<unsigned char*>(heldRow_.data());
    for (const WireValue& value : values_) out = wire::PutValue(out, value);
    auto held = std::make_unique<ResultSet>(share_);
    const int32_t status = held->AppendRows(statement_, RowForm::kTyped);
    if (status == SQLITE_NOMEM) {
      // The memory account cannot hold the rest: the next FETCH says so.
      std::string().swap(heldRow_);
      KeepFailure(SQLITE_NOMEM);
    } else {
      // The rows held before a failure are answered first, then the
      // failure. SQLite's own SQLITE_TOOBIG (a value past its length limit)
      // is its connection's last error; the result set's is a row no reply
      // may carry.
      held_ = std::move(held);
      if (status == SQLITE_TOOBIG && (sqlite3_extended_errcode(db) & 0xFF) != SQLITE_TOOBIG) {
        failed_ = SQLITE_TOOBIG;
        failure_ = wire::FailurePayload(SQLITE_TOOBIG, kRowTooLarge);
      } else if (status != SQLITE_OK) {
        KeepFailure(status);
      }
    }
  }
  EndStatement();
  NoteTransactionOf(*owner_);
  return true;
}

void QueryStream::LetGoIfHeldSince(std::chrono::steady_clock::time_point before) {
  if (!holding() || since_ >= before) return;
  FileTurn turn(*owner_->file, TurnMode::kShared);
  LetGo();
}

void QueryStream::Stop(int32_t status) {
  EndStatement();
  held_.reset();
  std::string().swap(heldRow_);
  failed_ = status;
  failure_ = status == kStatusNoQuery ? std::string() : wire::FailurePayload(status, sqlite3_errstr(status));
}

void QueryStream::Release() {
  FileTurn turn(*owner_->file, TurnMode::kShared);
  MutexLock use(owner_->useLock);
  AssertTurnHeld(*owner_->file, TurnMode::kShared);
  const bool active = statement_ != nullptr;
  Stop(kStatusNoQuery);
  if (active && !owner_->connectionClosed) {
    NoteTransactionOf(*owner_);
  }
}

void NoteTransactionOf(OpenDatabase& opened) {
  sqlite3* db = sql::DatabaseOf(opened.connection);
  const bool walReads = !opened.streams.empty() &&
                        std::all_of(opened.streams.begin(), opened.streams.end(),
                                    [](const QueryStream* stream) { return stream->wal(); }) &&
                        sqlite3_get_autocommit(db) != 0;
  opened.file->NoteTransactionState(db, walReads);
}

void StopStreams(OpenDatabase& opened, int32_t status) {
  const std::vector<QueryStream*> streams = opened.streams;
  for (QueryStream* stream : streams) stream->Stop(status);
}

ClientWatch::ClientWatch(sqlite3* db, const ClientConnection& client)
    : db_(db), client_(client), nextAsk_(std::chrono::steady_clock::now() + kAskEvery) {
  if (client_.gone) sqlite3_progress_handler(db_, kProgressSteps, OnProgress, this);
}

ClientWatch::~ClientWatch() {
  if (client_.gone) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int ClientWatch::OnProgress(void* watch) {
  auto* self = static_cast<ClientWatch*>(watch);
  const auto now = std::chrono::steady_clock::now();
  if (now < self->nextAsk_) return 0;
  self->nextAsk_ = now + kAskEvery;
  return self->client_.gone() ? 1 : 0;
}

Reply FetchStream(QueryStream& stream, int32_t wanted, size_t limit, const ClientConnection& client) {
  OpenDatabase& owner = *stream.owner();
  Reply reply = OnConnection(owner, TurnMode::kShared, ArrivalTicket(owner), [&]() -> Reply {
    const ClientWatch watch(sql::DatabaseOf(owner.connection), client);
    std::string rows;
    std::string failure;
    const int32_t status = stream.Fetch(wanted, limit, &rows, &failure);
    if (status == kStatusOk || status == kStatusEndOfRows) return Reply{status, 0, 0, std::move(rows)};
    return Reply{status, 0, 0, std::move(failure)};
  });
  // A FETCH dropped while it waited (a CANCEL) ran nothing and carries no
  // text yet.
  if (reply.status == SQLITE_INTERRUPT && reply.payload.empty()) {
    reply.payload = wire::FailurePayload(reply.status, sqlite3_errstr(reply.status));
  }
  return reply;
}

}  // namespace kelm::server
