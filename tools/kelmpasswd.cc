// kelmpasswd: prints the SCRAM-SHA-256 verifier of a password, the form a
// SECURITY line of kelmserver.ini may hold in place of the password:
//
//   SECURITY=user|SCRAM-SHA-256$4096:<salt>$<StoredKey>:<ServerKey>
//
// The password is asked for twice on the terminal without being shown, or
// read as one line from standard input when that is not a terminal, so that
// it never appears on a command line.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "services/scram.h"
#include "tools/shell_password.h"

namespace {

constexpr const char* kUsage =
    "usage: kelmpasswd [--iterations N]\n"
    "Prints the SCRAM-SHA-256 verifier of a password for a SECURITY line of kelmserver.ini.\n"
    "The password is asked for on the terminal, or read as one line from standard input.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "kelmpasswd: %s\n", message.c_str());
  return 1;
}

bool ReadPasswordFromTerminal(std::string* password, std::string* error) {
  std::string again;
  if (!shell::ReadPassword("Password: ", password, error)) return false;
  const bool same = shell::ReadPassword("Again: ", &again, error) && again == *password;
  if (error->empty() && !same) *error = "the two passwords differ";
  shell::WipeSecret(&again);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = kelm::scram::kDefaultIterations;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kelmpasswd %s\n", KELM_VERSION);
      return 0;
    }
    if (arg == "--iterations" && i + 1 < argc) {
      std::string_view value = argv[++i];
      const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), iterations);
      if (failure != std::errc() || end != value.data() + value.size() ||
          iterations < kelm::scram::kMinIterations || iterations > kelm::scram::kMaxIterations) {
        return Fail("--iterations takes a number from " + std::to_string(kelm::scram::kMinIterations) +
                    " to " + std::to_string(kelm::scram::kMaxIterations));
      }
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string password;
  std::string error;
  if (isatty(STDIN_FILENO)) {
    if (!ReadPasswordFromTerminal(&password, &error)) return Fail(error);
  } else if (!std::getline(std::cin, password)) {
    return Fail("no password on standard input");
  } else if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  if (password.empty()) return Fail("the password is empty");
  if (password.find('|') != std::string::npos) {
    shell::WipeSecret(&password);
    return Fail("a password cannot hold '|', which separates the fields of a login");
  }
  const std::string verifier = FormatVerifier(kelm::scram::MakeVerifier(password, {}, iterations));
  shell::WipeSecret(&password);
  std::printf("%s\n", verifier.c_str());
  return 0;
}
