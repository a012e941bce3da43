/*
 * Builds the class table on the first call and hands every caller that same mutable object, so
 * later additions reach all.
 */
#include "graphics/model/model_classes.h"

#include "graphics/model/draw_obj.h"
#include "graphics/model/pic_obj.h"

plat::ClassTable& ModelClassTable() {
  static plat::ClassTable table = [] {
    plat::ClassTable t;
    t.Add<CPicObj>("CPicObj", kClassInline);
    t.Add<CPicLayer>("CPicLayer", kClassLayer);
    t.Add<CDrawObj>("CDrawObj", kClassDrawObj);
    return t;
  }();
  return table;
}
