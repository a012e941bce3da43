// Pop-up menus from a table of items. Headless a menu is written to stderr
// and dismissed; a display backend (or a test) installs a hook that shows
// the menu and gives the user's choice, like the message box hook.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace plat {

// Item flags.
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_SEPARATOR = 0x0800;

// TrackPopupMenuTable flags (the alignment ones are kept for the backend).
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

struct MenuItem {
  std::string text;  // GBK; a tab separates the accelerator text
  UINT id = 0;       // the command
  UINT flags = MF_STRING;
};

// Whether the item can be chosen (not a separator, not grayed or disabled,
// a nonzero command).
bool MenuItemEnabled(const MenuItem& item);

// Shows the menu at the screen point for the owner window and waits for
// the choice. A choice of anything but an enabled item counts as none.
// With TPM_RETURNCMD: the chosen command, 0 for none. Without: the chosen
// command is posted to the owner as WM_COMMAND (MAKEWPARAM(id, 0), lParam
// 0) and the answer is nonzero when a command was chosen. 0 for an empty
// table or an owner that is not a window (no menu shown).
int TrackPopupMenuTable(const std::vector<MenuItem>& items, int32_t x, int32_t y, HWND owner,
                        UINT flags);

// Shows the menu and answers the command chosen (0: dismissed).
using MenuHook = std::function<UINT(HWND owner, const std::vector<MenuItem>& items, POINT at,
                                    UINT flags)>;
// Replaces the process-wide hook (an empty one restores the headless
// behaviour); the previous hook.
MenuHook SetMenuHook(MenuHook hook);

// For tests: while it lives, every menu of the process is recorded and
// answered with the scripted commands in order (an answer given as text
// chooses the first item whose text starts with it; 0u dismisses), then
// dismissed.
class MenuRecorder {
 public:
  struct Menu {
    HWND owner;
    std::vector<MenuItem> items;
    POINT at;
    UINT flags;
  };
  struct Answer {
    Answer(UINT command) : id(command) {}  // NOLINT: a command id reads as an answer
    Answer(const char* text) : text(text) {}  // NOLINT: so does an item's text
    UINT id = 0;
    std::string text;
  };
  explicit MenuRecorder(std::vector<Answer> answers = {});
  ~MenuRecorder();
  MenuRecorder(const MenuRecorder&) = delete;
  MenuRecorder& operator=(const MenuRecorder&) = delete;

  std::vector<Menu> Menus() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  MenuHook previous_;
};

}  // namespace plat
