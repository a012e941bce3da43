// The per-thread message queues: posted messages, timers, the quit request,
// the clock they run on, and the installed display backend.
#include "platform/wnd/msg_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/safe_lock.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_msg.h"
#include "platform/wnd/wnd_table.h"

namespace plat {
namespace {

std::atomic<Clock*> g_clock{nullptr};
std::atomic<WindowBackend*> g_backend{nullptr};

// A queue holds at most this many posted messages; posting more fails.
constexpr size_t kMaxPosted = 100000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Posted {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // The handler of the target thread that posted it (0: none, or another
  // thread); the message waits while that handler runs.
  uint64_t poster = 0;
};

struct Timer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  int64_t period = 0;
  int64_t due = 0;
  TIMERPROC proc = nullptr;
  bool firing = false;  // its tick is being handled now
  uint64_t serial = 0;  // names this timer across a round of Pump
};

struct Queue {
  std::deque<Posted> posted;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  // Counts everything that may give the thread's loop work.
  uint64_t wakes = 0;
  std::condition_variable cv;
};

QEL::CMutex g_queueLock;
uint64_t g_nextSerial GUARDED_BY(g_queueLock) = 1;
UINT_PTR g_nextThreadTimerId GUARDED_BY(g_queueLock) = 0x100;

// Queues stay for the life of the process (a thread that ends leaves an
// empty one behind; its windows and their timers are gone by then).
std::unordered_map<std::thread::id, std::unique_ptr<Queue>>& Queues() REQUIRES(g_queueLock) {
  static auto* queues = new std::unordered_map<std::thread::id, std::unique_ptr<Queue>>();
  return *queues;
}

Queue& QueueOf(std::thread::id thread) REQUIRES(g_queueLock) {
  std::unique_ptr<Queue>& q = Queues()[thread];
  if (!q) q = std::make_unique<Queue>();
  return *q;
}

void Wake(Queue& q) REQUIRES(g_queueLock) {
  ++q.wakes;
  q.cv.notify_all();
}

void TellBackendWoken() {
  if (WindowBackend* backend = g_backend.load()) backend->QueueWoken();
}

// Every loop looks at its timers again (the clock moved or changed).
void WakeAll() {
  {
    QEL::CSafeLock lock(&g_queueLock);
    for (auto& [thread, q] : Queues()) Wake(*q);
  }
  TellBackendWoken();
}

// The handlers running on this thread, innermost last. Plain storage that
// needs no destructor: windows that static objects destroy at exit still
// deliver their last messages after the thread's own objects are gone.
// Handlers nested deeper than the stack holds count as the deepest one
// recorded, so what they post waits for that one (later, never inside).
struct HandlerStack {
  static constexpr size_t kDepth = 256;
  uint64_t ids[kDepth];
  size_t depth;
};
static_assert(std::is_trivially_destructible_v<HandlerStack>);
thread_local HandlerStack t_handlers{};
thread_local uint64_t t_nextHandler = 0;

uint64_t CurrentHandler() {
  if (t_handlers.depth == 0) return 0;
  return t_handlers.ids[std::min(t_handlers.depth, HandlerStack::kDepth) - 1];
}

bool HandlerActive(uint64_t handler) {
  const size_t n = std::min(t_handlers.depth, HandlerStack::kDepth);
  return handler != 0 && std::find(t_handlers.ids, t_handlers.ids + n, handler) != t_handlers.ids + n;
}

// The thread of a window, false for a handle that is not a window.
bool ThreadOf(HWND hwnd, std::thread::id* thread) {
  QEL::CSafeLock lock(&detail::g_tableLock);
  detail::WindowRec* w = detail::Find(hwnd);
  if (w == nullptr || w->destroying) return false;
  *thread = w->thread;
  return true;
}

Timer* FindTimer(Queue& q, HWND hwnd, UINT_PTR id) {
  for (Timer& t : q.timers) {
    if (t.hwnd == hwnd && t.id == id) return &t;
  }
  return nullptr;
}

Timer* FindSerial(Queue& q, uint64_t serial) {
  for (Timer& t : q.timers) {
    if (t.serial == serial) return &t;
  }
  return nullptr;
}

int64_t EarliestDue(const Queue& q) {
  int64_t due = -1;
  for (const Timer& t : q.timers) {
    if (!t.firing && (due < 0 || t.due < due)) due = t.due;
  }
  return due;
}

// Whether the first posted message may be delivered now.
bool FrontReady(const Queue& q) {
  return !q.posted.empty() && !HandlerActive(q.posted.front().poster);
}

}  // namespace

namespace detail {

void EnterHandler() {
  const uint64_t id = ++t_nextHandler;
  if (t_handlers.depth < HandlerStack::kDepth) t_handlers.ids[t_handlers.depth] = id;
  ++t_handlers.depth;
}
void LeaveHandler() {
  if (t_handlers.depth > 0) --t_handlers.depth;
}

void DropQueued(HWND hwnd, std::thread::id thread) {
  QEL::CSafeLock lock(&g_queueLock);
  auto it = Queues().find(thread);
  if (it == Queues().end()) return;
  Queue& q = *it->second;
  q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                 q.timers.end());
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [hwnd](const Posted& p) { return p.hwnd == hwnd; }),
                 q.posted.end());
}

void WakeThread(std::thread::id thread) {
  QEL::CSafeLock lock(&g_queueLock);
  auto it = Queues().find(thread);
  if (it != Queues().end()) Wake(*it->second);
}

}  // namespace detail

// ---- clock ----------------------------------------------------------------

void VirtualClock::Advance(int64_t ms) {
  now_.fetch_add(ms);
  WakeAll();
}

void VirtualClock::Set(int64_t ms) {
  now_.store(ms);
  WakeAll();
}

void SetClock(Clock* clock) {
  g_clock.store(clock);
  WakeAll();
}

int64_t ClockNowMs() {
  Clock* clock = g_clock.load();
  return clock != nullptr ? clock->NowMs() : SteadyMs();
}

// ---- backend --------------------------------------------------------------

void SetWindowBackend(WindowBackend* backend) { g_backend.store(backend); }
WindowBackend* GetWindowBackend() { return g_backend.load(); }

// ---- timers ---------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  std::thread::id thread = std::this_thread::get_id();
  if (hwnd != 0) {
    if (id == 0 || !ThreadOf(hwnd, &thread)) return 0;
  } else if (proc == nullptr) {
    return 0;
  }
  const int64_t period = std::max<int64_t>(elapseMs, USER_TIMER_MINIMUM);
  const int64_t now = ClockNowMs();
  {
    QEL::CSafeLock lock(&g_queueLock);
    Queue& q = QueueOf(thread);
    if (hwnd == 0 && (id == 0 || FindTimer(q, 0, id) == nullptr)) {
      do {
        id = g_nextThreadTimerId++;
      } while (id == 0 || FindTimer(q, 0, id) != nullptr);
    }
    if (Timer* t = FindTimer(q, hwnd, id)) {
      // Restarted: the tick being handled (if any) still finishes first.
      t->period = period;
      t->due = now + period;
      t->proc = proc;
    } else {
      q.timers.push_back(Timer{hwnd, id, period, now + period, proc, false, g_nextSerial++});
    }
    Wake(q);
  }
  TellBackendWoken();
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::thread::id thread = std::this_thread::get_id();
  if (hwnd != 0 && !ThreadOf(hwnd, &thread)) return FALSE;
  {
    QEL::CSafeLock lock(&g_queueLock);
    Queue& q = QueueOf(thread);
    auto it = std::find_if(q.timers.begin(), q.timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q.timers.end()) return FALSE;
    q.timers.erase(it);
    Wake(q);
  }
  TellBackendWoken();
  return TRUE;
}

int64_t NextTimerDueMs() {
  QEL::CSafeLock lock(&g_queueLock);
  return EarliestDue(QueueOf(std::this_thread::get_id()));
}

// ---- posting --------------------------------------------------------------

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::thread::id thread;
  if (!ThreadOf(hwnd, &thread)) return FALSE;
  const uint64_t poster = thread == std::this_thread::get_id() ? CurrentHandler() : 0;
  {
    QEL::CSafeLock lock(&g_queueLock);
    Queue& q = QueueOf(thread);
    if (q.posted.size() >= kMaxPosted) return FALSE;
    q.posted.push_back(Posted{hwnd, msg, wParam, lParam, poster});
    Wake(q);
  }
  TellBackendWoken();
  return TRUE;
}

void PostQuitMessage(int code) { PostThreadQuit(std::this_thread::get_id(), code); }

BOOL PostThreadQuit(std::thread::id thread, int code) {
  {
    QEL::CSafeLock lock(&g_queueLock);
    Queue& q = QueueOf(thread);
    // The first request's code stands until it is taken.
    if (!q.quit) {
      q.quit = true;
      q.quitCode = code;
    }
    Wake(q);
  }
  TellBackendWoken();
  return TRUE;
}

// ---- pumping --------------------------------------------------------------

size_t Pump() {
  const std::thread::id me = std::this_thread::get_id();
  size_t delivered = 0;

  // Posted messages: those there now, in order; what handlers post now
  // waits for the next round.
  size_t budget = 0;
  {
    QEL::CSafeLock lock(&g_queueLock);
    budget = QueueOf(me).posted.size();
  }
  for (; budget > 0; --budget) {
    Posted m;
    {
      QEL::CSafeLock lock(&g_queueLock);
      Queue& q = QueueOf(me);
      if (!FrontReady(q)) break;
      m = q.posted.front();
      q.posted.pop_front();
    }
    SendMessageA(m.hwnd, m.msg, m.wParam, m.lParam);
    ++delivered;
  }

  // Timers: each due one once, its next tick a period from now.
  const int64_t now = ClockNowMs();
  std::vector<Timer> due;
  {
    QEL::CSafeLock lock(&g_queueLock);
    for (Timer& t : QueueOf(me).timers) {
      if (t.firing || t.due > now) continue;
      t.firing = true;
      t.due = now + t.period;
      due.push_back(t);
    }
  }
  for (const Timer& t : due) {
    // An earlier tick of this round may have killed it, and a window
    // timer set from another thread may have outlived its window.
    bool live = false;
    {
      QEL::CSafeLock lock(&g_queueLock);
      live = FindSerial(QueueOf(me), t.serial) != nullptr;
    }
    if (live && t.hwnd != 0 && !IsWindow(t.hwnd)) {
      detail::DropQueued(t.hwnd, me);
      continue;
    }
    if (live) {
      TIMERPROC proc = t.proc;
      {
        QEL::CSafeLock lock(&g_queueLock);
        if (Timer* cur = FindSerial(QueueOf(me), t.serial)) proc = cur->proc;
      }
      if (proc != nullptr) {
        detail::EnterHandler();
        proc(t.hwnd, WM_TIMER, t.id, static_cast<DWORD>(now & 0xFFFFFFFF));
        detail::LeaveHandler();
      } else {
        SendMessageA(t.hwnd, WM_TIMER, t.id, 0);
      }
      ++delivered;
    }
    QEL::CSafeLock lock(&g_queueLock);
    if (Timer* cur = FindSerial(QueueOf(me), t.serial)) cur->firing = false;
  }

  delivered += detail::PaintPending();
  return delivered;
}

bool QuitPosted(int* code) {
  QEL::CSafeLock lock(&g_queueLock);
  Queue& q = QueueOf(std::this_thread::get_id());
  if (q.quit && code != nullptr) *code = q.quitCode;
  return q.quit;
}

bool TakeQuit(int* code) {
  QEL::CSafeLock lock(&g_queueLock);
  Queue& q = QueueOf(std::this_thread::get_id());
  if (!q.quit) return false;
  if (code != nullptr) *code = q.quitCode;
  q.quit = false;
  q.quitCode = 0;
  return true;
}

int RunMessageLoop() {
  const std::thread::id me = std::this_thread::get_id();
  uint64_t seen = 0;
  {
    QEL::CSafeLock lock(&g_queueLock);
    seen = QueueOf(me).wakes;
  }
  for (;;) {
    Pump();
    int code = 0;
    if (TakeQuit(&code)) return code;
    QEL::CSafeLock lock(&g_queueLock);
    Queue& q = QueueOf(me);
    for (;;) {
      if (q.quit) break;
      if (q.wakes != seen) {
        seen = q.wakes;
        break;
      }
      if (FrontReady(q)) break;
      const int64_t next = EarliestDue(q);
      const int64_t now = ClockNowMs();
      if (next >= 0 && next <= now) break;
      // On the real clock sleep until the next tick; a virtual clock wakes
      // the loop when it moves.
      int64_t waitMs = 60000;
      if (g_clock.load() == nullptr && next >= 0) waitMs = std::min<int64_t>(next - now, waitMs);
      g_queueLock.WaitUntil(q.cv, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
    }
  }
}

}  // namespace plat
