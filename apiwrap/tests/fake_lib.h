// The counting stand-in library's controls, reached through the loader by
// the same path the wrapper loads it from (so both see one copy).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "apiwrap/bind_names.h"

namespace apiwrap_test {

class FakeLib {
 public:
  explicit FakeLib(const char* path) : path_(path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (h == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    calls_ = reinterpret_cast<int (*)(const char*)>(dlsym(h, "fake_calls"));
    set_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(h, "fake_set_result"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(h, "fake_reset"));
    reset_();
  }
  const char* Path() const { return path_; }
  int Calls(apiwrap::Qx e) const { return calls_(apiwrap::QxName(e)); }
  void SetResult(apiwrap::Qx e, int rc) { set_(apiwrap::QxName(e), rc); }
  void Reset() { reset_(); }

 private:
  const char* path_;
  int (*calls_)(const char*) = nullptr;
  void (*set_)(const char*, int) = nullptr;
  void (*reset_)() = nullptr;
};

}  // namespace apiwrap_test
