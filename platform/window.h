// The window layer: a model of a dialog window (caption, size, static text
// labels) and the message loop that drives it on the main thread.
//
// The loop is built on poll(): messages posted from any thread, timers, socket
// notifications and the close request (SIGINT, SIGTERM, SIGHUP) all arrive on
// the thread running window::RunModal and are handed to the window procedure as
// messages with the numbers below. When standard output is a terminal the
// dialog is drawn there as a panel (4 horizontal dialog units per column, 8
// vertical units per row, caption on the first line, at the top-left corner of
// the screen); otherwise nothing is ever written to standard output. Redraws
// are coalesced: at most one every 50 ms, however often labels change. The
// panel's writes never block the loop: a terminal that stops taking output
// (Ctrl-S, a stalled connection) gets the rest of the frame it was given once
// it takes output again, frames due meanwhile are dropped, and the next one
// repaints the whole panel.
//
// Threads: window::Create, window::AddLabel, window::RunModal and window::Free on
// the main thread; window::SetTimer, window::KillTimer and window::NotifyReadable
// on the main thread too (from the window procedure, or before or after the
// loop); window::SetLabelText(s), window::GetLabelText, window::PostMessage,
// window::IsDestroyed, window::Render and WindowCloseSignal from any thread.
// None of the any-thread calls waits for the main thread, so a caller may hold
// any lock. One loop runs at a time in a process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelm {

constexpr uint32_t kWmDestroy = 2;
constexpr uint32_t kWmClose = 16;
constexpr uint32_t kWmInitDialog = 272;
constexpr uint32_t kWmTimer = 275;

constexpr uint32_t kStyleStaticLeft = 0x50000000;   // child, visible, text aligned left
constexpr uint32_t kStyleStaticRight = 0x50000002;  // the same, text aligned right

struct Window;

// The window procedure: returns the message's result. For kWmClose a result
// of 0 lets the default handling destroy the window (kWmDestroy is then sent
// and the loop ends); any other result keeps it open.
using WindowProc = intptr_t (*)(Window* window, uint32_t message, uintptr_t first, intptr_t second);

// The signal (SIGINT, SIGTERM or SIGHUP) that last asked the running or last
// loop to close its window; 0 when none did since that loop started.
int WindowCloseSignal();

namespace window {

// Makes a hidden dialog; sizes are dialog units of the client area. The
// position is kept in the model; the terminal panel always sits at the
// top-left corner. The window lives until window::Free; a destroyed window
// still answers every call (it just no longer changes).
Window* Create(std::string_view caption, int x, int y, int width, int height, uint32_t style,
               WindowProc procedure);

// Adds a static text label. Labels are drawn in the order they were added, so
// a later label covers an earlier one where their rectangles overlap.
void AddLabel(Window* window, int32_t id, std::string_view text, int x, int y, int width, int height,
              uint32_t style);

// Sets the text of the first label with `id`; ignored when there is none or the
// window is destroyed. Never blocks on the main thread.
void SetLabelText(Window* window, int32_t id, std::string_view text);

// The same for several labels at once, under one hold of the window's lock.
struct LabelText {
  int32_t id;
  std::string_view text;
};
void SetLabelTexts(Window* window, std::initializer_list<LabelText> texts);

// The current text of the first label with `id` (empty when there is none).
std::string GetLabelText(Window* window, int32_t id);

// Queues a message for the window procedure; it arrives on the loop's thread,
// after every message posted before it. A posted kWmClose closes the window as
// the close box does. Ignored once the window is destroyed; messages posted
// before window::RunModal wait for the loop.
void PostMessage(Window* window, uint32_t message, uintptr_t first, intptr_t second);

// Starts (or restarts) timer `id`: kWmTimer with first = id every `interval` ms
// (intervals below 10 ms count as 10 ms). A late tick is not made up for: a
// timer fires at most once per loop turn.
void SetTimer(Window* window, uintptr_t id, uint32_t interval);
void KillTimer(Window* window, uintptr_t id);

// While `fd` is readable (or at end of file or in error, so that a read would
// not wait), the loop sends `message` with first = `tag` and second = `event`
// (at most once per loop turn). Registering the same `fd` again replaces its
// entry; a descriptor that gets closed is dropped. Used for accept
// notifications.
void NotifyReadable(Window* window, int fd, uint32_t message, uintptr_t tag, intptr_t event);

// Sends kWmInitDialog, shows the window and runs the loop until the window is
// destroyed. Returns 0 (at once for a window already destroyed). While the loop
// starts it installs handlers for SIGINT, SIGTERM and SIGHUP that ask it to
// close the window (kWmClose); they stay installed afterwards, so a repeated
// Ctrl-C during the program's shutdown is ignored rather than cutting it short.
int RunModal(Window* window);

// True once the window has been destroyed.
bool IsDestroyed(Window* window);

// The panel as text lines, exactly as drawn in a terminal (without escape
// sequences): the caption line, then ceil(height / 8) rows of the client area.
// Every line is exactly ceil(width / 4) characters (padded with spaces, cut at
// the client area's right edge) and ends with '\n'. A label occupies row y / 8
// from column x / 4 to column (x + width) / 4 (rounded down), shows one line
// of its text cut to that span and to the client area, right-aligned when the
// style's low two bits are 2 and left-aligned otherwise; control characters
// show as '?'.
std::string Render(Window* window);

// Releases the window and its descriptors.
// REQUIRES: its loop is not running and no other thread uses it any more.
void Free(Window* window);

}  // namespace window

}  // namespace kelm
