/*
 * Runs a pop-up menu as one blocking call to a process-wide hook and filters its answer.
 * TrackPopupMenuTable copies the hook under g_menuLock, calls it unlocked, drops a choice that
 * matches no enabled item, then returns or posts what is left. MenuRecorder installs its own hook
 * through SetMenuHook and puts the earlier one back on destruction, so nested recorders must die
 * in reverse order.
 */
#include "platform/wnd/popup_menu.h"

#include <cstdio>
#include <deque>

#include "common/gbk.h"
#include "common/safe_lock.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace plat {
namespace {

QEL::CMutex g_menuLock;
MenuHook g_menuHook GUARDED_BY(g_menuLock);

}  // namespace

bool MenuItemEnabled(const MenuItem& item) {
  return item.id != 0 && (item.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) == 0;
}

int TrackPopupMenuTable(const std::vector<MenuItem>& items, int32_t x, int32_t y, HWND owner,
                        UINT flags) {
  if (items.empty() || !IsWindow(owner)) return 0;
  MenuHook hook;
  {
    // Only the copy is made under the lock, so another thread can call SetMenuHook while this menu
    // waits for its answer.
    QEL::CSafeLock lock(&g_menuLock);
    hook = g_menuHook;
  }
  UINT chosen = 0;
  if (hook) {
    chosen = hook(owner, items, POINT{x, y}, flags);
  } else {
    std::string line;
    for (const MenuItem& item : items) {
      if (!line.empty()) line += " | ";
      line += (item.flags & MF_SEPARATOR) != 0 ? std::string("-") : GbkToUtf8(item.text);
    }
    std::fprintf(stderr, "[menu] %s\n", line.c_str());
  }
  bool valid = false;
  for (const MenuItem& item : items) {
    // When several items share an id, one enabled item among them is enough to accept it.
    if (chosen != 0 && item.id == chosen && MenuItemEnabled(item)) valid = true;
  }
  if (!valid) chosen = 0;
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<int>(chosen);
  if (chosen == 0) return 0;
  PostMessageA(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen & 0xFFFF), 0), 0);
  return 1;
}

MenuHook SetMenuHook(MenuHook hook) {
  QEL::CSafeLock lock(&g_menuLock);
  MenuHook old = std::move(g_menuHook);
  g_menuHook = std::move(hook);
  return old;
}

struct MenuRecorder::State {
  mutable QEL::CMutex lock;
  std::vector<Menu> menus GUARDED_BY(lock);
  std::deque<Answer> script GUARDED_BY(lock);
};

MenuRecorder::MenuRecorder(std::vector<Answer> answers) : state_(std::make_shared<State>()) {
  {
    QEL::CSafeLock lock(&state_->lock);
    state_->script.assign(answers.begin(), answers.end());
  }
  // The hook holds the state, not the recorder, so a copy still running in TrackPopupMenuTable
  // stays valid after the recorder is gone.
  std::shared_ptr<State> s = state_;
  previous_ = SetMenuHook(
      [s](HWND owner, const std::vector<MenuItem>& items, POINT at, UINT flags) -> UINT {
        QEL::CSafeLock lock(&s->lock);
        s->menus.push_back(Menu{owner, items, at, flags});
        if (s->script.empty()) return 0;
        Answer a = s->script.front();
        s->script.pop_front();
        if (a.text.empty()) return a.id;
        for (const MenuItem& item : items) {
          // The answer "Co" picks "Copy" even when that item is grayed; TrackPopupMenuTable then
          // turns the choice into 0.
          if (item.text.compare(0, a.text.size(), a.text) == 0) return item.id;
        }
        return 0;
      });
}

MenuRecorder::~MenuRecorder() { SetMenuHook(std::move(previous_)); }

std::vector<MenuRecorder::Menu> MenuRecorder::Menus() const {
  QEL::CSafeLock lock(&state_->lock);
  return state_->menus;
}

}  // namespace plat
