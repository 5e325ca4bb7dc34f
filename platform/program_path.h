// The running program's own file, as the kernel reports it.
#pragma once

#include <string>

namespace kelm {

// The full path of the running program's file (/proc/self/exe resolved), or
// the empty text when it cannot be read.
std::string ProgramPath();

}  // namespace kelm
