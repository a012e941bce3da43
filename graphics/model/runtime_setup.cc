/*
 * Puts the picture run time in place through process-wide setters: classes into the shared table,
 * then the view services, the script host and the action run time. A static object triggers this
 * and clears the three services again at exit, while the classes stay in the table. Scripts get
 * their machines and their compile step from the single PictureScriptHost.
 */
#include "graphics/model/runtime_setup.h"

#include <mutex>

#include "graphics/doc/view_services.h"
#include "graphics/model/action_effects.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/model/draw_ocx.h"
#include "graphics/model/draw_plugin.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/doc/model_classes.h"
#include "graphics/model/script_compiler.h"
#include "graphics/model/window_services.h"

void AddRuntimeClasses(plat::ClassTable& t) {
  t.Add<CDrawCtrl>("CDrawCtrl", kClassDrawObj);
  t.Add<CDrawPushBt>("CDrawPushBt", kClassDrawObj);
  t.Add<CDrawCheckBt>("CDrawCheckBt", kClassDrawObj);
  t.Add<CDrawRadioBt>("CDrawRadioBt", kClassDrawObj);
  t.Add<CDrawCtrlEdit>("CDrawCtrlEdit", kClassDrawObj);
  t.Add<CDrawCtrlOcx>("CDrawCtrlOcx", kClassDrawObj);
  t.Add<CDrawPlugin>("CDrawPlugin", kClassDrawObj);
}

namespace {

// The run time's script host: picture machines, and the compile step that
// starts the compiler program.
class PictureScriptHost final : public ScriptHost {
 public:
  std::unique_ptr<ScriptMachine> MakeMachine(const ObjContext& ctx,
                                             std::span<const uint8_t> code) override {
    auto vm = std::make_unique<CHmiCvm>();
    // The context is set before the code is loaded, so the machine already has it when Load runs.
    vm->SetContext(ctx);
    vm->Load(code.data(), code.size());
    return vm;
  }
  int Compile(const std::string& source, const std::string& compilerPath,
              std::vector<uint8_t>* block, std::string* message) override {
    return CompileScriptSource(source, compilerPath, block, message);
  }
};

PictureScriptHost& TheScriptHost() {
  // Its construction finishes before the installer's constructor does, so it is destroyed after
  // the installer's destructor has withdrawn it.
  static PictureScriptHost host;
  return host;
}

}  // namespace

void InstallPictureRuntime() {
  static std::once_flag once;
  // A second thread arriving during the first call waits here until everything is installed.
  std::call_once(once, [] {
    // The table is a function-local static, so it exists here whatever order the files' static
    // objects are built in.
    AddRuntimeClasses(ModelClassTable());
    SetViewServices(&TheWindowViewServices());
    SetScriptHost(&TheScriptHost());
    SetActionRuntime(&ThePictureActionRuntime());
  });
}

namespace {

// Before main; the services are taken out again after it, so no request
// made during the process's exit reaches them.
struct PictureRuntimeInstaller {
  PictureRuntimeInstaller() { InstallPictureRuntime(); }
  ~PictureRuntimeInstaller() {
    SetActionRuntime(nullptr);
    SetScriptHost(nullptr);
    SetViewServices(nullptr);
  }
};
const PictureRuntimeInstaller g_pictureRuntimeInstaller;

}  // namespace

extern "C" const int gfx_picture_runtime_anchor = 1;
