// What every fuzz target in this folder offers and uses. A target defines
// LLVMFuzzerTestOneInput, which runs one input and returns 0; it reports a
// broken promise of the code under test with FuzzCheck, which aborts so that
// libFuzzer (or the corpus replay) records the input as a finding.
//
// Built with clang and KELM_FUZZ, a target links libFuzzer's own main; built
// otherwise (g++, the normal build), it links replay_main.cc, which runs the
// target once over each input file it is given. Targets set themselves up on
// their first input, so both mains drive them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Aborts with `what` on standard error unless `holds`.
inline void FuzzCheck(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
