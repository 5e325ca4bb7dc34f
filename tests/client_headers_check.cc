// The client library's installed headers, compiled as a user's program
// includes them (<kelm/...> from the installed layout), under the strictest
// warnings a user may build with. Built by CTest's client_headers test only.
#include <kelm/kelm_client.h>
#include <kelm/kelm_database.h>

#include <string>

int main() {
  kelm::ParameterRows rows;
  rows.AddRow(1, "x", 2.5, nullptr, kelm::Value::FromBlob("b"));
  kelm::ExecManyStream stream;  // not begun: takes no rows
  stream.AddRow(1, std::string("x"), 2.5f, true);
  return rows.size() == 1 ? 0 : 1;
}
