// A throwaway CA and a server certificate it signed, made with the openssl
// command in a directory of the test's: no key is ever committed.
#pragma once

#include <cstdlib>
#include <string>

namespace kelm::testing {

struct TestCertificates {
  std::string caFile;           // the CA's certificate, to trust
  std::string certificateFile;  // the server's, for localhost and 127.0.0.1
  std::string keyFile;          // the server's private key
  std::string otherCaFile;      // a CA that signed nothing here
};

// Makes them in `directory`; empty paths when the openssl command failed.
inline TestCertificates MakeTestCertificates(const std::string& directory) {
  const std::string d = "'" + directory + "'";
  const std::string commands =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=Kelm-test-CA -keyout ca.key -out ca.crt"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=Kelm-other-CA -keyout other.key -out other.crt"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -subj /CN=localhost -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
      " -extfile server.ext -out server.crt";
  if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0) return {};
  return {directory + "/ca.crt", directory + "/server.crt", directory + "/server.key",
          directory + "/other.crt"};
}

}  // namespace kelm::testing
