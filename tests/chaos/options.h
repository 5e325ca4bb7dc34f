// The command line of the kill tools (kelm_killtest, kelm_clustertest):
// "--name value" pairs, where --out takes a path and every other name one
// whole number of at least 0 for the field its table row gives it.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace chaos {

struct WholeOption {
  const char* name;
  std::function<void(long)> set;
};

// The row's setter for a field of any whole type.
template <typename Field>
std::function<void(long)> Into(Field& field) {
  return [&field](long number) { field = static_cast<Field>(number); };
}

// False on a name no row has, a missing value, or a value that is not a
// whole number of at least 0.
inline bool ParseOptions(int argc, char** argv, std::string* out, const std::vector<WholeOption>& options) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (name == "--out") {
      *out = value;
      continue;
    }
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < 0) return false;
    bool known = false;
    for (const WholeOption& option : options) {
      if (name != option.name) continue;
      option.set(number);
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace chaos
