#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kelm {

uint32_t RandomWord() {
  uint32_t word;
  for (;;) {
    ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    // Four bytes never come back short once the source is ready; only a
    // signal interrupts the wait for it. Any other failure means the kernel
    // has no random source, and handles a stranger could guess are not an
    // option.
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // namespace kelm
