// The run time's walk over a picture's windowed objects: groups and cells
// are descended through their member lists, each windowed object is
// reached once, and a group's windows are placed in a single batch.
#include "graphics/model/windowed_obj.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphics/model/draw_ctrl.h"
#include "graphics/model/draw_ocx.h"
#include "graphics/model/draw_plugin.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/view_services.h"

namespace windowed_obj_test {

// Records the batches and hands itself out as the batch.
class BatchServices final : public ViewServices {
 public:
  int begun = 0;
  int ended = 0;
  int lastCount = 0;

  void Invalidate(HWND, const RECT&, bool) override {}
  bool ShiftDown() override { return false; }
  bool TextExtent(HWND, const LOGFONTA&, const std::string&, SIZE*) override { return false; }
  void* BeginPlaceWindows(int count) override {
    ++begun;
    lastCount = count;
    return this;
  }
  void EndPlaceWindows(void* batch) override {
    if (batch == this) ++ended;
  }
  bool Notify(HWND, int32_t, int32_t, intptr_t) override { return false; }
};

// A member with one window of its own; it notes where it was placed and
// in which order it was reached.
class WindowMember : public CDrawObj, public IWindowedObj {
 public:
  WindowMember(std::string tag, std::vector<std::string>* log) : tag_(std::move(tag)), log_(log) {}
  void* placedIn = nullptr;
  int released = 0;
  void CountWindows(int* counter) override { ++*counter; }
  void PlaceWindow(void** batch) override { placedIn = *batch; }
  void ReleaseWindow() override {
    ++released;
    log_->push_back(tag_);
  }

 private:
  std::string tag_;
  std::vector<std::string>* log_;
};

class WindowedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = &CurrentViewServices();
    SetViewServices(&rec_);
  }
  void TearDown() override { SetViewServices(before_); }

  WindowMember* Add(std::vector<std::unique_ptr<CDrawObj>>& to, const char* tag) {
    auto m = std::make_unique<WindowMember>(tag, &log_);
    WindowMember* raw = m.get();
    to.push_back(std::move(m));
    return raw;
  }

  BatchServices rec_;
  ViewServices* before_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(WindowedWalk, GroupPlacesAllMembersWindowsInOneBatch) {
  CDrawGroup g;
  WindowMember* a = Add(g.members, "a");
  g.members.push_back(std::make_unique<CDrawObj>());  // no window
  auto cell = std::make_unique<CDrawCell>();
  WindowMember* inner = Add(cell->members, "inner");
  g.members.push_back(std::move(cell));
  WindowMember* b = Add(g.members, "b");

  ArrangeWindows(g);
  EXPECT_EQ(rec_.begun, 1);
  EXPECT_EQ(rec_.ended, 1);
  EXPECT_EQ(rec_.lastCount, 3);
  for (WindowMember* m : {a, inner, b}) EXPECT_EQ(m->placedIn, &rec_);

  // Without windows no batch is made.
  CDrawGroup empty;
  ArrangeWindows(empty);
  CDrawGroup plain;
  plain.members.push_back(std::make_unique<CDrawObj>());
  plain.members.push_back(std::make_unique<CDrawGroup>());
  ArrangeWindows(plain);
  EXPECT_EQ(rec_.begun, 1);
}

TEST_F(WindowedWalk, PictureReleasesEveryWindowOnceIntoNestedGroups) {
  CPicObj pic;
  pic.EnsureLayer();
  pic.layers.push_back(std::make_unique<CPicLayer>());
  WindowMember* top = Add(pic.layers[0]->objects, "top");
  auto group = std::make_unique<CDrawGroup>();
  WindowMember* first = Add(group->members, "first");
  auto cell = std::make_unique<CDrawCell>();
  WindowMember* deep = Add(cell->members, "deep");
  group->members.push_back(std::move(cell));
  WindowMember* last = Add(group->members, "last");
  pic.layers[1]->objects.push_back(std::move(group));
  pic.layers[1]->objects.push_back(std::make_unique<CDrawObj>());

  ReleaseWindows(pic);
  for (WindowMember* m : {top, first, deep, last}) EXPECT_EQ(m->released, 1);
  // The layers from the last, each object's members in order, depth first.
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "deep", "last", "top"}));

  CPicObj empty;
  ReleaseWindows(empty);
  EXPECT_EQ(log_.size(), 4u);
}

TEST(WindowedKinds, OnlyWindowOwningClassesAnswer) {
  CDrawObj plain;
  CDrawGroup group;
  CDrawCell cell;
  EXPECT_EQ(AsWindowed(&plain), nullptr);
  EXPECT_EQ(AsWindowed(&group), nullptr);
  EXPECT_EQ(AsWindowed(&cell), nullptr);
  EXPECT_EQ(AsWindowed(nullptr), nullptr);

  CDrawPushBt push;
  CDrawCtrlEdit edit;
  CDrawCtrlOcx ocx;
  CDrawPlugin plugin;
  for (CDrawCtrl* c : std::vector<CDrawCtrl*>{&push, &edit, &ocx, &plugin}) {
    IWindowedObj* w = AsWindowed(c);
    ASSERT_NE(w, nullptr) << c->ArchiveClassName();
    EXPECT_EQ(w, static_cast<IWindowedObj*>(c));
    // Not attached to a view: no window to count or to give out.
    EXPECT_EQ(w->GetWindow(), 0u) << c->ArchiveClassName();
    int n = 0;
    w->CountWindows(&n);
    EXPECT_EQ(n, 0) << c->ArchiveClassName();
  }
  // Plain controls have no property page of their own.
  EXPECT_EQ(AsWindowed(&push)->ShowPropPage(0), 0);
}

}  // namespace windowed_obj_test
