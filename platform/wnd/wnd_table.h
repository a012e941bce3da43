// The process-wide window table behind wnd.h and wnd_msg.h. Internal to
// the library: one lock guards the table and is never held while a message
// is delivered, so handlers may create, change and destroy windows.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/safe_lock.h"
#include "platform/core/win_types.h"
#include "platform/wnd/wnd_msg.h"

namespace plat::detail {

// Which built-in behaviour a class has.
enum class BuiltinKind { kNone, kButton, kEdit };

struct ClassRec {
  std::string name;
  WNDPROC proc = nullptr;
  BuiltinKind kind = BuiltinKind::kNone;
};

struct WindowRec {
  HWND parent = 0;
  std::vector<HWND> children;  // creation order
  RECT rect{};                 // position in the parent and size
  RECT update{};
  bool hasUpdate = false;
  bool erase = false;

  const ClassRec* cls = nullptr;  // classes are never unregistered
  DWORD style = 0;
  DWORD exStyle = 0;
  int32_t id = 0;
  std::string text;  // GBK
  bool hasFont = false;
  LOGFONTA font{};
  WndObject* object = nullptr;
  std::thread::id thread;

  // Buttons: check state and pushed look.
  int32_t check = 0;
  bool pushed = false;

  int depth = 0;            // messages being delivered to this window now
  bool destroying = false;  // WM_DESTROY / WM_NCDESTROY under way
  bool destroyPending = false;
};

// The one lock of the table, the classes and the focus.
extern QEL::CMutex g_tableLock;
std::unordered_map<HWND, WindowRec>& Table() REQUIRES(g_tableLock);
WindowRec* Find(HWND hwnd) REQUIRES(g_tableLock);
// Null for an unknown name; the built-in classes are always there.
const ClassRec* FindClass(const char* name) REQUIRES(g_tableLock);

// Creates the record; 0 when the parent is given but is not a live window.
HWND NewWindow(HWND parent, const RECT& rect, const ClassRec* cls) REQUIRES(g_tableLock);

// The built-in class procedures.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_COMMAND with (id, code) from a control to its parent.
void NotifyParent(HWND control, WORD code);

int32_t RectWidth(const RECT& r);
int32_t RectHeight(const RECT& r);

}  // namespace plat::detail
