// CPicObj, the picture: a named, sized drawing surface with a background
// colour, a refresh cycle and an ordered list of owned layers, each an
// ordered list of owned drawing objects. The first layer is the current one
// (new objects go there) and is painted on top.
//
// Stream of a picture (no class record before it): name, backColor, width,
// height, text2, reserved1, reserved2, cycle, reserved3, structName, text2
// again (the reader keeps the second), then the layers as an owning list of
// "CPicLayer". A layer: name, text, then its objects as an owning list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/geometry.h"
#include "graphics/doc/draw_obj.h"
#include "platform/core/archive.h"
#include "platform/core/win_types.h"

class CPicLayer : public plat::ArchObject {
 public:
  std::string name = "default";
  int32_t visible = 1;  // not archived; only visible layers are drawn
  CDrawObjList objects;
  std::string text;

  const char* ArchiveClassName() const override { return "CPicLayer"; }
  void Serialize(plat::Archive& ar) override;
};

class CPicObj : public plat::ArchObject {
 public:
  CPicObj();

  std::string name;
  COLORREF backColor;
  int32_t width = 1024;
  int32_t height = 768;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  int32_t cycle = 1000;  // milliseconds
  std::string structName;
  std::vector<std::unique_ptr<CPicLayer>> layers;
  std::string text2;
  int32_t modified = 0;        // not archived
  uint16_t nextPluginId = 1;   // not archived

  const char* ArchiveClassName() const override { return "CPicObj"; }
  void Serialize(plat::Archive& ar) override;

  // Appends the "default" layer when there is none.
  void EnsureLayer();

  // Picture-wide search by name (layers last to first, objects first to
  // last, groups searched inside, sub-picture cells answer for their own
  // name only); null for a null name or no match.
  CDrawObj* FindByName(const char* name);
  // The hint form used by scripts: a null or empty name gives the hint
  // back; a group or cell as hint is searched deeply first.
  CDrawObj* FindByName(const char* name, CDrawObj* hint);

  // The picture's size as the run-time control scrolls it: the largest
  // right and bottom over the objects' positions, each truncated and then
  // increased by 1 when not 0.
  void GetExtent(int32_t* cx, int32_t* cy);
  // Paints the visible layers from the last to the first (the first layer
  // is on top), the objects of each in order, as the view shows them. The
  // objects keep the view's transform set on them.
  void Paint(plat::Dc* dc, const ViewTransform& view, int state = 0);
  // The plug-in object whose window has the control id (low 16 bits), in
  // search order; null when none.
  CDrawObj* FindPlugin(int id);

  // Whether the cycle event is due on a timer tick (ticks count from 1):
  // b = max(cycle / 100, 1); every tick for b = 1, else tick mod b = 1.
  bool IsCycleTick(unsigned tick) const;
  // One timer tick at every object: the tick event (1, tick) and, when due,
  // the cycle event (0, tick 0) right after it, both without a view. The
  // number of actions that ran.
  int FireTick(unsigned tick);

  // The picture's own rows when nothing is selected (seven rows); the count.
  int GetPropList(PropList* list);
  // Sets width, height, backColor, cycle or structName (copied text) and
  // marks the picture modified; 1 when the id was taken.
  int SetProp(int id, intptr_t value);
};
