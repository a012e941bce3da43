// The message queue of a thread: posted messages, timers and the quit
// request, and the clock the timers run on.
//
// Every window belongs to the thread that created it, and so does what is
// posted to it: PostMessageA may be called from any thread, but the message
// is delivered by Pump (or RunMessageLoop) on the window's own thread. One
// Pump delivers, in this order: the messages that were posted before it
// began (in the order they were posted), then the due timers, then WM_PAINT
// to the visible windows with something to repaint. A message posted from
// inside a handler is never delivered while that handler runs, even when
// the handler pumps (a modal loop): it waits, and every message behind it,
// until the handler has returned.
//
// A timer fires at most once per Pump: when it is due it is delivered once
// and its next due time becomes now + period, so a thread that pumps late
// gets one tick, never a burst of the ticks it missed. A timer whose
// previous tick is still being handled (the handler pumps) is not due.
//
// A display backend (wnd_backend.h) calls Pump from its own event loop,
// woken by QueueWoken and by NextTimerDueMs; without one, RunMessageLoop is
// the blocking loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/core/win_types.h"

namespace plat {

using UINT_PTR = uintptr_t;
// Called on the timer's thread instead of WM_TIMER to the window: the
// window (0 for a thread timer), WM_TIMER, the timer id, the clock's time
// in ms (low 32 bits).
using TIMERPROC = void (*)(HWND hwnd, UINT msg, UINT_PTR id, DWORD timeMs);

// Timer periods are at least this many ms.
constexpr UINT USER_TIMER_MINIMUM = 10;

// ---- clock ----------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale (the origin means nothing).
  virtual int64_t NowMs() = 0;
};

// A clock that moves only when told; for tests. Moving it wakes every
// thread waiting in RunMessageLoop so that it looks at its timers again.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t startMs = 0) : now_(startMs) {}
  int64_t NowMs() override { return now_.load(); }
  void Advance(int64_t ms);
  void Set(int64_t ms);

 private:
  std::atomic<int64_t> now_;
};

// The process-wide clock of timers and of the loop; null restores the real
// (steady) clock. The clock must outlive its use: reset it before it dies.
void SetClock(Clock* clock);
// The time on the current clock.
int64_t ClockNowMs();

// ---- timers ---------------------------------------------------------------
// Starts (or, for an id the window has already, restarts with the new
// period and procedure) a timer of the window: WM_TIMER with wParam = id
// and lParam = the procedure goes to the window, or the procedure is called
// instead when given. The period is clamped to USER_TIMER_MINIMUM ms and
// more. Returns the id; 0 for a handle that is not a window or a window
// timer with id 0. With hwnd 0 a thread timer of the calling thread is made
// (a procedure is needed): an id is chosen unless `id` names one of its
// timers already, which is restarted. The first tick is due one period
// from now. Timers die with their window.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
// Stops the timer; FALSE when there is none of that window and id.
BOOL KillTimer(HWND hwnd, UINT_PTR id);
// When the calling thread's next timer is due (clock time, ms), -1 when it
// has none.
int64_t NextTimerDueMs();

// ---- posting --------------------------------------------------------------
// Queues the message for the window's thread; FALSE for a handle that is
// not a window. Callable from any thread.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
inline BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostMessageA(hwnd, msg, wParam, lParam);
}
// Asks the calling thread's loop to end with `code` (WM_QUIT).
void PostQuitMessage(int code);
// The same for another thread's loop (a thread that has not pumped yet
// finds the request when it starts). Always TRUE.
BOOL PostThreadQuit(std::thread::id thread, int code);

// ---- pumping --------------------------------------------------------------
// One round on the calling thread (see above); the number of messages and
// timer calls delivered.
size_t Pump();
// Whether WM_QUIT was posted to the calling thread and not taken yet; the
// code into *code when given.
bool QuitPosted(int* code);
// As QuitPosted, and takes the request (a later loop on the thread runs
// again).
bool TakeQuit(int* code);
// Pumps and sleeps (until something is posted, a timer is due or the clock
// is moved) until WM_QUIT; takes the request and returns its code.
int RunMessageLoop();

}  // namespace plat
