// The records of the bundled SQL Logic Test scripts that this server cannot
// answer as the scripts expect, by construction of its protocol, each with
// the reason. Read-only data; safe from any thread.
#pragma once

#include <span>

#include "tests/slt/slt_runner.h"

namespace slt {

std::span<const KnownMismatch> KnownMismatches();

}  // namespace slt
