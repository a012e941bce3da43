// The thread's message queue: timers on a virtual clock, posted messages
// and their order, the quit request and the blocking loop on the real clock.
#include "platform/wnd/msg_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/wnd/wnd_msg.h"

namespace msg_loop_test {
namespace {

using namespace plat;

// What the loop class's windows receive, as text: "timer:<id>",
// "user:<offset from WM_USER>:<wParam>".
struct LoopLog {
  std::vector<std::string> entries;
  HWND postOnUser = 0;      // WM_USER posts WM_USER+1 and +2 to this window, then pumps
  // WM_TIMER moves this clock a period on and pumps (a handler with a
  // modal loop), logging "nested:<delivered>".
  VirtualClock* pumpInTimer = nullptr;
  int quitAfterTicks = 0;   // PostQuitMessage(7) at this tick
  int ticks = 0;
};
LoopLog* g_loop = nullptr;

LRESULT LoopProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_loop != nullptr) {
    if (msg == WM_TIMER) {
      g_loop->entries.push_back("timer:" + std::to_string(w));
      ++g_loop->ticks;
      if (VirtualClock* clock = g_loop->pumpInTimer) {
        g_loop->pumpInTimer = nullptr;
        clock->Advance(10);
        g_loop->entries.push_back("nested:" + std::to_string(Pump()));
      }
      if (g_loop->quitAfterTicks != 0 && g_loop->ticks == g_loop->quitAfterTicks) PostQuitMessage(7);
      return 0;
    }
    if (msg >= WM_USER && msg < WM_USER + 100) {
      g_loop->entries.push_back("user:" + std::to_string(msg - WM_USER) + ":" + std::to_string(w));
      if (msg == WM_USER && g_loop->postOnUser != 0) {
        PostMessageA(g_loop->postOnUser, WM_USER + 1, 0, 0);
        PostMessageA(g_loop->postOnUser, WM_USER + 2, 0, 0);
        Pump();  // a modal loop inside the handler
        g_loop->entries.push_back("handler returns");
      }
      return 0;
    }
  }
  return DefWindowProcA(h, msg, w, l);
}

void RegisterLoopClass() {
  if (IsClassRegistered("QelTestLoop")) return;
  WNDCLASSA wc;
  wc.lpfnWndProc = &LoopProc;
  wc.lpszClassName = "QelTestLoop";
  ASSERT_NE(RegisterClassA(&wc), 0);
}

class MsgLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLoopClass();
    SetClock(&clock_);
    g_loop = &log_;
    base_ = WindowCount();
    hwnd_ = CreateWindowExA(0, "QelTestLoop", "", 0, 0, 0, 100, 100, 0, 0, nullptr);
    ASSERT_NE(hwnd_, 0u);
  }
  void TearDown() override {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    while (Pump() != 0) {
    }
    TakeQuit(nullptr);
    g_loop = nullptr;
    SetClock(nullptr);
    EXPECT_EQ(WindowCount(), base_);
  }
  // Moves the clock in steps, pumping after each; the ticks delivered.
  int Run(int64_t totalMs, int64_t stepMs) {
    int before = log_.ticks;
    for (int64_t t = 0; t < totalMs; t += stepMs) {
      clock_.Advance(stepMs);
      Pump();
    }
    return log_.ticks - before;
  }

  VirtualClock clock_{1000};
  LoopLog log_;
  HWND hwnd_ = 0;
  size_t base_ = 0;
};

TEST_F(MsgLoop, TimerTicksFollowTheVirtualClock) {
  ASSERT_EQ(SetTimer(hwnd_, 1, 110, nullptr), 1u);
  EXPECT_EQ(NextTimerDueMs(), 1110);
  EXPECT_EQ(Run(1100, 10), 10);
  EXPECT_EQ(log_.entries.front(), "timer:1");
  // Restarting with the same id moves the next tick a full period on.
  clock_.Advance(100);
  ASSERT_EQ(SetTimer(hwnd_, 1, 110, nullptr), 1u);
  EXPECT_EQ(NextTimerDueMs(), clock_.NowMs() + 110);
  EXPECT_EQ(Run(100, 10), 0);
  EXPECT_EQ(Run(10, 10), 1);
}

TEST_F(MsgLoop, ALateThreadGetsOneTickNotABurst) {
  SetTimer(hwnd_, 5, 50, nullptr);
  clock_.Advance(1000);  // twenty periods pass without a pump
  EXPECT_EQ(Pump(), 1u);
  EXPECT_EQ(Pump(), 0u);
  EXPECT_EQ(log_.ticks, 1);
  // The next tick is a period after the late one, not on the old grid.
  EXPECT_EQ(NextTimerDueMs(), clock_.NowMs() + 50);
}

TEST_F(MsgLoop, KillTimerStopsItAndTimersDieWithTheirWindow) {
  SetTimer(hwnd_, 1, 20, nullptr);
  SetTimer(hwnd_, 2, 20, nullptr);
  EXPECT_TRUE(KillTimer(hwnd_, 1));
  EXPECT_FALSE(KillTimer(hwnd_, 1));
  EXPECT_EQ(Run(40, 20), 2);
  EXPECT_EQ(log_.entries, (std::vector<std::string>{"timer:2", "timer:2"}));

  DestroyWindow(hwnd_);
  EXPECT_EQ(NextTimerDueMs(), -1);
  EXPECT_FALSE(KillTimer(hwnd_, 2));
  EXPECT_EQ(Run(100, 20), 0);
  // Refused: no window, or a window timer without an id.
  EXPECT_EQ(SetTimer(hwnd_, 3, 20, nullptr), 0u);
  HWND other = CreateWindowExA(0, "QelTestLoop", "", 0, 0, 0, 1, 1, 0, 0, nullptr);
  EXPECT_EQ(SetTimer(other, 0, 20, nullptr), 0u);
  DestroyWindow(other);
}

TEST_F(MsgLoop, ATickBeingHandledIsNotDeliveredAgainByANestedPump) {
  SetTimer(hwnd_, 1, 10, nullptr);
  SetTimer(hwnd_, 2, 25, nullptr);
  clock_.Advance(10);
  log_.pumpInTimer = &clock_;
  EXPECT_EQ(Pump(), 1u);
  // Timer 1's handler moved the clock past its next tick and pumped: the
  // tick still being handled was not delivered again.
  EXPECT_EQ(log_.entries, (std::vector<std::string>{"timer:1", "nested:0"}));
  clock_.Advance(10);  // 30 ms in: both due once
  EXPECT_EQ(Pump(), 2u);
  EXPECT_EQ(log_.ticks, 3);
}

std::vector<UINT_PTR>* g_threadTicks = nullptr;
void ThreadTimerProc(HWND hwnd, UINT msg, UINT_PTR id, DWORD) {
  if (hwnd == 0 && msg == WM_TIMER) g_threadTicks->push_back(id);
}

TEST_F(MsgLoop, ThreadTimersCallTheirProcedure) {
  std::vector<UINT_PTR> ticks;
  g_threadTicks = &ticks;
  EXPECT_EQ(SetTimer(0, 0, 30, nullptr), 0u);  // a thread timer needs a procedure
  UINT_PTR id = SetTimer(0, 0, 30, &ThreadTimerProc);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(SetTimer(0, id, 60, &ThreadTimerProc), id);  // restarted, same id
  EXPECT_EQ(Run(120, 30), 0);  // no WM_TIMER to a window
  EXPECT_EQ(ticks, (std::vector<UINT_PTR>{id, id}));
  EXPECT_TRUE(KillTimer(0, id));
  g_threadTicks = nullptr;
}

TEST_F(MsgLoop, PostedMessagesKeepTheirOrderAndNeverRunInsideThePostingHandler) {
  log_.postOnUser = hwnd_;
  EXPECT_TRUE(PostMessageA(hwnd_, WM_USER, 0, 0));
  EXPECT_TRUE(log_.entries.empty());  // posting delivers nothing
  EXPECT_EQ(Pump(), 1u);
  // The handler's own pump delivered neither of its posts.
  EXPECT_EQ(log_.entries, (std::vector<std::string>{"user:0:0", "handler returns"}));
  EXPECT_EQ(Pump(), 2u);
  EXPECT_EQ(log_.entries, (std::vector<std::string>{"user:0:0", "handler returns", "user:1:0",
                                                    "user:2:0"}));
  EXPECT_FALSE(PostMessageA(0xFFFFFFF0u, WM_USER, 0, 0));
}

TEST_F(MsgLoop, PostsFromAnotherThreadArriveInOrderOnTheWindowsThread) {
  std::thread poster([this] {
    for (WPARAM i = 0; i < 50; ++i) PostMessageA(hwnd_, WM_USER + 3, i, 0);
  });
  poster.join();
  EXPECT_TRUE(log_.entries.empty());
  EXPECT_EQ(Pump(), 50u);
  ASSERT_EQ(log_.entries.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(log_.entries[i], "user:3:" + std::to_string(i));
}

TEST_F(MsgLoop, QuitIsPostedTakenOnce) {
  int code = 0;
  EXPECT_FALSE(QuitPosted(&code));
  PostQuitMessage(3);
  PostQuitMessage(4);  // the first request's code stands
  EXPECT_TRUE(QuitPosted(&code));
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(QuitPosted(nullptr));  // still there
  EXPECT_TRUE(TakeQuit(&code));
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(QuitPosted(nullptr));
}

// The blocking loop on the real clock: short timers, a thread that posts.
// A watchdog ends a loop that would otherwise hang with code -1.
class RealLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLoopClass();
    SetClock(nullptr);
    g_loop = &log_;
    const std::thread::id loopThread = std::this_thread::get_id();
    watchdog_ = std::thread([this, loopThread] {
      if (done_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        PostThreadQuit(loopThread, -1);
      }
    });
  }
  void TearDown() override {
    done_.set_value();
    watchdog_.join();
    TakeQuit(nullptr);
    g_loop = nullptr;
  }
  LoopLog log_;
  std::promise<void> done_;
  std::thread watchdog_;
};

TEST_F(RealLoop, RunMessageLoopSleepsUntilTimersAndPostsAndEndsOnQuit) {
  HWND h = CreateWindowExA(0, "QelTestLoop", "", 0, 0, 0, 1, 1, 0, 0, nullptr);
  ASSERT_NE(h, 0u);
  log_.quitAfterTicks = 3;
  SetTimer(h, 9, 10, nullptr);
  EXPECT_EQ(RunMessageLoop(), 7);
  EXPECT_EQ(log_.ticks, 3);
  EXPECT_FALSE(QuitPosted(nullptr));  // taken by the loop
  KillTimer(h, 9);

  // Another thread posts while the loop sleeps, then asks it to end.
  log_.entries.clear();
  const std::thread::id loopThread = std::this_thread::get_id();
  std::atomic<bool> started{false};
  std::thread other([&] {
    while (!started.load()) std::this_thread::yield();
    for (WPARAM i = 0; i < 5; ++i) PostMessageA(h, WM_USER + 4, i, 0);
    PostThreadQuit(loopThread, 11);
  });
  started = true;
  EXPECT_EQ(RunMessageLoop(), 11);
  other.join();
  Pump();  // anything the quit overtook
  ASSERT_EQ(log_.entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(log_.entries[i], "user:4:" + std::to_string(i));
  DestroyWindow(h);
}


// A window that a static object owns is destroyed after the thread's own
// objects are gone (exit handlers run after thread-local destructors): its
// last messages still go through the handler bookkeeping, which must not
// need anything already destroyed. Run in a child that exits normally; the
// sanitizer builds catch a use after free there.
struct ExitTimeWindow {
  HWND hwnd = 0;
  ~ExitTimeWindow() {
    if (hwnd != 0) DestroyWindow(hwnd);
  }
};

TEST(MsgLoopExit, AWindowDestroyedByAStaticObjectAtExitIsDeliveredSafely) {
  EXPECT_EXIT(
      {
        static ExitTimeWindow keeper;
        keeper.hwnd = CreatePlainWindow(0, RECT{0, 0, 10, 10});
        // Handlers ran on this thread before exit, so its bookkeeping exists.
        SendMessageA(keeper.hwnd, WM_USER, 0, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace msg_loop_test
