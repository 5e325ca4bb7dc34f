#include "platform/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace kelm {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

constexpr int kUnitsPerColumn = 4;
constexpr int kUnitsPerRow = 8;
constexpr uint32_t kAlignMask = 3;
constexpr uint32_t kAlignRight = 2;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
constexpr uint32_t kMinTimerIntervalMs = 10;
// Without a wake-up descriptor (eventfd failed) the loop looks for work this often.
constexpr int kFallbackPollMs = 50;

struct Label {
  int32_t id;
  std::string text;
  int x;
  int y;
  int width;
  int height;
  uint32_t style;
};

struct Message {
  uint32_t message;
  uintptr_t first;
  intptr_t second;
};

struct Timer {
  uintptr_t id;
  Clock::duration interval;
  Clock::time_point deadline;
};

struct Notification {
  int fd;
  uint32_t message;
  uintptr_t tag;
  intptr_t event;
};

}  // namespace

struct Window {
  // Fixed at creation; read from any thread without a lock.
  std::string caption;
  int x;
  int y;
  int width;
  int height;
  uint32_t style;
  WindowProc procedure;
  int wakeFd;  // eventfd that wakes the loop for posted messages and label changes; -1 if none

  // Guards the fields below. Held only for short stretches of plain memory
  // work: never while calling the procedure or doing I/O.
  Mutex lock;
  std::vector<Label> labels KELM_GUARDED_BY(lock);
  std::vector<Message> posted KELM_GUARDED_BY(lock);  // in posting order
  bool destroyed KELM_GUARDED_BY(lock) = false;
  bool dirty KELM_GUARDED_BY(lock) = false;  // labels changed since the panel was last drawn
  // wakeFd is (about to be) signalled and the loop has not yet taken the work.
  bool wakePending KELM_GUARDED_BY(lock) = false;

  // Used only on the main thread (the loop and the procedure it calls): no lock.
  std::vector<Timer> timers;
  std::vector<Notification> notifications;
  bool drawing = false;  // shown on a terminal
  Clock::time_point lastDraw;
  // The terminal on standard output while the loop runs, opened anew and
  // non-blocking: a file description of the panel's own, so that the shell's
  // stays as it was.
  int terminalFd = -1;
  // The part of the last frame the terminal has not taken yet. It goes out
  // before anything else (a frame cut off in an escape sequence would leave
  // the terminal garbled); frames due meanwhile are not made, and the next
  // one, drawn once it is gone, repaints the whole panel.
  std::string pendingOutput;
};

namespace {

// The close request of SIGINT, SIGTERM and SIGHUP. The handler only sets the
// flag and signals the descriptor, both async-signal-safe; the loop does the rest.
std::atomic<bool> g_closeRequested{false};
std::atomic<int> g_closeSignal{0};  // the signal that last asked to close, 0 for none
std::atomic<int> g_signalFd{-1};    // made once, never closed, so the handler never writes to a reused number
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnCloseSignal(int signal) {
  int saved = errno;
  g_closeSignal.store(signal);
  g_closeRequested.store(true);
  int fd = g_signalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;  // a full counter already wakes the loop
  }
  errno = saved;
}

int MakeEventFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) fprintf(stderr, "eventfd: %s\n", strerror(errno));
  return fd;
}

void SignalFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainFd(int fd) {
  if (fd < 0) return;
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Installs the close handlers and forgets any close request made while no
// loop was running.
void ArmCloseSignals() {
  static const int signalFd = MakeEventFd();
  g_signalFd.store(signalFd);
  DrainFd(signalFd);
  g_closeRequested.store(false);
  g_closeSignal.store(0);
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' blocking calls go on undisturbed
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signal, &action, nullptr) != 0) fprintf(stderr, "sigaction: %s\n", strerror(errno));
  }
}

int CeilDiv(int value, int unit) { return value <= 0 ? 0 : value / unit + (value % unit != 0); }

// Division rounded down, also for negative positions (left of or above the client area).
int FloorDiv(int64_t value, int unit) {
  return static_cast<int>(value >= 0 ? value / unit : -((-value + unit - 1) / unit));
}

char ShownChar(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f ? '?' : c;
}

// Writes `text` into `line` from column `start`, keeping inside the line.
void Put(std::string& line, int start, std::string_view text) {
  int columns = static_cast<int>(line.size());
  for (int i = 0; i < static_cast<int>(text.size()); ++i) {
    int column = start + i;
    if (column >= columns) break;
    if (column >= 0) line[column] = ShownChar(text[i]);
  }
}

// The panel's lines: caption, then the client rows, each exactly the client
// area's width.
std::vector<std::string> PanelLines(const Window* window) KELM_REQUIRES(window->lock) {
  int columns = CeilDiv(window->width, kUnitsPerColumn);
  int rows = CeilDiv(window->height, kUnitsPerRow);
  std::vector<std::string> lines(rows + 1, std::string(columns, ' '));
  Put(lines[0], 0, window->caption);
  for (const Label& label : window->labels) {
    int row = FloorDiv(label.y, kUnitsPerRow);
    if (row < 0 || row >= rows) continue;
    int left = FloorDiv(label.x, kUnitsPerColumn);
    int right = FloorDiv(static_cast<int64_t>(label.x) + std::max(label.width, 0), kUnitsPerColumn);
    int span = right - left;
    if (span <= 0) continue;
    // The text is laid out in the label's whole span, then cut at the client
    // area's edges like everything else.
    std::string_view text(label.text);
    if (static_cast<int>(text.size()) > span) text = text.substr(0, span);
    int start = left;
    if ((label.style & kAlignMask) == kAlignRight) start += span - static_cast<int>(text.size());
    std::string& line = lines[row + 1];
    // A label paints its whole span, covering what earlier labels left there.
    for (int column = std::max(left, 0); column < std::min(right, columns); ++column) line[column] = ' ';
    Put(line, start, text);
  }
  return lines;
}

// Opens the terminal on standard output for the panel's writes: a new file
// description with O_NONBLOCK, so that a terminal that stops taking output
// (Ctrl-S, a stalled connection) never blocks the loop, while the description
// shared with the shell keeps its blocking mode. -1 when it cannot be opened.
int OpenTerminal() {
  int fd;
  do {
    fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes as much of the pending output as the terminal takes now. A terminal
// that went away ends the drawing: the panel is simply not seen.
void WritePending(Window* window) {
  std::string& pending = window->pendingOutput;
  size_t done = 0;
  while (done < pending.size()) {
    ssize_t written = write(window->terminalFd, pending.data() + done, pending.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        window->drawing = false;
        pending.clear();
        return;
      }
      break;
    }
    done += static_cast<size_t>(written);
  }
  pending.erase(0, done);
}

// Hands `output` to the terminal without waiting; what it does not take now
// is written when it takes output again.
// REQUIRES: no output is pending.
void Output(Window* window, std::string output, Clock::time_point now) {
  window->pendingOutput = std::move(output);
  window->lastDraw = now;
  WritePending(window);
}

std::string CursorTo(size_t row) { return "\033[" + std::to_string(row) + ";1H"; }

// One frame: every panel row is repainted (and the rest of its terminal line
// cleared) without moving the cursor, so other output goes on below.
std::string Frame(const std::vector<std::string>& lines) {
  std::string frame =
      "\033"
      "7";  // save the cursor
  for (size_t i = 0; i < lines.size(); ++i) {
    frame += CursorTo(i + 1);
    if (i == 0) frame += "\033[7m";  // the caption as a title bar, in reverse video
    frame += lines[i];
    if (i == 0) frame += "\033[0m";
    frame += "\033[K";
  }
  frame +=
      "\033"
      "8";  // restore the cursor
  return frame;
}

// The panel's lines for drawing; the panel counts as clean from here on.
std::vector<std::string> TakeFrame(Window* window) {
  MutexLock hold(window->lock);
  window->dirty = false;
  return PanelLines(window);
}

// Clears the screen, puts the cursor below the panel and draws it. Off a
// terminal nothing is drawn and the panel stays marked as changed, so label
// changes never wake the loop.
void Show(Window* window) {
  if (isatty(STDOUT_FILENO) == 1) window->terminalFd = OpenTerminal();
  window->drawing = window->terminalFd >= 0;
  if (!window->drawing) return;
  std::vector<std::string> lines = TakeFrame(window);
  Output(window, "\033[H\033[2J" + CursorTo(lines.size() + 2) + Frame(lines), Clock::now());
}

// Draws the panel when labels changed, the last redraw is long enough ago and
// the terminal has taken the last frame whole.
void RedrawIfDue(Window* window, Clock::time_point now) {
  if (!window->drawing || !window->pendingOutput.empty() || now < window->lastDraw + kRedrawInterval) return;
  std::vector<std::string> lines;
  {
    MutexLock hold(window->lock);
    if (!window->dirty) return;
    window->dirty = false;
    lines = PanelLines(window);
  }
  Output(window, Frame(lines), now);
}

intptr_t CallProcedure(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  return window->procedure != nullptr ? window->procedure(window, message, first, second) : 0;
}

// Hands one message to the procedure, with the default handling of kWmClose:
// a result of 0 destroys the window. Returns true once the window is destroyed.
bool Dispatch(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  intptr_t result = CallProcedure(window, message, first, second);
  if (message != kWmClose || result != 0) return false;
  CallProcedure(window, kWmDestroy, 0, 0);
  MutexLock hold(window->lock);
  window->destroyed = true;
  window->posted.clear();
  return true;
}

// The poll timeout until `deadline`, rounded up so that the loop never wakes
// before it.
int TimeoutUntil(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One turn's poll timeout: the nearest timer, and the next redraw while labels
// have changed (unless the terminal has yet to take the last frame: then the
// loop waits for it to take output).
int TurnTimeout(Window* window, Clock::time_point now) {
  std::optional<Clock::time_point> deadline;
  for (const Timer& timer : window->timers) {
    if (!deadline || timer.deadline < *deadline) deadline = timer.deadline;
  }
  if (window->drawing && window->pendingOutput.empty()) {
    bool dirty;
    {
      MutexLock hold(window->lock);
      dirty = window->dirty;
    }
    Clock::time_point redraw = window->lastDraw + kRedrawInterval;
    if (dirty && (!deadline || redraw < *deadline)) deadline = redraw;
  }
  int timeout = TimeoutUntil(deadline, now);
  if (window->wakeFd < 0 || g_signalFd.load() < 0) {
    timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);
  }
  return timeout;
}

// Delivers the messages posted since the last turn. Returns true once the
// window is destroyed (the rest of the batch is then dropped).
bool DeliverPosted(Window* window, std::vector<Message>& batch) {
  {
    MutexLock hold(window->lock);
    window->wakePending = false;
    batch.swap(window->posted);
  }
  for (const Message& message : batch) {
    if (Dispatch(window, message.message, message.first, message.second)) return true;
  }
  batch.clear();
  return false;
}

// Delivers the notifications of the descriptors that poll found readable;
// `fds` holds them from index `first` on, in the order of window->notifications.
bool DeliverReadable(Window* window, const std::vector<pollfd>& fds, size_t first) {
  std::vector<Notification> ready;
  for (size_t i = first; i < fds.size(); ++i) {
    short events = fds[i].revents;
    if (events & POLLNVAL) {
      std::erase_if(window->notifications, [&](const Notification& n) { return n.fd == fds[i].fd; });
    } else if (events & (POLLIN | POLLERR | POLLHUP)) {
      auto it = std::find_if(window->notifications.begin(), window->notifications.end(),
                             [&](const Notification& n) { return n.fd == fds[i].fd; });
      if (it != window->notifications.end()) ready.push_back(*it);
    }
  }
  for (const Notification& n : ready) {
    if (Dispatch(window, n.message, n.tag, n.event)) return true;
  }
  return false;
}

// Delivers kWmTimer for every timer that is due. The procedure may set or kill
// timers meanwhile, so each is looked up again before it fires.
bool DeliverTimers(Window* window, Clock::time_point now) {
  std::vector<uintptr_t> due;
  for (const Timer& timer : window->timers) {
    if (timer.deadline <= now) due.push_back(timer.id);
  }
  for (uintptr_t id : due) {
    auto it = std::find_if(window->timers.begin(), window->timers.end(),
                           [&](const Timer& t) { return t.id == id; });
    if (it == window->timers.end() || it->deadline > now) continue;
    it->deadline += it->interval;
    if (it->deadline <= now) it->deadline = now + it->interval;  // late ticks are not made up for
    if (Dispatch(window, kWmTimer, id, 0)) return true;
  }
  return false;
}

}  // namespace

Window* window::Create(std::string_view caption, int x, int y, int width, int height, uint32_t style,
                       WindowProc procedure) {
  Window* window = new Window;
  window->caption = std::string(caption);
  window->x = x;
  window->y = y;
  window->width = width;
  window->height = height;
  window->style = style;
  window->procedure = procedure;
  window->wakeFd = MakeEventFd();
  return window;
}

void window::AddLabel(Window* window, int32_t id, std::string_view text, int x, int y, int width, int height,
                      uint32_t style) {
  MutexLock hold(window->lock);
  window->labels.push_back(Label{id, std::string(text), x, y, width, height, style});
  window->dirty = true;
}

void window::SetLabelText(Window* window, int32_t id, std::string_view text) {
  SetLabelTexts(window, {{id, text}});
}

void window::SetLabelTexts(Window* window, std::initializer_list<LabelText> texts) {
  bool wake = false;
  {
    MutexLock hold(window->lock);
    if (window->destroyed) return;
    for (const LabelText& change : texts) {
      auto it = std::find_if(window->labels.begin(), window->labels.end(),
                             [&](const Label& label) { return label.id == change.id; });
      if (it == window->labels.end() || it->text == change.text) continue;
      it->text.assign(change.text);
      // Only the first change after a redraw wakes the loop; later ones ride
      // on that redraw, so a burst of changes costs one wake-up.
      if (!window->dirty && !window->wakePending) {
        window->wakePending = true;
        wake = true;
      }
      window->dirty = true;
    }
  }
  if (wake) SignalFd(window->wakeFd);
}

std::string window::GetLabelText(Window* window, int32_t id) {
  MutexLock hold(window->lock);
  for (const Label& label : window->labels) {
    if (label.id == id) return label.text;
  }
  return std::string();
}

void window::PostMessage(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  bool wake = false;
  {
    MutexLock hold(window->lock);
    if (window->destroyed) return;
    window->posted.push_back(Message{message, first, second});
    if (!window->wakePending) {
      window->wakePending = true;
      wake = true;
    }
  }
  if (wake) SignalFd(window->wakeFd);
}

void window::SetTimer(Window* window, uintptr_t id, uint32_t interval) {
  Clock::duration every = std::chrono::milliseconds(std::max(interval, kMinTimerIntervalMs));
  Clock::time_point deadline = Clock::now() + every;
  for (Timer& timer : window->timers) {
    if (timer.id == id) {
      timer.interval = every;
      timer.deadline = deadline;
      return;
    }
  }
  window->timers.push_back(Timer{id, every, deadline});
}

void window::KillTimer(Window* window, uintptr_t id) {
  std::erase_if(window->timers, [&](const Timer& timer) { return timer.id == id; });
}

void window::NotifyReadable(Window* window, int fd, uint32_t message, uintptr_t tag, intptr_t event) {
  if (fd < 0) return;
  for (Notification& n : window->notifications) {
    if (n.fd == fd) {
      n = Notification{fd, message, tag, event};
      return;
    }
  }
  window->notifications.push_back(Notification{fd, message, tag, event});
}

int window::RunModal(Window* window) {
  if (window::IsDestroyed(window)) return 0;
  ArmCloseSignals();
  CallProcedure(window, kWmInitDialog, 0, 0);
  Show(window);

  // The descriptors polled: the close signals, the wake-up, the terminal
  // while output is pending (-1, which poll skips, otherwise), then the
  // notifications in their order.
  constexpr size_t kFirstNotification = 3;
  std::vector<pollfd> fds;
  std::vector<Message> batch;
  for (;;) {
    int timeout = TurnTimeout(window, Clock::now());
    fds.clear();
    fds.push_back(pollfd{g_signalFd.load(), POLLIN, 0});
    fds.push_back(pollfd{window->wakeFd, POLLIN, 0});
    const bool pending = window->drawing && !window->pendingOutput.empty();
    fds.push_back(pollfd{pending ? window->terminalFd : -1, POLLOUT, 0});
    for (const Notification& n : window->notifications) fds.push_back(pollfd{n.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "poll: %s\n", strerror(errno));
      SleepMs(kFallbackPollMs);  // out of memory for the moment: try again, without spinning
      continue;
    }

    if (fds[0].revents & POLLIN) DrainFd(fds[0].fd);
    if (g_closeRequested.exchange(false) && Dispatch(window, kWmClose, 0, 0)) break;
    if (fds[1].revents & POLLIN) DrainFd(fds[1].fd);
    if (fds[2].revents != 0) WritePending(window);
    if (DeliverPosted(window, batch)) break;
    if (DeliverReadable(window, fds, kFirstNotification)) break;
    Clock::time_point now = Clock::now();
    if (DeliverTimers(window, now)) break;
    RedrawIfDue(window, now);
  }
  // One last try for a frame cut off; the program never waits for the terminal.
  if (window->drawing) WritePending(window);
  window->drawing = false;
  if (window->terminalFd >= 0) close(window->terminalFd);
  window->terminalFd = -1;
  return 0;
}

int WindowCloseSignal() { return g_closeSignal.load(); }

bool window::IsDestroyed(Window* window) {
  MutexLock hold(window->lock);
  return window->destroyed;
}

std::string window::Render(Window* window) {
  std::vector<std::string> lines;
  {
    MutexLock hold(window->lock);
    lines = PanelLines(window);
  }
  std::string panel;
  for (const std::string& line : lines) panel.append(line).append("\n");
  return panel;
}

void window::Free(Window* window) {
  if (window == nullptr) return;
  if (window->wakeFd >= 0) close(window->wakeFd);
  delete window;
}

}  // namespace kelm
