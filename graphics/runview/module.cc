// ymrunv4.so: the run-time picture control as a loadable library. It
// exports nothing; loading it registers the window class "YMRUNCTRLV4",
// whose windows are CPicView. Hosts load it once and never unload it.
#include <cstdio>

#include "graphics/runview/pic_view.h"

namespace {

__attribute__((constructor)) void LoadRunControl() {
  if (!RegisterPicRunClass()) std::fprintf(stderr, "ymrunv4: the window class %s is taken\n", kPicRunClass);
}

__attribute__((destructor)) void UnloadRunControl() { UnregisterPicRunClass(); }

}  // namespace
