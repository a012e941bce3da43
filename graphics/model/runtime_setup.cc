#include "graphics/model/runtime_setup.h"

#include <mutex>

#include "graphics/doc/view_services.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/model/draw_ocx.h"
#include "graphics/model/draw_plugin.h"
#include "graphics/model/model_classes.h"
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

void InstallPictureRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddRuntimeClasses(ModelClassTable());
    SetViewServices(&TheWindowViewServices());
  });
}

namespace {

// Before main; the services are taken out again after it, so no request
// made during the process's exit reaches them.
struct PictureRuntimeInstaller {
  PictureRuntimeInstaller() { InstallPictureRuntime(); }
  ~PictureRuntimeInstaller() { SetViewServices(nullptr); }
};
const PictureRuntimeInstaller g_pictureRuntimeInstaller;

}  // namespace

extern "C" const int gfx_picture_runtime_anchor = 1;
