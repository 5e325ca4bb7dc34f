#include "platform/messagebox.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log.h"

namespace kelm {

void MessageBox(std::string_view title, std::string_view text, uint32_t /*style*/) {
  if (LogToJournal()) return;
  std::string shown;
  shown.append(title).append("\n").append(text).append("\n");
  bool interactive = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  if (interactive) shown.append("[press Enter]\n");
  fwrite(shown.data(), 1, shown.size(), stderr);
  fflush(stderr);
  if (interactive) {
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
    }
  }
}

}  // namespace kelm
