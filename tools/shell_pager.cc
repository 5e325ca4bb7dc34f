#include "tools/shell_pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace shell {

std::string PagerCommand() {
  const char* pager = std::getenv("PAGER");
  return pager && *pager ? pager : "less -FRX";
}

TerminalSize TerminalSizeOf(int fd) {
  winsize size{};
  if (fd < 0 || !isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

PagedOutput::PagedOutput(std::FILE* terminal, std::string command, size_t screenRows)
    : terminal_(terminal), command_(std::move(command)), screenRows_(std::max<size_t>(screenRows, 2)) {
  // A pager that ends early closes the pipe: a write then fails with EPIPE
  // instead of ending the shell.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &savedPipe_);
  const cookie_io_functions_t functions{
      .read = nullptr, .write = &PagedOutput::Write, .seek = nullptr, .close = nullptr};
  stream_ = fopencookie(this, "w", functions);
}

PagedOutput::~PagedOutput() {
  if (stream_) std::fclose(stream_);
  if (pager_) {
    pclose(pager_);
  } else {
    std::fwrite(held_.data(), 1, held_.size(), terminal_);
    std::fflush(terminal_);
  }
  sigaction(SIGPIPE, &savedPipe_, nullptr);
}

ssize_t PagedOutput::Write(void* cookie, const char* data, size_t size) {
  static_cast<PagedOutput*>(cookie)->Take(data, size);
  // Output is never refused: past a pager that ended, it is dropped.
  return static_cast<ssize_t>(size);
}

void PagedOutput::Take(const char* data, size_t size) {
  if (pagerLeft_) return;
  if (direct_) {
    std::fwrite(data, 1, size, terminal_);
    return;
  }
  if (pager_ == nullptr) {
    held_.append(data, size);
    lines_ += static_cast<size_t>(std::count(data, data + size, '\n'));
    if (lines_ < screenRows_) return;
    std::fflush(terminal_);
    pager_ = popen(command_.c_str(), "we");
    if (pager_ == nullptr) {
      // No pager to be had: the terminal it is.
      std::fwrite(held_.data(), 1, held_.size(), terminal_);
      held_.clear();
      direct_ = true;
      return;
    }
    data = held_.data();
    size = held_.size();
  }
  if (std::fwrite(data, 1, size, pager_) != size || std::fflush(pager_) != 0) pagerLeft_ = true;
  held_.clear();
}

}  // namespace shell
