// Fuzz target: the configuration reader. Each input is written as a
// kelmserver.ini and read into the process-wide state; the reader must
// accept any bytes, leave every text field of an access record
// NUL-terminated within its size, and never make the request pause negative.
// Everything it built is released again after each input.
//
// Host names in the input are looked up as numeric addresses only (see
// getaddrinfo below), so that the fuzzer never waits for, or talks to, a
// name server.
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/config.h"
#include "server/state.h"
#include "services/list.h"
#include "services/memory.h"
#include "tests/fuzz/fuzz_target.h"

using namespace kelm;
using namespace kelm::server;

// The configuration reader's name lookups end here rather than in the C
// library: the same lookup, limited to numeric host addresses.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, found);
}

namespace {

// A directory of its own for the file the reader reads; removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-config-fuzz-XXXXXX").string();
    FuzzCheck(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/kelmserver.ini";
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

bool Terminated(const char* field, size_t size) { return ::strnlen(field, size) < size; }

// Releases every record and list the reader made, and puts the settings back
// to their state before any configuration was read.
void ForgetConfiguration() {
  for (List* list : {g_listenerList, g_accessTable, g_connectionList}) {
    for (ListEntry* entry = list::GetFirst(list); entry; entry = list::GetNext(entry)) {
      void* record = list::Record<void>(entry);
      MemFree(record);
    }
  }
  g_listenerList = list::Destroy(g_listenerList);
  g_accessTable = list::Destroy(g_accessTable);
  g_connectionList = list::Destroy(g_connectionList);
  g_portSetting = 0;
  g_busyTimeout = 0;
  g_idleTimeout = 0;
  g_requestPause = kDefaultRequestPause;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file;
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FuzzCheck(out.good(), "cannot write the configuration file");
  }

  FuzzCheck(ReadConfigurationFile(file.path()) == 1, "an existing file was not read");
  FuzzCheck(g_listenerList && g_accessTable && g_connectionList, "a list was not made");
  for (ListEntry* entry = list::GetFirst(g_accessTable); entry; entry = list::GetNext(entry)) {
    const auto* access = list::Record<AccessRecord>(entry);
    FuzzCheck(Terminated(access->databaseName, sizeof access->databaseName) &&
                  Terminated(access->userName, sizeof access->userName) &&
                  Terminated(access->password, sizeof access->password),
              "an access record's text is not NUL-terminated within its field");
  }
  FuzzCheck(g_requestPause >= 0, "the request pause is negative");
  FuzzCheck(list::GetCount(g_connectionList) == 0, "the connection list is not empty");
  ForgetConfiguration();
  return 0;
}
