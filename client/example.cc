// The client library's example from the README: connect, open a database,
// create and fill a table, read it back in batches, and disconnect.
// Usage: kelm_client_example HOST PORT USER PASSWORD DATABASE
#include <cstdio>
#include <cstdlib>

#include <kelm/kelm_client.h>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE\n", argv[0]);
    return 2;
  }
  kelm::Client client;
  kelm::Status status = client.Connect(argv[1], static_cast<uint16_t>(std::atoi(argv[2])));
  uint32_t db = 0;
  if (status.ok()) status = client.Use(argv[3], argv[4], argv[5], &db);
  if (status.ok())
    status = client.Exec(db, "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT)");
  if (status.ok()) status = client.Exec(db, "INSERT INTO notes (body) VALUES ('hello'), ('world')");

  kelm::Query query;
  if (status.ok()) status = client.Select(db, "SELECT id, body FROM notes", &query);
  kelm::RowBatch batch;
  if (status.ok()) {
    status = client.FetchEach(query, 1000, &batch, [](const kelm::RowBatch& rows) {
      for (size_t row = 0; row < rows.rows(); ++row) {
        std::printf("%.*s: %.*s\n", static_cast<int>(rows.value(row, 0).size()), rows.value(row, 0).data(),
                    static_cast<int>(rows.value(row, 1).size()), rows.value(row, 1).data());
      }
      return true;
    });
  }
  if (query.handle != 0) {
    const kelm::Status finalized = client.Finalize(query.handle);
    if (status.ok()) status = finalized;
  }
  if (!status.ok()) std::fprintf(stderr, "Error %d: %s\n", status.code, status.message.c_str());
  // Ends the session whatever happened before; the program's outcome is the
  // work's, so a failure here is not reported.
  (void)client.Disconnect(db);
  return status.ok() ? 0 : 1;
}
