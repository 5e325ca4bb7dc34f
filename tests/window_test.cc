#include "platform/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kelm;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct WindowDeleter {
  void operator()(Window* window) const { window::Free(window); }
};
using WindowPtr = std::unique_ptr<Window, WindowDeleter>;

constexpr uint32_t kAcceptMessage = 5117;
constexpr intptr_t kAcceptEvent = 8;
constexpr uint32_t kCheckMessage = 0x8001;  // a private message the tests post to themselves

// Waits until `done` holds, looking every millisecond; false after `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The server's status window: 220 x 70 units, seven labels.
WindowPtr MakeStatusWindow(WindowProc procedure) {
  WindowPtr window(window::Create("Kelm Server :: Version 0011", 0, 0, 220, 70, 0x00CA0000, procedure));
  window::AddLabel(window.get(), 803, "Server: 127.0.0.1 on Port: 12069", 5, 10, 200, 8, kStyleStaticLeft);
  window::AddLabel(window.get(), -1, "Total Hits", 5, 25, 52, 8, kStyleStaticRight);
  window::AddLabel(window.get(), -1, "Connections", 5, 40, 52, 8, kStyleStaticRight);
  window::AddLabel(window.get(), -1, "Last Action", 5, 55, 52, 8, kStyleStaticRight);
  window::AddLabel(window.get(), 804, "0", 65, 25, 80, 8, kStyleStaticLeft);
  window::AddLabel(window.get(), 805, "0", 65, 40, 80, 8, kStyleStaticLeft);
  window::AddLabel(window.get(), 806, "", 65, 55, 200, 8, kStyleStaticLeft);
  return window;
}

std::vector<std::string> Lines(const std::string& panel) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = panel.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(panel.substr(start, end - start));
  }
  EXPECT_EQ(start, panel.size()) << "the panel's last line lacks its newline";
  return lines;
}

// `text` padded with spaces to `width`; never cuts (an expectation longer
// than the panel is itself a mistake).
std::string Padded(std::string text, size_t width) {
  EXPECT_LE(text.size(), width) << text;
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// What the procedures saw. Only the loop's thread calls a procedure, and the
// tests read this (like the other g_ globals a procedure writes, unless they
// say otherwise) after window::RunModal has returned, so it needs no lock.
struct Seen {
  std::vector<uint32_t> messages;
  std::vector<std::pair<uintptr_t, intptr_t>> parameters;
  bool offLoopThread = false;
  std::thread::id loopThread;
};
Seen g_seen;

void Record(uint32_t message, uintptr_t first, intptr_t second) {
  g_seen.messages.push_back(message);
  g_seen.parameters.emplace_back(first, second);
  if (std::this_thread::get_id() != g_seen.loopThread) g_seen.offLoopThread = true;
}

class WindowLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    g_seen.loopThread = std::this_thread::get_id();
  }
};

// ---------------------------------------------------------------- rendering

TEST(WindowRender, StatusWindowLayout) {
  WindowPtr window = MakeStatusWindow(nullptr);
  window::SetLabelText(window.get(), 806, "12:34:56  KELM_CONNECT and a long tail that runs past the edge");
  std::vector<std::string> lines = Lines(window::Render(window.get()));
  std::vector<std::string> expected = {
      "Kelm Server :: Version 0011",
      "",
      " Server: 127.0.0.1 on Port: 12069",
      "",
      "    Total Hits  0",
      "",
      "   Connections  0",
      "   Last Action  12:34:56  KELM_CONNECT and a long tail ",
      "",
      "",
  };
  ASSERT_EQ(lines.size(), expected.size());  // caption + ceil(70 / 8) rows
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], Padded(expected[i], 55));  // 220 / 4 columns
  }
}

TEST(WindowRender, LabelPlacementTable) {
  struct LabelSpec {
    std::string text;
    int x, y, width;
    uint32_t style;
  };
  struct Case {
    const char* name;
    std::vector<LabelSpec> labels;
    std::vector<std::string> rows;  // the three client rows, before padding
  };
  // Client area 40 x 24 units: 10 columns, 3 rows.
  const Case cases[] = {
      {"at the origin", {{"abc", 0, 0, 40, kStyleStaticLeft}}, {"abc", "", ""}},
      {"x counts in columns of 4 units", {{"abc", 8, 0, 40, kStyleStaticLeft}}, {"  abc", "", ""}},
      {"x rounds down", {{"abc", 11, 0, 40, kStyleStaticLeft}}, {"  abc", "", ""}},
      {"y counts in rows of 8 units", {{"abc", 0, 8, 40, kStyleStaticLeft}}, {"", "abc", ""}},
      {"y rounds down", {{"abc", 0, 23, 40, kStyleStaticLeft}}, {"", "", "abc"}},
      {"below the client area", {{"abc", 0, 24, 40, kStyleStaticLeft}}, {"", "", ""}},
      {"above the client area", {{"abc", 0, -1, 40, kStyleStaticLeft}}, {"", "", ""}},
      {"right-aligned in its width", {{"ab", 0, 0, 20, kStyleStaticRight}}, {"   ab", "", ""}},
      {"right-aligned from an offset", {{"ab", 4, 0, 16, kStyleStaticRight}}, {"   ab", "", ""}},
      {"cut at the label's width", {{"abcdef", 0, 0, 12, kStyleStaticLeft}}, {"abc", "", ""}},
      {"right-aligned text too long keeps its start",
       {{"abcdef", 0, 0, 12, kStyleStaticRight}},
       {"abc", "", ""}},
      {"cut at the client area's right edge",
       {{"abcdefgh", 28, 0, 100, kStyleStaticLeft}},
       {"       abc", "", ""}},
      {"right-aligned past the edge is out of sight", {{"ab", 28, 0, 40, kStyleStaticRight}}, {"", "", ""}},
      {"left of the client area", {{"abcd", -8, 0, 40, kStyleStaticLeft}}, {"cd", "", ""}},
      {"zero width shows nothing", {{"abc", 0, 0, 0, kStyleStaticLeft}}, {"", "", ""}},
      {"control characters show as ?", {{"a\tb\nc\x1b", 0, 0, 40, kStyleStaticLeft}}, {"a?b?c?", "", ""}},
      {"a later label covers an earlier one",
       {{"aaaaaaaaaa", 0, 0, 40, kStyleStaticLeft}, {"b", 8, 0, 8, kStyleStaticLeft}},
       {"aab aaaaaa", "", ""}},
      {"an earlier label does not cover a later one",
       {{"b", 8, 0, 8, kStyleStaticLeft}, {"aaaa", 0, 0, 16, kStyleStaticLeft}},
       {"aaaa", "", ""}},
      {"labels on several rows",
       {{"top", 4, 0, 20, kStyleStaticLeft},
        {"mid", 0, 8, 40, kStyleStaticRight},
        {"end", 12, 16, 12, kStyleStaticLeft}},
       {" top", "       mid", "   end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowPtr window(window::Create("Caption", 0, 0, 40, 24, 0, nullptr));
    int32_t id = 1;
    for (const LabelSpec& label : c.labels) {
      window::AddLabel(window.get(), id++, label.text, label.x, label.y, label.width, 8, label.style);
    }
    std::vector<std::string> lines = Lines(window::Render(window.get()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Caption   ");
    for (size_t row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(lines[row + 1], Padded(c.rows[row], 10));
    }
  }
}

TEST(WindowRender, SizesRoundUpAndTheCaptionIsCut) {
  struct Case {
    int width, height;
    size_t columns, rows;
  };
  const Case cases[] = {{220, 70, 55, 9}, {41, 17, 11, 3}, {4, 8, 1, 1}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    WindowPtr window(
        window::Create("A caption longer than narrow panels", 0, 0, c.width, c.height, 0, nullptr));
    std::vector<std::string> lines = Lines(window::Render(window.get()));
    ASSERT_EQ(lines.size(), c.rows + 1);
    EXPECT_EQ(lines[0],
              Padded(std::string("A caption longer than narrow panels").substr(0, c.columns), c.columns));
    for (const std::string& line : lines) EXPECT_EQ(line.size(), c.columns);
  }
}

TEST(WindowLabels, TextIsSetOnTheFirstLabelWithTheId) {
  WindowPtr window(window::Create("c", 0, 0, 80, 16, 0, nullptr));
  window::AddLabel(window.get(), 7, "first", 0, 0, 40, 8, kStyleStaticLeft);
  window::AddLabel(window.get(), 7, "second", 40, 0, 40, 8, kStyleStaticLeft);
  window::SetLabelText(window.get(), 7, "changed");
  window::SetLabelText(window.get(), 99, "nowhere");
  EXPECT_EQ(window::GetLabelText(window.get(), 7), "changed");
  EXPECT_EQ(window::GetLabelText(window.get(), 99), "");
  EXPECT_EQ(Lines(window::Render(window.get()))[1], "changed   second    ");
  window::SetLabelText(window.get(), 7, "");
  EXPECT_EQ(window::GetLabelText(window.get(), 7), "");
}

// ---------------------------------------------------------------- posted messages

constexpr uint32_t kThreadMessageBase = 0x9000;
constexpr int kPosters = 4;
constexpr uintptr_t kPostsEach = 2000;

intptr_t RecordingProc(Window*, uint32_t message, uintptr_t first, intptr_t second) {
  Record(message, first, second);
  return 0;
}

TEST_F(WindowLoop, PostedMessagesArriveInOrderOnTheLoopThread) {
  WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, RecordingProc));
  // Posted before the loop runs: they wait for it.
  window::PostMessage(window.get(), kCheckMessage, 1, -1);
  window::PostMessage(window.get(), kCheckMessage, 2, -2);

  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&window, t] {
      for (uintptr_t i = 0; i < kPostsEach; ++i) {
        window::PostMessage(window.get(), kThreadMessageBase + t, i, static_cast<intptr_t>(i) * 3);
      }
    });
  }
  std::thread closer([&] {
    for (std::thread& poster : posters) poster.join();
    window::PostMessage(window.get(), kWmClose, 0, 0);
  });
  EXPECT_EQ(window::RunModal(window.get()), 0);
  closer.join();

  EXPECT_FALSE(g_seen.offLoopThread);
  ASSERT_GE(g_seen.messages.size(), 5u);
  EXPECT_EQ(g_seen.messages[0], kWmInitDialog);
  EXPECT_EQ(g_seen.messages[1], kCheckMessage);
  EXPECT_EQ(g_seen.parameters[1], std::make_pair(uintptr_t{1}, intptr_t{-1}));
  EXPECT_EQ(g_seen.messages[2], kCheckMessage);
  EXPECT_EQ(g_seen.parameters[2], std::make_pair(uintptr_t{2}, intptr_t{-2}));
  size_t n = g_seen.messages.size();
  EXPECT_EQ(g_seen.messages[n - 2], kWmClose);
  EXPECT_EQ(g_seen.messages[n - 1], kWmDestroy);

  std::vector<uintptr_t> next(kPosters, 0);
  for (size_t i = 3; i < n - 2; ++i) {
    SCOPED_TRACE(i);
    uint32_t message = g_seen.messages[i];
    ASSERT_GE(message, kThreadMessageBase);
    ASSERT_LT(message, kThreadMessageBase + kPosters);
    uintptr_t& expected = next[message - kThreadMessageBase];
    ASSERT_EQ(g_seen.parameters[i], std::make_pair(expected, static_cast<intptr_t>(expected) * 3));
    ++expected;
  }
  for (uintptr_t count : next) EXPECT_EQ(count, kPostsEach);
  EXPECT_TRUE(window::IsDestroyed(window.get()));
}

// ---------------------------------------------------------------- labels from other threads

std::mutex g_appLock;  // stands for a lock that both the main thread and the callers take
std::string g_checkedText;
std::string g_checkedPanel;

intptr_t LabelProc(Window* window, uint32_t message, uintptr_t, intptr_t) {
  if (message == kWmInitDialog) window::SetTimer(window, 1, 10);
  if (message == kWmTimer) {
    std::lock_guard<std::mutex> hold(g_appLock);
  }
  if (message == kCheckMessage) {
    g_checkedText = window::GetLabelText(window, 804);
    g_checkedPanel = window::Render(window);
    window::PostMessage(window, kWmClose, 0, 0);
  }
  return 0;
}

TEST_F(WindowLoop, LabelsSetFromManyThreadsWhileTheLoopRuns) {
  WindowPtr window = MakeStatusWindow(LabelProc);
  std::atomic<bool> go{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 8; ++t) {
    setters.emplace_back([&window, &go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 3000; ++i) {
        // The caller holds a lock that the main thread also wants: the label
        // calls must not wait for the main thread.
        std::lock_guard<std::mutex> hold(g_appLock);
        window::SetLabelText(window.get(), 804, std::to_string(t * 100000 + i));
        window::SetLabelText(window.get(), 806, "thread " + std::to_string(t));
        std::string text = window::GetLabelText(window.get(), 804);
        ASSERT_FALSE(text.empty());
      }
    });
  }
  std::thread finisher([&] {
    go.store(true);
    for (std::thread& setter : setters) setter.join();
    std::lock_guard<std::mutex> hold(g_appLock);
    window::SetLabelText(window.get(), 804, "final");
    window::PostMessage(window.get(), kCheckMessage, 0, 0);
  });
  EXPECT_EQ(window::RunModal(window.get()), 0);
  finisher.join();

  EXPECT_EQ(g_checkedText, "final");
  std::vector<std::string> lines = Lines(g_checkedPanel);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], Padded("    Total Hits  final", 55));
  EXPECT_EQ(lines[7].substr(0, 22), "   Last Action  thread");

  // Once the window is destroyed its labels keep their last text.
  window::SetLabelText(window.get(), 804, "after");
  EXPECT_EQ(window::GetLabelText(window.get(), 804), "final");
}

// ---------------------------------------------------------------- timers

int g_firstTicks;
int g_secondTicks;
SteadyClock::time_point g_timerSet;
SteadyClock::time_point g_thirdTick;

intptr_t TimerProc(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  Record(message, first, second);
  if (message == kWmInitDialog) {
    g_timerSet = SteadyClock::now();
    window::SetTimer(window, 1, 10);
  }
  if (message == kWmTimer && first == 1 && ++g_firstTicks == 3) {
    g_thirdTick = SteadyClock::now();
    window::KillTimer(window, 1);
    // Long enough for timer 1 to fire several more times if it were still running.
    window::SetTimer(window, 2, 80);
  }
  if (message == kWmTimer && first == 2) {
    ++g_secondTicks;
    window::PostMessage(window, kWmClose, 0, 0);
  }
  return 0;
}

TEST_F(WindowLoop, TimerFiresRepeatedlyUntilKilled) {
  g_firstTicks = g_secondTicks = 0;
  WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, TimerProc));
  EXPECT_EQ(window::RunModal(window.get()), 0);
  EXPECT_EQ(g_firstTicks, 3);
  EXPECT_EQ(g_secondTicks, 1);
  EXPECT_GE(g_thirdTick - g_timerSet, 30ms);  // three intervals of 10 ms
  for (size_t i = 0; i < g_seen.messages.size(); ++i) {
    if (g_seen.messages[i] == kWmTimer) {
      EXPECT_EQ(g_seen.parameters[i].second, 0);
    }
  }
  EXPECT_EQ(g_seen.messages.back(), kWmDestroy);
}

intptr_t RestartProc(Window* window, uint32_t message, uintptr_t first, intptr_t) {
  if (message == kWmInitDialog) {
    window::SetTimer(window, 1, 10);
    window::SetTimer(window, 1, 10);  // the same timer again, not a second one
    window::SetTimer(window, 3, 0);   // a zero interval still ticks, without spinning the loop
  }
  if (message == kWmTimer && first == 1 && ++g_firstTicks == 1) {
    window::SetTimer(window, 1, 3600 * 1000);  // restarted with an interval that never comes
    window::SetTimer(window, 2, 80);
  }
  if (message == kWmTimer && first == 3) {
    ++g_secondTicks;
    window::KillTimer(window, 3);
  }
  if (message == kWmTimer && first == 2) window::PostMessage(window, kWmClose, 0, 0);
  return 0;
}

TEST_F(WindowLoop, SettingATimerAgainRestartsIt) {
  g_firstTicks = g_secondTicks = 0;
  WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, RestartProc));
  EXPECT_EQ(window::RunModal(window.get()), 0);
  EXPECT_EQ(g_firstTicks, 1);
  EXPECT_EQ(g_secondTicks, 1);
}

// ---------------------------------------------------------------- readable descriptors

int g_readFd = -1;
int g_writeFd = -1;
int g_bytesRead;
int g_emptyNotifications;
std::thread g_lateWriter;

intptr_t ReadableProc(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  Record(message, first, second);
  // Once the pipe is empty, two more loop turns (each woken by a posted
  // message) must pass without a notification; then a byte written from
  // another thread must wake the loop.
  if (message == kCheckMessage && first == 1) window::PostMessage(window, kCheckMessage, 2, 0);
  if (message == kCheckMessage && first == 2) {
    g_lateWriter = std::thread([] { ASSERT_EQ(write(g_writeFd, "c", 1), 1); });
  }
  if (message != kAcceptMessage) return 0;
  char byte;
  if (read(g_readFd, &byte, 1) != 1) {
    ++g_emptyNotifications;
    return 1;
  }
  // One byte per notification: the descriptor stays readable, so the next
  // turn notifies again.
  if (++g_bytesRead == 2) window::PostMessage(window, kCheckMessage, 1, 0);
  if (g_bytesRead == 3) window::PostMessage(window, kWmClose, 0, 0);
  return 1;
}

TEST_F(WindowLoop, ReadableDescriptorIsNotifiedWhileReadable) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  g_readFd = fds[0];
  g_writeFd = fds[1];
  g_bytesRead = g_emptyNotifications = 0;
  ASSERT_EQ(write(g_writeFd, "ab", 2), 2);

  WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, ReadableProc));
  window::NotifyReadable(window.get(), g_readFd, 1, 0, 0);  // replaced by the next line
  window::NotifyReadable(window.get(), g_readFd, kAcceptMessage, 42, kAcceptEvent);
  EXPECT_EQ(window::RunModal(window.get()), 0);
  if (g_lateWriter.joinable()) g_lateWriter.join();
  close(g_readFd);
  close(g_writeFd);

  EXPECT_EQ(g_bytesRead, 3);
  EXPECT_EQ(g_emptyNotifications, 0);
  int notifications = 0;
  for (size_t i = 0; i < g_seen.messages.size(); ++i) {
    EXPECT_NE(g_seen.messages[i], 1u);
    if (g_seen.messages[i] != kAcceptMessage) continue;
    ++notifications;
    EXPECT_EQ(g_seen.parameters[i], std::make_pair(uintptr_t{42}, kAcceptEvent));
  }
  EXPECT_EQ(notifications, 3);
  EXPECT_FALSE(g_seen.offLoopThread);
}

// ---------------------------------------------------------------- closing

int g_closeSignal;
bool g_signalFromOtherThread;
std::thread g_signaller;

intptr_t SignalProc(Window*, uint32_t message, uintptr_t first, intptr_t second) {
  Record(message, first, second);
  if (message == kWmInitDialog) {
    if (g_signalFromOtherThread) {
      // Arrives while the loop waits in poll(), on whichever thread the kernel picks.
      g_signaller = std::thread([] { kill(getpid(), g_closeSignal); });
    } else {
      // Twice: a repeated signal is still one close.
      raise(g_closeSignal);
      raise(g_closeSignal);
    }
  }
  return 0;
}

TEST_F(WindowLoop, CloseSignalsCloseAndDestroyTheWindow) {
  struct Case {
    int signal;
    bool fromOtherThread;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
                        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.fromOtherThread ? " from another thread" : ""));
    g_seen = Seen{};
    g_seen.loopThread = std::this_thread::get_id();
    g_closeSignal = c.signal;
    g_signalFromOtherThread = c.fromOtherThread;
    WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, SignalProc));
    EXPECT_EQ(window::RunModal(window.get()), 0);
    if (g_signaller.joinable()) g_signaller.join();
    EXPECT_EQ(g_seen.messages, (std::vector<uint32_t>{kWmInitDialog, kWmClose, kWmDestroy}));
    EXPECT_TRUE(window::IsDestroyed(window.get()));
    EXPECT_FALSE(g_seen.offLoopThread);
  }
}

int g_closeRequests;
bool g_destroyedWhileRefused;

intptr_t RefusingProc(Window* window, uint32_t message, uintptr_t first, intptr_t second) {
  Record(message, first, second);
  if (message == kWmInitDialog) raise(SIGTERM);
  if (message == kWmClose && ++g_closeRequests == 1) {
    window::PostMessage(window, kCheckMessage, 0, 0);
    return 1;  // keep the window open
  }
  if (message == kCheckMessage) {
    g_destroyedWhileRefused = window::IsDestroyed(window);
    window::PostMessage(window, kWmClose, 0, 0);
  }
  return 0;
}

TEST_F(WindowLoop, ProcedureCanRefuseToClose) {
  g_closeRequests = 0;
  g_destroyedWhileRefused = true;
  WindowPtr window(window::Create("c", 0, 0, 40, 8, 0, RefusingProc));
  EXPECT_EQ(window::RunModal(window.get()), 0);
  EXPECT_FALSE(g_destroyedWhileRefused);
  EXPECT_EQ(g_seen.messages,
            (std::vector<uint32_t>{kWmInitDialog, kWmClose, kCheckMessage, kWmClose, kWmDestroy}));
  EXPECT_TRUE(window::IsDestroyed(window.get()));

  // A destroyed window takes no more messages, and its loop does not run again.
  window::PostMessage(window.get(), kCheckMessage, 0, 0);
  EXPECT_EQ(window::RunModal(window.get()), 0);
  EXPECT_EQ(g_seen.messages.size(), 5u);
}

// ---------------------------------------------------------------- drawing

// Replaces standard output by `fd` for the life of the object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

int g_quickTicks;

intptr_t QuickProc(Window* window, uint32_t message, uintptr_t, intptr_t) {
  if (message == kWmInitDialog) {
    window::SetTimer(window, 1, 10);
    window::SetLabelText(window, 804, "1");
  }
  if (message == kWmTimer) {
    window::SetLabelText(window, 804, std::to_string(++g_quickTicks));
    // Past the redraw interval, so that a redraw would have happened.
    if (SteadyClock::now() - g_timerSet > 120ms) window::PostMessage(window, kWmClose, 0, 0);
  }
  return 0;
}

TEST_F(WindowLoop, NothingIsWrittenWhenStdoutIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  WindowPtr window = MakeStatusWindow(QuickProc);
  {
    StdoutRedirect redirect(fds[1]);
    g_timerSet = SteadyClock::now();
    EXPECT_EQ(window::RunModal(window.get()), 0);
  }
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

TEST_F(WindowLoop, DrawsOnATerminalWithCoalescedRedraws) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  std::mutex outputLock;
  std::string output;  // guarded by outputLock
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard<std::mutex> hold(outputLock);
      output.append(buffer, static_cast<size_t>(n));
    }
  });

  constexpr int kChanges = 20000;
  WindowPtr window = MakeStatusWindow(RecordingProc);
  bool finalDrawn = false;
  std::thread changer([&] {
    // The changes come after the frame that shows the window: made before
    // it, they would all be in that frame and leave no redraw to count.
    WaitUntil([&] {
      std::lock_guard<std::mutex> hold(outputLock);
      return output.find("\033[2J") != std::string::npos;
    });
    for (int i = 0; i < kChanges; ++i) window::SetLabelText(window.get(), 804, std::to_string(i));
    window::SetLabelText(window.get(), 804, "final");
    finalDrawn = WaitUntil([&] {
      std::lock_guard<std::mutex> hold(outputLock);
      return output.find("final") != std::string::npos;
    });
    window::PostMessage(window.get(), kWmClose, 0, 0);
  });
  auto started = SteadyClock::now();
  {
    StdoutRedirect redirect(slave);
    EXPECT_EQ(window::RunModal(window.get()), 0);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
  changer.join();
  close(slave);  // the reader sees the end once no slave side is open
  reader.join();
  close(master);

  EXPECT_TRUE(finalDrawn);
  EXPECT_NE(output.find("\033[2J"), std::string::npos) << "the screen is cleared when the window is shown";
  size_t frames = Count(output,
                        "\033"
                        "7");
  EXPECT_GE(frames, 2u);  // shown, then redrawn with the final text
  // At most one redraw per 50 ms, however many changes there were, besides
  // the frame that shows the window (drawn when the loop starts, which a
  // loaded machine may delay past the first interval's start).
  EXPECT_LE(frames, static_cast<size_t>(elapsed.count() / 50 + 2))
      << frames << " frames in " << elapsed.count() << " ms";
  // The last frame holds every panel line as window::Render gives it.
  std::string lastFrame =
      output.substr(output.rfind("\033"
                                 "7"));
  for (const std::string& line : Lines(window::Render(window.get()))) {
    SCOPED_TRACE(line);
    EXPECT_NE(lastFrame.find(line), std::string::npos);
  }
  EXPECT_NE(lastFrame.find("\033[7mKelm Server :: Version 0011"), std::string::npos);
}

// A pseudo-terminal whose master side the test reads only when it says so.
struct Pty {
  int master = -1;
  int slave = -1;
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return slave >= 0;
  }
  // Fills the terminal until it takes no more output, through a description
  // of its own (the slave's stays blocking).
  bool Fill() const {
    int fd = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string junk(4096, 'j');
    while (write(fd, junk.data(), junk.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    close(fd);
    return full;
  }
  // Appends what the terminal holds to `output`; false when there was nothing.
  bool Drain(std::string& output) const {
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    output.append(buffer, static_cast<size_t>(n));
    return true;
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

std::atomic<int> g_stalledTicks;

// Ticks every 10 ms, each changing the last-action label; the check message
// stops the timer and shows "final".
intptr_t StalledProc(Window* window, uint32_t message, uintptr_t, intptr_t) {
  if (message == kWmInitDialog) window::SetTimer(window, 1, 10);
  if (message == kWmTimer) window::SetLabelText(window, 806, "tick " + std::to_string(++g_stalledTicks));
  if (message == kCheckMessage) {
    window::KillTimer(window, 1);
    window::SetLabelText(window, 806, "final");
  }
  return 0;
}

// A terminal that takes no output (nobody reads it, or Ctrl-S stopped it)
// does not stop the loop: timers and posted messages go on and the close
// works. Once the terminal takes output again, the panel is drawn whole with
// its latest text. The description standard output shares with the shell
// is left blocking.
TEST_F(WindowLoop, TerminalThatTakesNoOutputNeverBlocksTheLoop) {
  constexpr int kStalledTicks = 30;
  Pty pty;
  ASSERT_TRUE(pty.Open());
  ASSERT_TRUE(pty.Fill());
  g_stalledTicks = 0;
  WindowPtr window = MakeStatusWindow(StalledProc);

  std::string output;  // used by the controller only until it joins
  bool ticked = false;
  bool finalDrawn = false;
  std::thread controller([&] {
    ticked = WaitUntil([] { return g_stalledTicks.load() >= kStalledTicks; });
    window::PostMessage(window.get(), kCheckMessage, 0, 0);
    // Now the terminal takes output again, until the final text is drawn.
    finalDrawn = WaitUntil([&] {
      while (pty.Drain(output)) {
      }
      return output.find("final") != std::string::npos;
    });
    window::PostMessage(window.get(), kWmClose, 0, 0);
  });
  {
    StdoutRedirect redirect(pty.slave);
    EXPECT_EQ(window::RunModal(window.get()), 0);
  }
  controller.join();

  EXPECT_TRUE(ticked) << "the timer stopped while the terminal took no output";
  EXPECT_TRUE(finalDrawn);
  EXPECT_EQ(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);
  // The frame cut off when the terminal was full was finished first, so the
  // one with the final text is whole: every panel line in it.
  const size_t last = output.rfind(
      "\033"
      "7");
  ASSERT_NE(last, std::string::npos);
  const std::string lastFrame = output.substr(last);
  for (const std::string& line : Lines(window::Render(window.get()))) {
    SCOPED_TRACE(line);
    EXPECT_NE(lastFrame.find(line), std::string::npos) << lastFrame;
  }
  EXPECT_NE(lastFrame.find("final"), std::string::npos);
  EXPECT_EQ(Count(output, "\033[2J"), 1u) << "the screen is cleared once, when the window is shown";
}

}  // namespace
