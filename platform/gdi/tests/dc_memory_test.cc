// Memory contexts, BitBlt and the clip box of the device context.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gdi/dc.h"

namespace dc_memory_test {
namespace {

using namespace plat;

TEST(DcMemory, CompatibleContextTakesItsAreaAsClipBoxAndTheObserver) {
  RecordDc paint;
  std::vector<std::string> seen;
  // Both contexts will report into this one list, so it shows the order of calls across them.
  paint.SetDrawObserver([&seen](const DrawCall& c) { seen.push_back(c.Describe()); });
  paint.SetClipBox(RECT{10, 20, 110, 70});

  std::unique_ptr<Dc> mem = paint.CreateCompatible(RECT{10, 20, 110, 70});
  ASSERT_NE(mem, nullptr);
  // The static_cast to RecordDc further down relies on this check.
  ASSERT_NE(dynamic_cast<RecordDc*>(mem.get()), nullptr);  // a recording context gives one
  RECT box{};
  EXPECT_EQ(GetClipBox(mem.get(), &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.top, 20);
  EXPECT_EQ(box.right, 110);
  EXPECT_EQ(box.bottom, 70);

  // Drawn into the memory context: seen by the observer, kept by it, not
  // by the context it was made from.
  mem->TextOut(12, 22, "abc");
  // The target rectangle is logged by its corners: 10 + 100 = 110 and 20 + 50 = 70.
  EXPECT_TRUE(BitBlt(&paint, 10, 20, 100, 50, mem.get(), 10, 20, SRCCOPY));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "TextOut (12,22) \"abc\"");
  EXPECT_EQ(seen[1], "BitBlt (10,20,110,70) from (10,20) rop=0x00CC0020");
  EXPECT_EQ(static_cast<RecordDc*>(mem.get())->CallsOf(DcOp::kTextOut).size(), 1u);
  // Only the BitBlt is here: neither setting the clip box, nor making the compatible context, nor
  // the text drawn into it adds a record to paint.
  ASSERT_EQ(paint.Calls().size(), 1u);
  const DrawCall& blt = paint.Calls()[0];
  EXPECT_EQ(blt.op, DcOp::kBitBlt);
  EXPECT_EQ(blt.source, mem.get());
  EXPECT_EQ(blt.points[0].x, 10);

  // A context made without an observer has none.
  RecordDc plain;
  std::unique_ptr<Dc> quiet = plain.CreateCompatible(RECT{0, 0, 5, 5});
  quiet->TextOut(0, 0, "x");
  // Still the two entries from above, so the text drawn into quiet reached no observer of paint.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(DcMemory, ClipBoxKinds) {
  RecordDc dc;
  // Starts nonzero so that the zero read below proves the failed query wrote to the box.
  RECT box{1, 1, 1, 1};
  EXPECT_EQ(GetClipBox(&dc, &box), NULLREGION);  // nobody set one
  EXPECT_EQ(box.right, 0);
  // Left equals right, so the box is empty although it is 4 high.
  dc.SetClipBox(RECT{5, 5, 5, 9});
  EXPECT_EQ(GetClipBox(&dc, &box), NULLREGION);
  // Negative corners are fine as long as the box has an area, here 10 x 14.
  dc.SetClipBox(RECT{-5, -5, 5, 9});
  EXPECT_EQ(GetClipBox(&dc, &box), SIMPLEREGION);
  EXPECT_EQ(GetClipBox(nullptr, &box), RGN_ERROR);
  EXPECT_EQ(GetClipBox(&dc, nullptr), RGN_ERROR);
}

// Each case differs in its arguments only.
struct BltCase {
  const char* name;
  // Set to pass a null pointer in place of that context.
  bool nullDst, nullSrc;
  int32_t cx, cy;
  DWORD rop;
  // Read together with calls: an empty copy succeeds without a record (TRUE, 0), while a refusal
  // returns FALSE, also with 0.
  BOOL result;
  size_t calls;
};

class BitBltTable : public ::testing::TestWithParam<BltCase> {};

TEST_P(BitBltTable, RefusesWhatItCannotCopy) {
  const BltCase& c = GetParam();
  RecordDc dst, src;
  EXPECT_EQ(BitBlt(c.nullDst ? nullptr : &dst, 0, 0, c.cx, c.cy, c.nullSrc ? nullptr : &src, 0, 0,
                   c.rop),
            c.result);
  // dst is counted even when null was passed instead of it; it then stays at 0.
  EXPECT_EQ(dst.Calls().size(), c.calls);
}

// The lambda makes the case name part of the test name, so names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitBltTable,
    ::testing::Values(BltCase{"Copy", false, false, 4, 4, SRCCOPY, TRUE, 1},
                      BltCase{"Empty", false, false, 0, 4, SRCCOPY, TRUE, 0},
                      BltCase{"NegativeWidth", false, false, -1, 4, SRCCOPY, FALSE, 0},
                      BltCase{"NegativeHeight", false, false, 4, -4, SRCCOPY, FALSE, 0},
                      BltCase{"OtherRop", false, false, 4, 4, 0x00EE0086, FALSE, 0},
                      BltCase{"NoSource", false, true, 4, 4, SRCCOPY, FALSE, 0},
                      BltCase{"NoTarget", true, false, 4, 4, SRCCOPY, FALSE, 0}),
    [](const ::testing::TestParamInfo<BltCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace dc_memory_test
