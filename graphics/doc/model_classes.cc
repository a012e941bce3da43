/*
 * Registers the picture, layer, drawing and action classes in a class table under their archive
 * names. One function fills any table it is given; the other keeps a shared table filled that way.
 * Each entry joins a C++ type, a name and a kind.
 */
#include "graphics/doc/model_classes.h"

#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_bitmap.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_obj.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_obj.h"

// The names of the text classes equal what their ArchiveClassName returns, so both must change
// together. A new class needs its own entry here, with the kind of its family.
void AddDocumentClasses(plat::ClassTable& t) {
  t.Add<CPicObj>("CPicObj", kClassInline);
  t.Add<CPicLayer>("CPicLayer", kClassLayer);
  t.Add<CDrawObj>("CDrawObj", kClassDrawObj);
  t.Add<CDrawPoly>("CDrawPoly", kClassDrawObj);
  t.Add<CDrawLine>("CDrawLine", kClassDrawObj);
  t.Add<CDrawArrow>("CDrawArrow", kClassDrawObj);
  t.Add<CDrawPolygon>("CDrawPolygon", kClassDrawObj);
  t.Add<CDrawBezier>("CDrawBezier", kClassDrawObj);
  t.Add<CDrawBezierFill>("CDrawBezierFill", kClassDrawObj);
  t.Add<CDrawPipe>("CDrawPipe", kClassDrawObj);
  t.Add<CDrawGroup>("CDrawGroup", kClassDrawObj);
  t.Add<CDrawCell>("CDrawCell", kClassDrawObj);
  t.Add<CDrawRect>("CDrawRect", kClassDrawObj);
  t.Add<CDrawEllipse>("CDrawEllipse", kClassDrawObj);
  t.Add<CDrawBitmap>("CDrawBitmap", kClassDrawObj);
  t.Add<CDrawText>("CDrawText", kClassDrawObj);
  t.Add<CDrawMtext>("CDrawMtext", kClassDrawObj);
  t.Add<CDrawTagVal>("CDrawTagVal", kClassDrawObj);
  t.Add<CAction>("CAction", kClassAction);
  t.Add<CActTagVal>("CActTagVal", kClassAction);
  t.Add<CActColor>("CActColor", kClassAction);
  t.Add<CActFillColor>("CActFillColor", kClassAction);
  t.Add<CActFlash>("CActFlash", kClassAction);
  t.Add<CActShowHide>("CActShowHide", kClassAction);
  t.Add<CActRoll>("CActRoll", kClassAction);
  t.Add<CActMove>("CActMove", kClassAction);
  t.Add<CActPerFill>("CActPerFill", kClassAction);
  t.Add<CActPointer>("CActPointer", kClassAction);
  t.Add<CActEvent>("CActEvent", kClassAction);
}

// The table is built on the first call, and C++ runs that initialisation once even if threads
// race. Callers get a reference to the same table, so an entry added through it is seen by later
// callers.
plat::ClassTable& ModelClassTable() {
  static plat::ClassTable table = [] {
    plat::ClassTable t;
    AddDocumentClasses(t);
    return t;
  }();
  return table;
}
