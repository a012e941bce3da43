/*
 * Keeps a picture's layers and objects, streams them, and runs searches, painting, timer ticks and
 * property edits over them. Searches, the extent and the ticks share WalkObjects, which visits
 * hidden layers too; Paint has its own loop in the same order because it skips them. Serialize
 * must read fields in exactly the order it writes them, since the stream has no field tags.
 */
#include "graphics/doc/pic_obj.h"

#include <cstring>

#include "graphics/doc/model_classes.h"
#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"

namespace {

// Visits every object in the picture-level order: layers from the last to
// the first, each layer's objects from the first to the last. Stops when
// the visitor returns true.
template <class Visit>
CDrawObj* WalkObjects(CPicObj& pic, Visit&& visit) {
  // Going backwards means that when two layers hold the same name, the later layer's object is
  // found, although the first layer is painted on top.
  for (auto layer = pic.layers.rbegin(); layer != pic.layers.rend(); ++layer) {
    for (auto& obj : (*layer)->objects) {
      if (visit(obj.get())) return obj.get();
    }
  }
  return nullptr;
}

// Truncated, then one more when not 0 (saturating at the top).
int32_t ExtentOf(double v) {
  int32_t n = plat::SatInt(v);
  // 99.5 gives 100 and 100.0 gives 101, while 0.4 truncates to 0 and stays 0. The INT32_MAX test
  // keeps the increment from overflowing.
  if (n != 0 && n != INT32_MAX) ++n;
  return n;
}

}  // namespace

void CPicLayer::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(name);
    ar.WriteString(text);
    ar.WriteObjectList(objects);
  } else {
    name = ar.ReadString();
    text = ar.ReadString();
    objects.clear();
    ar.ReadObjectList<CDrawObj>(
        kClassDrawObj, [this](std::unique_ptr<CDrawObj> o) { objects.push_back(std::move(o)); });
  }
}

// backColor has no initialiser in the class, so it is set here; a load replaces it with the stored
// colour.
CPicObj::CPicObj() : backColor(plat::GetSysColor(plat::COLOR_BTNFACE)) {}

void CPicObj::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(name);
    ar << backColor << width << height;
    ar.WriteString(text2);
    ar << reserved1 << reserved2 << cycle << reserved3;
    ar.WriteString(structName);
    ar.WriteString(text2);
    ar.WriteObjectList(layers);
  } else {
    name = ar.ReadString();
    ar >> backColor >> width >> height;
    text2 = ar.ReadString();
    ar >> reserved1 >> reserved2 >> cycle >> reserved3;
    structName = ar.ReadString();
    text2 = ar.ReadString();
    // Layers are appended to those already present, so the target should start empty, as the fresh
    // picture in LoadPicture does.
    ar.ReadObjectList<CPicLayer>(
        kClassLayer, [this](std::unique_ptr<CPicLayer> l) { layers.push_back(std::move(l)); });
  }
}

void CPicObj::EnsureLayer() {
  if (layers.empty()) layers.push_back(std::make_unique<CPicLayer>());
}

CDrawObj* CPicObj::FindByName(const char* text) {
  if (text == nullptr) return nullptr;
  CDrawObj* found = nullptr;
  WalkObjects(*this, [&](CDrawObj* o) {
    // The match is kept in found because it can be an object inside a group, whereas WalkObjects
    // returns only the top-level object it stopped at.
    found = o->FindByNameLocal(text);
    return found != nullptr;
  });
  return found;
}

CDrawObj* CPicObj::FindByName(const char* text, CDrawObj* hint) {
  if (text == nullptr || *text == '\0') return hint;
  if (hint != nullptr) {
    const int type = hint->GetObjType();
    // Any other type of hint, or a group or cell without a match, falls through to the
    // picture-wide search.
    if (type == kObjGroup || type == kObjCell) {
      if (CDrawObj* found = hint->FindByName(text)) return found;
    }
  }
  return FindByName(text);
}

void CPicObj::GetExtent(int32_t* cx, int32_t* cy) {
  // NaN compares false and drops out; infinities saturate.
  double right = 0.0;
  // Starting from 0 gives an empty picture, or one lying wholly at negative coordinates, an extent
  // of 0 by 0.
  double bottom = 0.0;
  WalkObjects(*this, [&](CDrawObj* o) {
    CFrect r;
    o->GetPosition(&r);
    if (r.right > right) right = r.right;
    if (r.bottom > bottom) bottom = r.bottom;
    return false;
  });
  *cx = ExtentOf(right);
  *cy = ExtentOf(bottom);
}

void CPicObj::Paint(plat::Dc* dc, const ViewTransform& view, int state) {
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    if (!(*layer)->visible) continue;
    for (auto& obj : (*layer)->objects) {
      obj->Draw(dc, view, state);
    }
  }
}

CDrawObj* CPicObj::FindPlugin(int id) {
  CDrawObj* found = nullptr;
  WalkObjects(*this, [&](CDrawObj* o) {
    found = o->FindPlugin(id);
    return found != nullptr;
  });
  return found;
}

bool CPicObj::IsCycleTick(unsigned tick) const {
  int32_t b = cycle / 100;
  if (b < 1) b = 1;
  // Needed as a case of its own: tick % 1 is 0 and would never equal 1. The default cycle of 1000
  // gives b = 10, due on ticks 1, 11 and 21; a cycle below 200, zero or negative is due on every
  // tick.
  if (b == 1) return true;
  return tick % static_cast<unsigned>(b) == 1;
}

int CPicObj::FireTick(unsigned tick) {
  // Decided once before the walk, so an action that changes cycle during this tick affects only
  // later ticks.
  const bool cycleDue = IsCycleTick(tick);
  int ran = 0;
  WalkObjects(*this, [&](CDrawObj* o) {
    ran += o->FireEvent(kEventTick, tick, 0);
    if (cycleDue) ran += o->FireEvent(kEventCycle, 0, 0);
    return false;
  });
  return ran;
}

int CPicObj::GetPropList(PropList* list) {
  PropItem* it = list->items;
  auto row = [&](int i, int id, uint32_t kind, intptr_t value) {
    // MakePropItem clears the whole row, so value has to be set after it.
    MakePropItem(id, kind, &it[i]);
    it[i].value = value;
  };
  row(0, kPropType, kKindText | kKindReadOnly, reinterpret_cast<intptr_t>(ObjTypeName(kObjPicture)));
  row(1, kPropPicName, kKindText | kKindReadOnly, reinterpret_cast<intptr_t>(name.c_str()));
  row(2, kPropStructName, kKindText, reinterpret_cast<intptr_t>(structName.c_str()));
  row(3, kPropCycle, kKindInt, cycle);
  row(4, kPropBackColor, kKindColor, static_cast<intptr_t>(backColor));
  row(5, kPropWidth, kKindInt, width);
  row(6, kPropHeight, kKindInt, height);
  list->count = 7;
  return 7;
}

int CPicObj::SetProp(int id, intptr_t value) {
  switch (id) {
    case kPropWidth: width = static_cast<int32_t>(value); break;
    case kPropHeight: height = static_cast<int32_t>(value); break;
    case kPropBackColor: backColor = static_cast<COLORREF>(value); break;
    case kPropCycle: cycle = static_cast<int32_t>(value); break;
    case kPropStructName: {
      const char* text = reinterpret_cast<const char*>(value);
      structName = text ? text : "";
      break;
    }
    // Ids not handled here, the read-only type and name rows among them, return before modified is
    // set. A handled id marks the picture modified even when the value is the same.
    default: return 0;
  }
  modified = 1;
  return 1;
}
