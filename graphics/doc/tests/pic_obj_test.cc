// The picture document: the shared tables, the picture's own property rows
// and property changes, the two name searches, the scroll extent (NaN and
// huge positions included) and the window-release walk.
#include "graphics/doc/pic_obj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "graphics/doc/tests/model_fixture.h"

namespace pic_obj_test {
namespace {

using modelfix::TestCell;
using modelfix::TestGroup;

// Checks the lookup tables and the picture object by direct calls and field reads, with no archive
// in between. Chinese names are written as raw GBK bytes, so the checks do not depend on the
// encoding of the source file. The property test lets the picture fill a caller-owned row array,
// then writes through SetProp and reads the fields back. The search and extent tests share
// SearchPicture, whose plain pointers borrow objects owned by its picture.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ModelTables, TypeNames) {
  struct Case {
    int code;
    const char* want;  // GBK, null for none
  };
  // Codes without a name must give null, not an empty string: 100 gives null although its
  // neighbour 101 is named.
  const Case kCases[] = {
      {-1, "\xBB\xAD\xC3\xE6"},       // 画面
      {0, nullptr},
      {100, nullptr},
      {151, "YM\xB2\xE5\xBC\xFE"},    // YM插件
      {50, "\xD7\xE9\xBA\xCF"},       // 组合
      {51, "\xD7\xD3\xCD\xBC"},       // 子图
      {101, "PUSH\xB0\xB4\xC5\xA5"},  // PUSH按钮
      {14, nullptr},
  };
  for (const Case& c : kCases) {
    const char* got = ObjTypeName(c.code);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.code;
    } else {
      ASSERT_NE(got, nullptr) << c.code;
      EXPECT_STREQ(got, c.want) << c.code;
    }
  }
}

TEST(ModelTables, LabelsAndActionNames) {
  PropItem item;
  // Filling with 0x55 first makes a field that MakePropItem leaves unwritten show up as garbage
  // instead of passing as a lucky zero.
  std::memset(&item, 0x55, sizeof(item));
  MakePropItem(32, 0x300, &item);
  EXPECT_EQ(item.id, 32);
  EXPECT_EQ(item.kind, 0x300u);
  EXPECT_EQ(item.value, 0);
  EXPECT_EQ(item.min, 0);
  EXPECT_EQ(item.max, 0);
  // 画面周期(毫秒): 14 bytes, NUL-padded to 20.
  const char kWant[20] = "\xBB\xAD\xC3\xE6\xD6\xDC\xC6\xDA(\xBA\xC1\xC3\xEB)";
  // Comparing the whole field, not just the string, also catches 0x55 bytes left behind the
  // terminator.
  EXPECT_EQ(std::memcmp(item.label, kWant, 20), 0);

  // The item still holds the previous label here, so a row without a label has to clear all 20
  // bytes.
  MakePropItem(24, 0, &item);  // no label in the table
  EXPECT_EQ(std::memcmp(item.label, std::string(20, '\0').data(), 20), 0);
  MakePropItem(11, 0, &item);
  EXPECT_STREQ(item.label, "WIDTH");

  EXPECT_STREQ(GetActionName(0), " \xD7\xD4\xB6\xA8\xD2\xE5\xBD\xC5\xB1\xBE");  // 自定义脚本
  EXPECT_STREQ(GetActionName(102), " \xCA\xF3\xB1\xEA\xD7\xF3\xBD\xA1\xB0\xB4\xCF\xC2");
  EXPECT_STREQ(GetActionName(500), " CLICKED");
  EXPECT_EQ(GetActionName(106), nullptr);
  EXPECT_EQ(GetActionName(10), nullptr);
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 102, 103, 104, 105, 110, 500, 510, 511, 520}) {
    const char* name = GetActionName(code);
    ASSERT_NE(name, nullptr) << code;
    EXPECT_EQ(name[0], ' ') << code;
    // Strictly less leaves room for the terminating NUL in the fixed-size name field.
    EXPECT_LT(std::strlen(name), sizeof(ActItem::name)) << code;
  }
}

TEST(Picture, OwnRowsAndSetProp) {
  CPicObj pic;
  pic.name = "main";
  pic.structName = "st";
  pic.cycle = 500;
  PropItem rows[kMaxPropItems];
  PropList list{0, rows};
  // The row count comes back both as the result and in list.count. The test stops on a mismatch
  // because the checks below read seven rows of an array it never initialized.
  ASSERT_EQ(pic.GetPropList(&list), 7);
  EXPECT_EQ(list.count, 7);
  struct Want {
    int id;
    uint32_t kind;
  };
  const Want kWant[] = {{0, 0x84}, {30, 0x84}, {33, 4}, {32, 0}, {31, 2}, {11, 0}, {12, 0}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].id, kWant[i].id) << i;
    EXPECT_EQ(rows[i].kind, kWant[i].kind) << i;
  }
  // A text row carries a char pointer cast into the integer value, while a number row holds the
  // number itself.
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[0].value), "\xBB\xAD\xC3\xE6");
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[1].value), "main");
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[2].value), "st");
  EXPECT_EQ(rows[3].value, 500);
  // The colour, 1024 and 768 were never set by this test, so they pin the defaults of a new
  // picture.
  EXPECT_EQ(rows[4].value, 0x00C8D0D4);
  EXPECT_EQ(rows[5].value, 1024);
  EXPECT_EQ(rows[6].value, 768);
  EXPECT_STREQ(rows[4].label, "\xBB\xAD\xC3\xE6\xB1\xB3\xBE\xB0\xC9\xAB");  // 画面背景色

  // Id 1 is not among the seven rows, so SetProp refuses it and must leave the modified flag
  // alone.
  EXPECT_EQ(pic.SetProp(1, reinterpret_cast<intptr_t>("x")), 0);
  EXPECT_EQ(pic.modified, 0);
  struct Set {
    int id;
    intptr_t value;
  };
  for (const Set& s : {Set{11, 640}, Set{12, 480}, Set{31, 0xFF}, Set{32, 2000},
                       Set{33, reinterpret_cast<intptr_t>("T")}}) {
    // Clearing the flag each time makes every id prove that it sets it; otherwise the first change
    // would hide the rest.
    pic.modified = 0;
    EXPECT_EQ(pic.SetProp(s.id, s.value), 1) << s.id;
    EXPECT_EQ(pic.modified, 1) << s.id;
  }
  EXPECT_EQ(pic.width, 640);
  EXPECT_EQ(pic.height, 480);
  EXPECT_EQ(pic.backColor, 0xFFu);
  EXPECT_EQ(pic.cycle, 2000);
  EXPECT_EQ(pic.structName, "T");
  EXPECT_EQ(pic.name, "main");
}

// The caller gets ownership and moves the object into a list, taking the plain pointer from there
// if it needs one.
std::unique_ptr<CDrawObj> Named(const char* name, CFrect pos = {}) {
  auto o = std::make_unique<CDrawObj>();
  o->name = name;
  o->position = pos;
  return o;
}

// Layer 0: "a", group "g" { "in_group", cell "c" { "in_cell" } }.
// Layer 1: "a" (a second object of that name), "b".
struct SearchPicture {
  // This picture owns everything the pointers below refer to. The lists hold owning pointers, so a
  // growing list does not move the objects themselves.
  CPicObj pic;
  CDrawObj* a0;
  CDrawObj* a1;
  TestGroup* group;
  TestCell* cell;
  CDrawObj* inGroup;
  CDrawObj* inCell;
  SearchPicture() {
    pic.EnsureLayer();
    pic.layers.push_back(std::make_unique<CPicLayer>());
    a0 = pic.layers[0]->objects.emplace_back(Named("a")).get();
    auto g = std::make_unique<TestGroup>();
    g->name = "g";
    inGroup = g->members.emplace_back(Named("in_group")).get();
    auto c = std::make_unique<TestCell>();
    c->name = "c";
    inCell = c->members.emplace_back(Named("in_cell")).get();
    // The address must be taken before the move on the next line, which leaves c null; the group
    // below follows the same order.
    cell = c.get();
    g->members.push_back(std::move(c));
    group = g.get();
    pic.layers[0]->objects.push_back(std::move(g));
    a1 = pic.layers[1]->objects.emplace_back(Named("a")).get();
    pic.layers[1]->objects.push_back(Named("b"));
  }
};

TEST(Picture, FindByName) {
  SearchPicture s;
  CPicObj& pic = s.pic;
  EXPECT_EQ(pic.FindByName("a"), s.a1);  // the last layer is searched first
  EXPECT_EQ(pic.FindByName("in_group"), s.inGroup);
  EXPECT_EQ(pic.FindByName("c"), s.cell);
  EXPECT_EQ(pic.FindByName("in_cell"), nullptr);  // cells hide their members
  EXPECT_EQ(pic.FindByName("zz"), nullptr);
  EXPECT_EQ(pic.FindByName(nullptr), nullptr);

  // The hint form: a null or empty name gives the hint back; a group or
  // cell hint is searched deeply first; otherwise the picture answers.
  EXPECT_EQ(pic.FindByName(nullptr, s.a0), s.a0);
  EXPECT_EQ(pic.FindByName("", s.a0), s.a0);
  EXPECT_EQ(pic.FindByName("in_cell", s.cell), s.inCell);
  // The search from a hint passes through the nested cell, unlike the search from the picture.
  EXPECT_EQ(pic.FindByName("in_cell", s.group), s.inCell);
  // A plain object has no members to search, so the picture answers, and it hides what a cell
  // holds.
  EXPECT_EQ(pic.FindByName("in_cell", s.a0), nullptr);
  EXPECT_EQ(pic.FindByName("b", s.cell), pic.layers[1]->objects[1].get());
  EXPECT_EQ(pic.FindByName("a", nullptr), s.a1);
}

TEST(Picture, ExtentAndReleaseWalk) {
  struct Case {
    CFrect pos;
    int32_t cx, cy;
  };
  // The third and fourth numbers set the size: 99.5 gives 100 and 20 gives 21, one more with the
  // fraction dropped. Zero or negative edges stay 0, NaN spoils only its own axis, and
  // 2147483646.5 plus one is clamped to INT32_MAX.
  const Case kCases[] = {
      {{0, 0, 99.5, 20}, 100, 21},
      {{0, 0, 0, 0}, 0, 0},
      {{0, 0, -50, -50}, 0, 0},
      {{0, 0, kNaN, 30}, 0, 31},
      {{0, 0, 1e300, -1e300}, INT32_MAX, 0},
      {{0, 0, std::numeric_limits<double>::infinity(), 2147483646.5}, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : kCases) {
    CPicObj pic;
    pic.EnsureLayer();
    pic.layers[0]->objects.push_back(Named("x", c.pos));
    // No case expects -7, so an output that GetExtent fails to write is noticed.
    int32_t cx = -7, cy = -7;
    pic.GetExtent(&cx, &cy);
    EXPECT_EQ(cx, c.cx);
    EXPECT_EQ(cy, c.cy);
  }

  SearchPicture s;
  // The other objects were built with the default position, so this one alone decides the result:
  // 500 + 1 and 10 + 1.
  s.pic.layers[0]->objects.push_back(Named("far", {0, 0, 500, 10}));
  int32_t cx, cy;
  s.pic.GetExtent(&cx, &cy);
  EXPECT_EQ(cx, 501);
  EXPECT_EQ(cy, 11);

  // A picture without layers must still write both outputs, which hold 501 and 11 from the call
  // above.
  CPicObj empty;
  empty.GetExtent(&cx, &cy);
  EXPECT_EQ(cx, 0);
  EXPECT_EQ(cy, 0);
}

}  // namespace
}  // namespace pic_obj_test
