// Prints the file each wrapper kind's bare library name loads from, as seen
// by the loader (the test runs it with a decoy library on LD_LIBRARY_PATH).
#include <dlfcn.h>

#include <cstdio>

#include "apiwrap/qel_api.h"
#include "apiwrap/qel_api_ext.h"

namespace {

const char* FileOf(void* proc) {
  Dl_info info;
  return proc != nullptr && dladdr(proc, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "-";
}

}  // namespace

int main() {
  apiwrap::CQelApi tool(apiwrap::QelApiVariant::kTool);
  apiwrap::CQelApi x64(apiwrap::QelApiVariant::kX64);
  apiwrap::ext::CQelApi ext;
  const int tool_loaded = tool.LoadLib("qel4api.so");
  const int x64_loaded = x64.LoadLib("qel4api_x64.so");
  const int ext_loaded = ext.LoadLib("qel4api.so");
  printf("tool %d %s\n", tool_loaded, FileOf(tool.ProcOf(apiwrap::Qx::QX_Create)));
  printf("x64 %d %s\n", x64_loaded, FileOf(x64.ProcOf(apiwrap::Qx::QX_Create)));
  printf("ext %d %s\n", ext_loaded, FileOf(ext.ProcOf(apiwrap::Qx::QX_Create)));
  return 0;
}
