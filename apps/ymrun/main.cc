// ymrun: shows a graphics project's pictures live. Settings and project
// from the program's folder (or --folder DIR); the control's module and the
// client library always from the program's folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/ymrun/ymrun_app.h"
#include "common/cli.h"
#include "platform/dynlib/dynlib.h"
#include "platform/qt/qt_bridge.h"

namespace {

constexpr const char* kProg = "ymrun";
constexpr const char* kUsage =
    "usage: ymrun [--folder DIR] [--window WxH] [--grab FILE]\n"
    "  --folder DIR   read ymrun.ini and project/ from DIR (default: the program's folder)\n"
    "  --window WxH   a normal window of that size instead of full screen\n"
    "  --grab FILE    once live values show, write FILE and FILE-2 (PNG, 1.2 s apart)\n"
    "                 and FILE.txt (the texts the picture drew), then exit\n"
    "  --help, --version\n";

// Splits at the first 'x' only: "1024x768" gives 1024 and 768, while "10x20x30" fails because the
// second part still holds an 'x'. *cx may be set even when the height is refused, so the outputs
// count only on true.
bool ParseSize(std::string_view text, int* cx, int* cy) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  auto number = [](std::string_view s, int* out) {
    // Five digits at most keep v at 99999 or below, so the sum cannot overflow an int before the
    // range check.
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return v >= 1 && v <= 16384;
  };
  return number(text.substr(0, x), cx) && number(text.substr(x + 1), cy);
}

}  // namespace

int main(int argc, char** argv) {
  ymrun::EngineOptions options;
  std::string grab;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Arguments are handled left to right and the first one that ends the program wins: a bad
    // option before --help gives the usage error, not the help.
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
    if (a == "--folder" || a == "--window" || a == "--grab") {
      if (i + 1 >= argc) return qelcli::UsageError(kProg, std::string(a) + " needs a value", kUsage);
      // The next argument is taken whatever it looks like, so "--folder --grab" names a folder
      // called --grab.
      const std::string v = argv[++i];
      if (a == "--folder") {
        if (v.empty()) return qelcli::UsageError(kProg, "--folder needs a folder", kUsage);
        options.dataFolder = v;
      } else if (a == "--window") {
        if (!ParseSize(v, &options.windowCx, &options.windowCy))
          return qelcli::UsageError(kProg, "--window takes WxH, e.g. 1024x768", kUsage);
      } else {
        if (v.empty()) return qelcli::UsageError(kProg, "--grab needs a file", kUsage);
        grab = v;
      }
      continue;
    }
    return qelcli::UnknownOption(kProg, a, kUsage);
  }
  options.moduleFolder = plat::ProgramFolder();
  if (options.moduleFolder.empty()) {
    fprintf(stderr, "ymrun: the program's folder is not known\n");
    return ymrun::kExitStartFailed;
  }
  if (options.dataFolder.empty()) options.dataFolder = options.moduleFolder;

  // By now the values have been copied out of argv into strings, and a switch meant for Qt has
  // been refused as unknown.
  if (!plat::InstallQtBridge(&argc, argv)) {
    fprintf(stderr, "ymrun: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen)\n");
    return qelcli::kExitFailed;
  }
  // Never destroyed: the process ends with _exit below, without waiting
  // for the connect worker, which may be inside a login that a server never
  // answers (Yes to the exit question ends the program at once).
  auto* app = new ymrun::CYmrunProgApp(options);
  int code = app->InitInstance();
  // Any other code is already the final exit code, and the event loop is not entered.
  if (code == ymrun::kStillRunning) {
    ymrun::GrabSequence* grabber = nullptr;
    if (!grab.empty()) {
      // On the heap without a delete, because it must live on while the loop below runs; _exit
      // ends it with the process.
      grabber = new ymrun::GrabSequence(app->Frame(), grab,
                                        [](HWND top, const std::string& path) { return plat::GrabWindowPng(top, path); });
      if (!grabber->Start()) {
        fprintf(stderr, "ymrun: --grab could not start\n");
        fflush(stderr);
        _exit(qelcli::kExitFailed);
      }
    }
    code = plat::RunQtLoop();
  }
  // _exit skips the stdio buffers, so output still held there would be lost without these flushes.
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}
