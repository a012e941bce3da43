// Message boxes. Headless, a box is written to stderr and answered with its
// default button; a display backend (or a test) installs a hook that shows
// the box and gives the user's answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace plat {

// Buttons, icons and answers.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Texts are GBK. The answer: IDOK, IDCANCEL, IDYES or IDNO.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

using MessageBoxHook =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
// Replaces the process-wide hook (an empty one restores the headless
// behaviour); the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// For tests: while it lives, every box of the process (also one opened
// inside a SendMessage handler or by a loaded library: the hook is
// process-wide) is recorded and answered with `answer` (0: the box's
// default button), or in the scripted form with the answers in order and,
// once they are used up, the default button.
class MessageBoxRecorder {
 public:
  struct Box {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
  };
  explicit MessageBoxRecorder(int answer = 0);
  explicit MessageBoxRecorder(std::vector<int> answers);
  ~MessageBoxRecorder();
  MessageBoxRecorder(const MessageBoxRecorder&) = delete;
  MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

  std::vector<Box> Boxes() const;

 private:
  struct State;
  void Install();

  std::shared_ptr<State> state_;
  MessageBoxHook previous_;
};

}  // namespace plat
