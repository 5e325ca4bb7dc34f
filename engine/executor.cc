#include "engine/executor.h"

#include <sqlite3.h>

#include "api/kelmsqlite.h"
#include "engine/hardening.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "engine/result_tables.h"
#include "platform/bytestring.h"
#include "platform/clock.h"
#include "protocol/login_log.h"
#include "protocol/reply.h"
#include "protocol/wire.h"
#include "server/state.h"
#include "services/memory.h"
#include "services/sql.h"
#include "services/text.h"

namespace kelm::server {

namespace {

// The first access record granting `database` to `user` with `password`: the
// name compared without regard to ASCII letter case, the user name and
// password byte for byte.
const AccessRecord* FindAccess(std::string_view user, std::string_view password,
                               std::string_view database) {
  for (ListEntry* entry = list::GetFirst(g_accessTable); entry; entry = list::GetNext(entry)) {
    auto* access = list::Record<AccessRecord>(entry);
    if (text::EqualNoCase(database, access->databaseName) && user == access->userName &&
        password == access->password) {
      return access;
    }
  }
  return nullptr;
}

// The UTF-16 form, in host byte order, of a name held as UTF-8; false when
// the bytes are not valid UTF-8.
bool Utf16Name(std::string_view utf8, std::string& utf16) {
  utf16.clear();
  auto put = [&utf16](char16_t unit) { utf16.append(reinterpret_cast<const char*>(&unit), sizeof unit); };
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > utf8.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x10000) {
      put(static_cast<char16_t>(code));
    } else {
      put(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return true;
}

int32_t Answer(int32_t connection, int32_t status, uint32_t database, uint32_t query = 0,
               std::string_view payload = {}) {
  SendResultToClient(connection, status, database, query, payload);
  return status;
}

int32_t Use(std::string_view requestText, int32_t openFlag, int32_t connection,
            const ClientConnectionPtr& client) {
  std::string_view user = text::Field(requestText, 1, kFieldSeparator);
  std::string_view password = text::Field(requestText, 2, kFieldSeparator);
  std::string_view database = text::Field(requestText, 3, kFieldSeparator);
  const AccessRecord* access = FindAccess(user, password, database);
  if (!access) {
    LogRefusedLogin("USE", connection, user, database);
    return Answer(connection, kStatusAccessDenied, 0);
  }

  // The file opened is the one the configuration granted, under its own
  // spelling; the client's only has to match it without regard to case. A
  // non-zero open flag asks for the UTF-16 open (which also makes a new
  // database UTF-16), so the granted name is handed over in that form; a
  // name that is not UTF-8 has no such form and is opened as it stands.
  std::string_view name = access->databaseName;
  std::string wide;
  if (openFlag != 0 && !Utf16Name(name, wide)) openFlag = 0;
  uint32_t handle = 0;
  int32_t status = sql::OpenWithSettings(openFlag != 0 ? std::string_view(wide) : name, &handle, openFlag);
  if (status != SQLITE_OK) return Answer(connection, status, 0);
  status = HardenConnection(handle, access);
  if (status != SQLITE_OK) {
    sql::CommitAndClose(&handle);
    return Answer(connection, status, 0);
  }
  client->AddProof(user, password);
  return Answer(connection, kStatusOk, RegisterDatabase(handle, access, client)->handle);
}

int32_t Exec(std::string_view sql, const OpenDatabase& opened, int32_t connection) {
  return Answer(connection, RunClientSql(opened.connection, sql), opened.handle);
}

int32_t Select(std::string_view query, const OpenDatabasePtr& opened, int32_t rowCount,
               int32_t connection) {
  uint32_t database = opened->connection;  // the SQLite connection's handle
  result_tables::Retry(database);
  std::string table = result_tables::NewName(database, GetTickCount());
  std::string create = "CREATE TEMP TABLE " + table + " AS ";
  create.append(query);
  int32_t status = RunClientSql(database, create);
  if (status != SQLITE_OK) {
    // A text of several statements may have made the table before one failed.
    result_tables::Drop(database, std::move(table));
    return Answer(connection, status, opened->handle);
  }

  std::string reader = "SELECT * FROM " + table + ";";
  char* readerText = bytestring::Alloc(reader.data(), reader.size());
  uint32_t statement = 0;
  status = SQLPREPARE(database, &readerText, &statement);
  bytestring::Free(readerText);
  if (status != SQLITE_OK) {
    result_tables::Drop(database, std::move(table));
    return Answer(connection, status, opened->handle);
  }

  QueryRecord* record = sql::NewQueryRecord(database, statement, rowCount, 0);
  int32_t columns = sql::ColumnCount(statement);
  if (!record) {
    SQLFINALIZE(statement);
    result_tables::Drop(database, std::move(table));
    return Answer(connection, kStatusOk, opened->handle);
  }
  // Complete before queries::Add makes it reachable: another connection entitled
  // to the database may FETCH it at once.
  record->columnCount = columns;
  uint32_t queryHandle = queries::Add(record, table, opened);

  std::string header(sizeof(int32_t), '\0');
  wire::Put32(reinterpret_cast<unsigned char*>(header.data()), static_cast<uint32_t>(columns));
  size_t used = header.size();
  static constexpr char kTerminator = kColumnTerminator;
  for (int32_t column = 0; column < columns; ++column) {
    std::string name = sql::ColumnName(statement, column);
    used = AppendStr2(used, header, name.data(), name.size());
    used = AppendStr2(used, header, &kTerminator, 1);
  }
  header.resize(used);
  return Answer(connection, kStatusOk, opened->handle, queryHandle, header);
}

}  // namespace

int32_t ExecuteRequest(int32_t command, std::string_view requestText, int32_t openFlag,
                       uint32_t databaseHandle, int32_t rowCount, int32_t connection,
                       const ClientConnectionPtr& client) {
  if (command == kCmdUse) return Use(requestText, openFlag, connection, client);
  // A handle this connection is not entitled to is answered as one that does
  // not exist, so a stranger learns nothing from the answer.
  OpenDatabasePtr opened = UseDatabase(databaseHandle, client);
  if (!opened) return Answer(connection, kStatusNoDatabase, databaseHandle);
  if (command == kCmdExec) return Exec(requestText, *opened, connection);
  return Select(requestText, opened, rowCount, connection);
}

}  // namespace kelm::server
