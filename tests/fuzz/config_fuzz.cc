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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file;
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FuzzCheck(out.good(), "cannot write the configuration file");
  }

  Configuration configuration;
  FuzzCheck(ReadConfigurationFile(file.path(), &configuration) == 1, "an existing file was not read");
  for (const Grant& grant : configuration.grants) {
    FuzzCheck(grant.databaseName.size() <= kMaxDatabaseName && grant.userName.size() <= kMaxUserName &&
                  grant.password.size() <= kMaxPassword,
              "a grant's text is longer than its field");
    FuzzCheck(grant.userName.find('\0') == std::string::npos &&
                  grant.password.find('\0') == std::string::npos &&
                  grant.databaseName.find('\0') == std::string::npos,
              "a grant's text holds a NUL byte");
  }
  FuzzCheck(configuration.requestPause >= 0, "the request pause is negative");
  FuzzCheck(configuration.StallWindowMs() > 0, "the stall window is not positive");
  FuzzCheck(configuration.maxConnections >= 0 && configuration.maxConnectionsPerAddress >= 0,
            "a connection ceiling is negative");
  return 0;
}
