// Classes, message delivery, destruction order, the window object and its
// reflected notifications, the built-in button and edit field, focus and
// deferred positioning.
#include "platform/wnd/wnd_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat;

// Every message a window of the logging class receives, as "hwnd:msg".
std::vector<std::string>* g_log = nullptr;
// Set by a test and put back to 0 in TearDown.
HWND g_destroySelfOn = 0;  // this window destroys itself on WM_USER

// Expected lists are built with the same function, so they compare directly with what LogProc
// wrote.
std::string Entry(HWND h, UINT msg) { return std::to_string(h) + ":" + std::to_string(msg); }

// Logs every message before acting on it, known or not, so a test that compares the whole log also
// proves that nothing else was sent.
LRESULT LogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_log != nullptr) g_log->push_back(Entry(h, msg));
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<const CREATESTRUCTA*>(l);
    // Any non-null creation parameter triggers the refusal. The pointer itself is not read.
    if (cs->lpCreateParams != nullptr) return -1;  // refuses to be created
  }
  if (msg == WM_USER && h == g_destroySelfOn) {
    EXPECT_TRUE(DestroyWindow(h));
    // Still there while its handler runs.
    EXPECT_TRUE(IsWindow(h));
    // An unusual value, so the sender can tell that this handler's result came back although the
    // window was destroyed.
    return 7;
  }
  return DefWindowProcA(h, msg, w, l);
}

class WndMsg : public ::testing::Test {
 protected:
  // The class is registered once and shared by the tests, so its name is already taken when they
  // run.
  static void SetUpTestSuite() {
    WNDCLASSA wc;
    wc.lpfnWndProc = &LogProc;
    wc.lpszClassName = "QelTestLog";
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  void SetUp() override {
    g_log = &log_;
    base_ = WindowCount();
  }
  // Unlike a fixture that tracks its windows, this one destroys nothing. Each test must destroy
  // its own top-level windows, or the count no longer matches.
  void TearDown() override {
    g_log = nullptr;
    g_destroySelfOn = 0;
    EXPECT_EQ(WindowCount(), base_);
  }
  // A parent turns the window into a child. It starts at (0, 0) with 100 by 50 pixels, a size the
  // positioning test relies on, and is hidden unless the style says otherwise.
  HWND Log(HWND parent, DWORD style = 0, int32_t id = 0) {
    return CreateWindowExA(0, "QelTestLog", "", style | (parent != 0 ? WS_CHILD : 0), 0, 0, 100, 50,
                           parent, id, nullptr);
  }
  std::vector<std::string> log_;
  size_t base_ = 0;
};

TEST_F(WndMsg, ClassesAreFoundByNameWithoutCaseAndRegisteredOnce) {
  WNDCLASSA wc;
  wc.lpfnWndProc = &LogProc;
  wc.lpszClassName = "qeltestLOG";
  EXPECT_EQ(RegisterClassA(&wc), 0);  // taken, whatever the case
  wc.lpszClassName = "";
  EXPECT_EQ(RegisterClassA(&wc), 0);
  // The name is new, so only the missing procedure can be the reason for the refusal.
  wc.lpszClassName = "QelTestNoProc";
  wc.lpfnWndProc = nullptr;
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_TRUE(IsClassRegistered("button"));
  EXPECT_TRUE(IsClassRegistered("Edit"));
  EXPECT_FALSE(IsClassRegistered("QelTestNoProc"));

  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, 0, 0, nullptr), 0u);
  EXPECT_EQ(CreateWindowExA(0, "BUTTON", "", WS_CHILD, 0, 0, 1, 1, 0, 0, nullptr), 0u);  // no parent
  // Found in spite of the different case, while GetClassName below gives the name as it was
  // registered.
  HWND top = CreateWindowExA(0, "qeltestlog", "title", 0, 5, 6, 30, 40, 0, 77, nullptr);
  ASSERT_NE(top, 0u);
  EXPECT_EQ(GetClassName(top), "QelTestLog");
  EXPECT_EQ(GetWindowTextString(top), "title");
  EXPECT_EQ(GetDlgCtrlID(top), 0);  // ids belong to child windows
  // Child ids are signed: -1 comes back as -1.
  HWND child = Log(top, 0, -1);
  EXPECT_EQ(GetDlgCtrlID(child), -1);
  EXPECT_EQ(GetParent(child), top);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], Entry(top, WM_CREATE));

  // WM_CREATE answering -1 leaves no window behind.
  size_t before = WindowCount();
  // Only its address matters, since it makes lpCreateParams non-null for LogProc.
  int refuse = 1;
  EXPECT_EQ(CreateWindowExA(0, "QelTestLog", "", 0, 0, 0, 1, 1, 0, 0, &refuse), 0u);
  EXPECT_EQ(WindowCount(), before);
  DestroyWindow(top);
}

// The tree is taken down depth first, siblings in order of creation: a1, a, b, top. Each window
// gets both messages before the next one is touched, whereas Windows itself sends WM_DESTROY to a
// parent before its children.
TEST_F(WndMsg, DestroyGoesChildrenFirstWithDestroyThenNcDestroy) {
  HWND top = Log(0);
  HWND a = Log(top);
  HWND a1 = Log(a);
  HWND b = Log(top);
  log_.clear();
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<std::string> want;
  for (HWND h : {a1, a, b, top}) {
    want.push_back(Entry(h, WM_DESTROY));
    want.push_back(Entry(h, WM_NCDESTROY));
  }
  EXPECT_EQ(log_, want);
  for (HWND h : {top, a, a1, b}) EXPECT_FALSE(IsWindow(h));
  // A dead handle is refused quietly: destroying fails and sending returns 0.
  EXPECT_FALSE(DestroyWindow(top));
  EXPECT_EQ(SendMessageA(top, WM_USER, 0, 0), 0);
}

// DestroyWindow reports success inside the handler but only marks the work. The log shows WM_USER
// first and the whole teardown, child before parent, after the handler has returned 7.
TEST_F(WndMsg, DestroyInsideTheWindowsOwnHandlerWaitsForItToReturn) {
  HWND top = Log(0);
  HWND child = Log(top);
  g_destroySelfOn = top;
  log_.clear();
  EXPECT_EQ(SendMessageA(top, WM_USER, 0, 0), 7);
  std::vector<std::string> want{Entry(top, WM_USER),       Entry(child, WM_DESTROY),
                                Entry(child, WM_NCDESTROY), Entry(top, WM_DESTROY),
                                Entry(top, WM_NCDESTROY)};
  EXPECT_EQ(log_, want);
  EXPECT_FALSE(IsWindow(top));
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WndMsg, MessagesAreDeliveredOnlyOnTheWindowsThread) {
  HWND top = Log(0);
  log_.clear();
  // Starts at 1, so the 0 checked below must come from the refused call. The join makes the value
  // ready to read.
  LRESULT from_other = 1;
  std::thread t([&] { from_other = SendMessageA(top, WM_USER + 1, 0, 0); });
  t.join();
  EXPECT_EQ(from_other, 0);
  EXPECT_TRUE(log_.empty());
  DestroyWindow(top);
}

// A window object that records what it sees and handles what it is told to.
class Recorder : public WndObject {
 public:
  // Returning true ends the message here with *result as the answer. False lets it go on to the
  // window procedure.
  bool OnMessage(HWND, UINT msg, WPARAM, LPARAM, LRESULT* result) override {
    seen.push_back(msg);
    if (msg == handle) {
      *result = 42;
      return true;
    }
    return false;
  }
  // Receives the notifications that the control itself sends to its parent. The code is in the
  // high word of wParam, and takeReflected decides whether the parent still gets the message.
  bool OnReflect(HWND, UINT msg, WPARAM w, LPARAM, LRESULT*) override {
    reflected.push_back(msg);
    reflectedCodes.push_back(HIWORD(w));
    return takeReflected;
  }
  std::vector<UINT> seen;
  std::vector<UINT> reflected;
  std::vector<WORD> reflectedCodes;
  UINT handle = 0;
  bool takeReflected = false;
};

TEST_F(WndMsg, TheWindowObjectSeesMessagesFirstAndItsOwnNotificationsReflected) {
  HWND view = Log(0);
  HWND button = CreateWindowExA(0, "BUTTON", "b", WS_CHILD | WS_VISIBLE, 0, 0, 40, 20, view, 9, nullptr);
  ASSERT_NE(button, 0u);
  Recorder obj;
  ASSERT_TRUE(SetWindowObject(button, &obj));
  obj.handle = WM_USER + 5;
  EXPECT_EQ(SendMessageA(button, WM_USER + 5, 0, 0), 42);

  log_.clear();
  // The click makes the button send WM_COMMAND with BN_CLICKED. It is offered to the button's own
  // object first and then, if not taken, to the parent.
  SendMessageA(button, BM_CLICK, 0, 0);
  ASSERT_EQ(obj.reflected.size(), 1u);
  EXPECT_EQ(obj.reflected[0], WM_COMMAND);
  EXPECT_EQ(obj.reflectedCodes[0], BN_CLICKED);
  EXPECT_EQ(log_, std::vector<std::string>{Entry(view, WM_COMMAND)});  // not taken: the parent sees it

  obj.takeReflected = true;
  log_.clear();
  SendMessageA(button, BM_CLICK, 0, 0);
  // The object took the notification, so the parent's log stays empty.
  EXPECT_TRUE(log_.empty());

  // A disabled button sends nothing.
  EnableWindow(button, FALSE);
  obj.reflected.clear();
  SendMessageA(button, BM_CLICK, 0, 0);
  EXPECT_TRUE(obj.reflected.empty());
  // obj is a local, so it is detached before the window is destroyed and would send it further
  // messages.
  SetWindowObject(button, nullptr);
  DestroyWindow(view);
}

TEST_F(WndMsg, ButtonCheckStatesAndOwnerDrawnPainting) {
  HWND view = Log(0);
  HWND check = CreateWindowExA(0, "BUTTON", "", WS_CHILD | BS_AUTOCHECKBOX, 0, 0, 10, 10, view, 1, nullptr);
  HWND radio = CreateWindowExA(0, "BUTTON", "", WS_CHILD | BS_AUTORADIOBUTTON, 0, 0, 10, 10, view, 2, nullptr);
  // Two clicks turn the check box on and off again, while a radio button stays on once chosen.
  for (int i = 0; i < 2; ++i) {
    SendMessageA(check, BM_CLICK, 0, 0);
    SendMessageA(radio, BM_CLICK, 0, 0);
  }
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(SendMessageA(radio, BM_GETCHECK, 0, 0), BST_CHECKED);
  // 7 is no check state and must not be stored.
  SendMessageA(check, BM_SETCHECK, 7, 0);
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), BST_UNCHECKED);

  // The parent gets WM_DRAWITEM with the context, the client rectangle and
  // the pressed and disabled states.
  struct Painter : WndObject {
    bool OnMessage(HWND, UINT msg, WPARAM, LPARAM l, LRESULT*) override {
      // lParam points at a structure owned by the sender, so it is copied while the message is
      // being handled.
      if (msg == WM_DRAWITEM) items.push_back(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
      return false;
    }
    std::vector<DRAWITEMSTRUCT> items;
  } parent;
  SetWindowObject(view, &parent);
  HWND owner = CreateWindowExA(0, "BUTTON", "ok", WS_CHILD | BS_OWNERDRAW, 3, 4, 60, 24, view, 5, nullptr);
  // Not a real context. The address is only passed through and compared, so nothing may draw with
  // it.
  Dc* fake_dc = reinterpret_cast<Dc*>(uintptr_t{0x1000});
  SendMessageA(owner, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(fake_dc), 0);
  // Pressed and then disabled, so the second painting must report both states together.
  SendMessageA(owner, BM_SETSTATE, 1, 0);
  EnableWindow(owner, FALSE);
  SendMessageA(owner, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(fake_dc), 0);
  SendMessageA(check, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(fake_dc), 0);  // not owner-drawn
  ASSERT_EQ(parent.items.size(), 2u);
  EXPECT_EQ(parent.items[0].CtlType, ODT_BUTTON);
  EXPECT_EQ(parent.items[0].CtlID, 5u);
  EXPECT_EQ(parent.items[0].hwndItem, owner);
  EXPECT_EQ(parent.items[0].hDC, fake_dc);
  EXPECT_EQ(parent.items[0].itemState, 0u);
  // The rectangle is in the button's own client coordinates: the right edge is 60, not 3 + 60.
  EXPECT_EQ(parent.items[0].rcItem.right, 60);
  EXPECT_EQ(parent.items[0].rcItem.bottom, 24);
  EXPECT_EQ(parent.items[1].itemState, ODS_SELECTED | ODS_DISABLED);
  SetWindowObject(view, nullptr);
  DestroyWindow(view);
}

TEST_F(WndMsg, EditFieldsNotifyChangesAndFocusAndIgnoreInputWhenLocked) {
  HWND view = Log(0);
  HWND edit = CreateWindowExA(0, "EDIT", "x", WS_CHILD | ES_AUTOHSCROLL, 0, 0, 80, 20, view, 3, nullptr);
  HWND other = CreateWindowExA(0, "EDIT", "", WS_CHILD, 0, 30, 80, 20, view, 4, nullptr);
  Recorder obj;  // the edit's object gets its own notifications back
  SetWindowObject(edit, &obj);

  // Four bytes, two characters in GBK. The typed text replaces the initial "x" instead of
  // following it.
  EXPECT_TRUE(EditTypeText(edit, "\xB2\xE2\xCA\xD4"));  // GBK
  EXPECT_EQ(GetWindowTextString(edit), "\xB2\xE2\xCA\xD4");
  EXPECT_EQ(SetFocus(edit), 0u);
  EXPECT_EQ(SetFocus(other), edit);
  // Only the notifications of edit arrive here. Those of other go to the parent without passing
  // this object.
  EXPECT_EQ(obj.reflectedCodes, (std::vector<WORD>{EN_CHANGE, EN_SETFOCUS, EN_KILLFOCUS}));

  obj.reflectedCodes.clear();
  SendMessageA(edit, EM_SETREADONLY, 1, 0);
  EXPECT_FALSE(EditTypeText(edit, "no"));
  // Made writable again, so the next refusal comes from the disabled state alone.
  SendMessageA(edit, EM_SETREADONLY, 0, 0);
  EnableWindow(edit, FALSE);
  EXPECT_FALSE(EditTypeText(edit, "no"));
  // The refused call returns 0 and leaves the focus where it was.
  EXPECT_EQ(SetFocus(edit), 0u);  // disabled: no focus
  EXPECT_EQ(GetFocus(), other);
  EXPECT_TRUE(obj.reflectedCodes.empty());
  EXPECT_EQ(GetWindowTextString(edit), "\xB2\xE2\xCA\xD4");
  EXPECT_FALSE(EditTypeText(view, "not an edit"));
  SetWindowObject(edit, nullptr);
  DestroyWindow(view);
  // The focus window went with its parent, so no window may have the focus now.
  EXPECT_EQ(GetFocus(), 0u);
}

TEST_F(WndMsg, TextFontEnableAndShow) {
  HWND w = Log(0, WS_VISIBLE);
  ASSERT_TRUE(SetWindowTextA(w, "abcdef"));
  char buf[4];
  // The size includes the terminator, so three characters fit in four bytes. The result is the
  // number copied, not the full length of 6.
  EXPECT_EQ(GetWindowTextA(w, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(GetWindowTextLengthA(w), 6);

  EXPECT_EQ(GetWindowFont(w), nullptr);
  LOGFONTA lf{};
  lf.lfHeight = 14;
  // wParam carries the address of a LOGFONTA here, not a font handle. lParam 1 asks for a redraw,
  // which the update rectangle below confirms.
  SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(&lf), 1);
  lf.lfHeight = 99;  // the window keeps its own copy
  ASSERT_NE(GetWindowFont(w), nullptr);
  EXPECT_EQ(GetWindowFont(w)->lfHeight, 14);
  EXPECT_TRUE(GetUpdateRect(w, nullptr, FALSE));

  log_.clear();
  // EnableWindow returns whether the window was disabled before, while ShowWindow returns whether
  // it was visible before.
  EXPECT_FALSE(EnableWindow(w, FALSE));  // was enabled
  EXPECT_TRUE(EnableWindow(w, FALSE));   // was disabled, no second WM_ENABLE
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_TRUE(EnableWindow(w, TRUE));
  EXPECT_TRUE(ShowWindow(w, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_FALSE(ShowWindow(w, SW_HIDE));
  // Five calls, three messages: a call that changes nothing sends none.
  EXPECT_EQ(log_, (std::vector<std::string>{Entry(w, WM_ENABLE), Entry(w, WM_ENABLE),
                                            Entry(w, WM_SHOWWINDOW)}));
  DestroyWindow(w);
}

TEST_F(WndMsg, DeferredPositionsTakeEffectTogether) {
  HWND view = Log(0);
  HWND a = Log(view);
  HWND b = Log(view);
  // The counter is not reset for each test, so only the difference is checked.
  size_t batches = DeferBatchesApplied();
  HDWP batch = BeginDeferWindowPos(2);
  // The handle returned by each call is the one to use in the next, as null signals a failure.
  batch = DeferWindowPos(batch, a, 0, 10, 20, 30, 40, SWP_NOZORDER | SWP_NOACTIVATE);
  batch = DeferWindowPos(batch, b, 0, 50, 60, 100, 50, SWP_NOZORDER);  // same size: moved only
  RECT r;
  GetWindowRectInParent(a, &r);
  EXPECT_EQ(r.left, 0);  // nothing moves before the end
  log_.clear();
  ASSERT_TRUE(EndDeferWindowPos(batch));
  EXPECT_EQ(DeferBatchesApplied(), batches + 1);
  GetWindowRectInParent(a, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  // Right and bottom are position plus size: 10 + 30 = 40 and 20 + 40 = 60.
  EXPECT_EQ(r.right, 40);
  EXPECT_EQ(r.bottom, 60);
  // Messages follow the order in which the windows were added. b keeps its 100 by 50 pixels, so it
  // gets WM_MOVE without WM_SIZE.
  EXPECT_EQ(log_, (std::vector<std::string>{Entry(a, WM_MOVE), Entry(a, WM_SIZE), Entry(b, WM_MOVE)}));

  EXPECT_EQ(DeferWindowPos(BeginDeferWindowPos(1), 0xFFFFFFF0u, 0, 0, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(BeginDeferWindowPos(-1), nullptr);
  EXPECT_FALSE(EndDeferWindowPos(nullptr));
  DestroyWindow(view);
}

}  // namespace
