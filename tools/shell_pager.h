// The pager of interactive results: the output of one command, held back
// until it passes the height of the screen, then handed to the pager
// program ($PAGER, "less -FRX" when unset) with the rest as it comes. Output
// that fits on the screen is written to the terminal without a pager.
//
// Threads: used by the main thread only.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace shell {

// The pager command the shell uses: $PAGER, or less -FRX when it is unset
// or empty.
std::string PagerCommand();

// The terminal's size, from the descriptor `fd`; 0 for either when `fd` is
// not a terminal.
struct TerminalSize {
  size_t rows = 0;
  size_t columns = 0;
};
TerminalSize TerminalSizeOf(int fd);

class PagedOutput {
 public:
  // Output for `terminal` (not owned), paged through `command` once more
  // than `screenRows` - 1 lines are written (the last line is the prompt's).
  PagedOutput(std::FILE* terminal, std::string command, size_t screenRows);
  // Finishes: writes what was held back, or waits for the pager to end.
  ~PagedOutput();
  PagedOutput(const PagedOutput&) = delete;
  PagedOutput& operator=(const PagedOutput&) = delete;

  // Where the command writes; nullptr when it could not be made (write to
  // the terminal then).
  std::FILE* stream() const { return stream_; }
  // True once the pager ended before the output did (the user left it):
  // whatever comes next is dropped, and the command may stop.
  bool pagerLeft() const { return pagerLeft_; }
  // True once the pager program was started.
  bool paged() const { return pager_ != nullptr; }

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size);
  void Take(const char* data, size_t size);

  std::FILE* terminal_;
  std::string command_;
  size_t screenRows_;
  std::FILE* stream_ = nullptr;
  std::FILE* pager_ = nullptr;  // popen's pipe to the pager, once started
  std::string held_;            // output not yet shown, before the pager starts
  size_t lines_ = 0;            // line ends in held_
  bool pagerLeft_ = false;
  bool direct_ = false;  // the pager could not be started: straight to the terminal
  struct sigaction savedPipe_ {};
};

}  // namespace shell
