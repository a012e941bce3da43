/*
 * Answers a box through one process-wide hook, or prints it to stderr as UTF-8 and picks a default
 * when none is set. MessageBoxRecorder installs a hook that logs boxes and answers them, and its
 * destructor puts back the hook it displaced. Nested recorders must therefore end in reverse order
 * of creation.
 */
#include "platform/wnd/message_box.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "common/safe_lock.h"
#include "common/gbk.h"

namespace plat {
namespace {

QEL::CMutex g_lock;
MessageBoxHook g_hook GUARDED_BY(g_lock);

// The first button answers when nobody can be asked.
int DefaultAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDYES;
    default:
      return IDOK;
  }
}

}  // namespace

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  std::string t = text != nullptr ? text : "";
  std::string c = caption != nullptr ? caption : "";
  // Copied under the lock but called after its release, so a hook may open another box or replace
  // the hook without deadlock.
  MessageBoxHook hook;
  {
    QEL::CSafeLock lock(&g_lock);
    hook = g_hook;
  }
  if (hook) return hook(owner, t, c, type);
  std::fprintf(stderr, "[%s] %s\n", GbkToUtf8(c).c_str(), GbkToUtf8(t).c_str());
  return DefaultAnswer(type);
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  QEL::CSafeLock lock(&g_lock);
  MessageBoxHook old = std::move(g_hook);
  g_hook = std::move(hook);
  return old;
}

struct MessageBoxRecorder::State {
  mutable QEL::CMutex lock;
  std::vector<Box> boxes GUARDED_BY(lock);
  std::deque<int> script GUARDED_BY(lock);  // answers still to give
  int answer = 0;  // set before the hook is installed
};

MessageBoxRecorder::MessageBoxRecorder(int answer) : state_(std::make_shared<State>()) {
  state_->answer = answer;
  Install();
}

MessageBoxRecorder::MessageBoxRecorder(std::vector<int> answers) : state_(std::make_shared<State>()) {
  {
    QEL::CSafeLock lock(&state_->lock);
    state_->script.assign(answers.begin(), answers.end());
  }
  Install();
}

void MessageBoxRecorder::Install() {
  // The hook shares ownership of the state, so a call still running on a copied hook stays valid
  // after the recorder is gone.
  std::shared_ptr<State> s = state_;
  previous_ = SetMessageBoxHook(
      [s](HWND owner, const std::string& text, const std::string& caption, UINT type) {
        QEL::CSafeLock lock(&s->lock);
        s->boxes.push_back(Box{owner, text, caption, type});
        int answer = s->answer;
        if (!s->script.empty()) {
          answer = s->script.front();
          s->script.pop_front();
        }
        // A scripted 0 also means the default; in the scripted form s->answer stays 0, which
        // covers boxes after the script runs out.
        return answer != 0 ? answer : DefaultAnswer(type);
      });
}

MessageBoxRecorder::~MessageBoxRecorder() { SetMessageBoxHook(std::move(previous_)); }

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::Boxes() const {
  QEL::CSafeLock lock(&state_->lock);
  return state_->boxes;
}

}  // namespace plat
