/*
 * Finds windowed objects by a recursive walk and applies one action to them. Arranging walks the
 * group twice, to count and then to place, because the batch is sized beforehand.
 */
#include "graphics/model/windowed_obj.h"

#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_obj.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/view_services.h"

// A cross-cast: the two classes are unrelated, so the object's dynamic type decides.
IWindowedObj* AsWindowed(CDrawObj* obj) { return dynamic_cast<IWindowedObj*>(obj); }

void ForEachWindowed(CDrawObj& obj, const std::function<void(IWindowedObj&)>& fn) {
  if (IWindowedObj* w = AsWindowed(&obj)) fn(*w);
  if (auto* group = dynamic_cast<CDrawGroup*>(&obj)) {
    for (auto& m : group->members) {
      if (m) ForEachWindowed(*m, fn);
    }
  }
}

void ForEachWindowed(CPicObj& pic, const std::function<void(IWindowedObj&)>& fn) {
  for (auto layer = pic.layers.rbegin(); layer != pic.layers.rend(); ++layer) {
    for (auto& obj : (*layer)->objects) {
      if (obj) ForEachWindowed(*obj, fn);
    }
  }
}

void ArrangeWindows(CDrawGroup& group) {
  int count = 0;
  ForEachWindowed(group, [&](IWindowedObj& w) { w.CountWindows(&count); });
  if (count < 1) return;
  ViewServices& services = CurrentViewServices();
  void* batch = services.BeginPlaceWindows(count);
  // The batch goes by address because deferring a window may return a new handle, which later
  // members and EndPlaceWindows must use.
  ForEachWindowed(group, [&](IWindowedObj& w) { w.PlaceWindow(&batch); });
  services.EndPlaceWindows(batch);
}

void ReleaseWindows(CPicObj& pic) {
  ForEachWindowed(pic, [](IWindowedObj& w) { w.ReleaseWindow(); });
}
