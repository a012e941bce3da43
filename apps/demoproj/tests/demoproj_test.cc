// demoproj: the folder it writes (ymrun.ini, the start picture with its
// bindings and scripts compiled by the real quillc), the tag table against
// the simulation driver's own example, and the pieces of verify that read
// the view's texts and qel4tool's output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "apps/demoproj/demo_picture.h"
#include "apps/demoproj/demo_project.h"
#include "apps/demoproj/demo_verify.h"
#include "common/gbk.h"
#include "drivers/mockdev/mock_csv.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/host/prj_data.h"
#include "graphics/model/tests/tag_windows.h"
#include "platform/gdi/dc.h"
#include "testsupport/temp_dir.h"

namespace demoproj_test {

using namespace demoproj;

// The demo's rows are the driver's example tags, with their descriptions
// and units, under the device "DEV".
TEST(DemoProj, TagsAreTheDriversExample) {
  mockdev::MockTagTable table;
  ASSERT_EQ(mockdev::MockTagCsvFile::Parse(mockdev::MockTagCsvFile::Example(), table), mockdev::CsvResult::kOk);
  ASSERT_EQ(table.GetCount(), static_cast<int>(kDemoTags.size()));
  for (const DemoTag& tag : kDemoTags) {
    SCOPED_TRACE(tag.name);
    const mockdev::CTagItem* item = table.Find(std::string(tag.name).substr(4));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(plat::GbkToUtf8(item->description), tag.description);
    EXPECT_EQ(item->unit, tag.unit);
  }
}

// Every object of the picture that carries an action, by name.
std::map<std::string, CDrawObj*> Bound(CPicObj& pic) {
  std::map<std::string, CDrawObj*> out;
  for (auto& layer : pic.layers)
    for (auto& obj : layer->objects)
      if (!obj->actions.empty()) out[obj->name] = obj.get();
  return out;
}

TEST(DemoProj, WritesTheFolder) {
  qel_test::TempDir dir("demoproj");
  ASSERT_TRUE(dir.Ok());
  setenv("QEL4_CONPASS_KEY", dir.File("conpass.key").c_str(), 1);
  const Connection c{"127.0.0.1", 17001, "admin", "s3cret-Pass"};
  std::string error;
  ASSERT_TRUE(WriteDemoFolder(dir.File("hmi"), c, QUILLC_PATH, &error)) << error;

  EXPECT_EQ(dir.Read("hmi/ymrun.ini"), "[local]\r\nproject=demo\r\nindexpic=main.ym\r\n");

  // The project file: the system tags, the clock, entry 0 with the
  // password protected in the file and clear once loaded.
  const std::string ymp = dir.Read("hmi/project/demo/demo.ymp");
  EXPECT_EQ(ymp.find(c.password), std::string::npos);
  CPrjData prj;
  ASSERT_EQ(prj.LoadFile(dir.File("hmi/project/demo/demo.ymp")), kPrjLoaded);
  const struct {
    const char* name;
    uint8_t type, system;
  } rows[] = {{"@suser", 6, 1}, {"@dwpower", 2, 1}, {kClockTag, 6, 0}};
  ASSERT_EQ(prj.tags.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(prj.tags.Row(i)->name, rows[i].name);
    EXPECT_EQ(prj.tags.Row(i)->valueType, rows[i].type);
    EXPECT_EQ(prj.tags.Row(i)->system, rows[i].system);
  }
  ASSERT_EQ(prj.connections.count, 1u);
  const DbConArg& e = prj.connections.entries[0];
  EXPECT_STREQ(e.address, "127.0.0.1");
  EXPECT_EQ(e.port, 17001);
  EXPECT_STREQ(e.user, "admin");
  EXPECT_STREQ(e.password, "s3cret-Pass");
  EXPECT_EQ(prj.UnrevealedPasswords(), 0);

  CPicObj pic;
  ASSERT_TRUE(LoadPictureFile(dir.File("hmi/project/demo/view/main.ym"), &pic, &error)) << error;
  EXPECT_EQ(pic.width, kPictureWidth);
  EXPECT_EQ(pic.height, kPictureHeight);
  std::map<std::string, CDrawObj*> bound = Bound(pic);

  // Value cells: an expression on their tag; time cells and the clock: a
  // compiled script naming the tag (the clock: its local tag).
  for (const DemoTag& tag : kDemoTags) {
    SCOPED_TRACE(tag.name);
    const std::string shortName = std::string(tag.name).substr(4);
    ASSERT_TRUE(bound.count("v_" + shortName));
    const CAction* value = bound["v_" + shortName]->FindAction(kActTagVal);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->linkMode, kLinkExpression);
    EXPECT_EQ(value->expressionText, std::string("TV(") + tag.name + ")");
    ASSERT_TRUE(bound.count("t_" + shortName));
    const CAction* time = bound["t_" + shortName]->FindAction(kActScript);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->linkMode, kLinkScript);
    EXPECT_FALSE(time->script->code.Empty());
    EXPECT_NE(time->script->source.find(tag.name), std::string::npos);
  }
  ASSERT_TRUE(bound.count("clock"));
  const CAction* clock = bound["clock"]->FindAction(kActScript);
  ASSERT_NE(clock, nullptr);
  EXPECT_FALSE(clock->script->code.Empty());

  // The shapes that move: kind, tag and range.
  const struct {
    const char* object;
    int kind;
    const char* expression;
  } shapes[] = {{"tank", kActPerFill, "TV(DEV.demof32v)"},
                {"pointer", kActPointer, "TV(DEV.demof64v)"},
                {"lamp", kActFillColor, "TV(DEV.demok101)"}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.object);
    ASSERT_TRUE(bound.count(s.object));
    const CAction* a = bound[s.object]->FindAction(s.kind);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->linkMode, kLinkExpression);
    EXPECT_EQ(a->expressionText, s.expression);
  }
  const auto* fill = static_cast<const CActPerFill*>(bound["tank"]->FindAction(kActPerFill));
  EXPECT_EQ(fill->minimum, 100.0);
  EXPECT_EQ(fill->maximum, 300.0);
  const auto* turn = static_cast<const CActPointer*>(bound["pointer"]->FindAction(kActPointer));
  EXPECT_EQ(turn->minimum, 1000.0);
  EXPECT_EQ(turn->maximum, 3000.0);
}

// The written picture brought to life on test windows that answer the
// tags: values, tank, pointer, lamp, times and clock follow them, and the
// texts paint in the order verify reads them (description, value, unit,
// time).
TEST(DemoProj, PictureRunsOnTheTags) {
  setenv("TZ", "UTC", 1);
  tzset();
  qel_test::TempDir dir("demoproj");
  ASSERT_TRUE(dir.Ok());
  setenv("QEL4_CONPASS_KEY", dir.File("conpass.key").c_str(), 1);
  std::string error;
  ASSERT_TRUE(WriteDemoFolder(dir.File("hmi"), Connection{"127.0.0.1", 17001, "admin", "pw"}, QUILLC_PATH, &error))
      << error;
  CPicObj pic;
  ASSERT_TRUE(LoadPictureFile(dir.File("hmi/project/demo/view/main.ym"), &pic, &error)) << error;

  tagwin::TableWindow view, host;
  view.tags["DEV.demok101"] = tagwin::I32(1);
  view.tags["DEV.demoi32v"] = tagwin::I32(103);
  view.tags["DEV.demof32v"] = tagwin::F32(250.25f);
  view.tags["DEV.demoi64v"] = tagwin::I64(1030);
  view.tags["DEV.demof64v"] = tagwin::F64(3000.0);
  RECT dirty{0, 0, 0, 0};
  ObjContext ctx{};
  ctx.picture = &pic;
  ctx.view = view.hwnd;
  ctx.host = host.hwnd;
  ctx.dirtyRect = &dirty;
  for (auto& layer : pic.layers)
    for (auto& o : layer->objects) o->InitRun(&ctx);
  for (auto& layer : pic.layers)
    for (auto& o : layer->objects) o->RunInitScripts();
  for (unsigned tick = 1; tick <= 3; ++tick) pic.FireTick(tick);

  std::map<std::string, CDrawObj*> bound = Bound(pic);
  std::string text;
  const struct {
    const char* object;
    const char* text;
  } values[] = {{"v_demok101", "1"},      {"v_demoi32v", "103"},     {"v_demof32v", "250.25"},
                {"v_demoi64v", "1030"},   {"v_demof64v", "3000.00"}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.object);
    bound[v.object]->GetText(&text);
    EXPECT_EQ(text, v.text);
  }
  for (const DemoTag& tag : kDemoTags) {
    bound["t_" + std::string(tag.name).substr(4)]->GetText(&text);
    EXPECT_GE(SecondsOfDay(text), 0) << tag.name << ": " << text;
  }
  bound["clock"]->GetText(&text);
  EXPECT_EQ(text.size(), 19u) << text;
  EXPECT_EQ(text.substr(0, 2), "20");
  EXPECT_NE(std::find(host.codes.begin(), host.codes.end(), HSV_WRITELOCALVAR), host.codes.end());
  EXPECT_DOUBLE_EQ(bound["tank"]->levelRatio, (250.25 - 100.0) / 200.0);
  EXPECT_EQ(bound["lamp"]->fillColor, 0x46D228u);  // green: closed
  // 3000 puts the pointer at 405 degrees: lower right of the centre.
  const auto* pointer = static_cast<const CDrawLine*>(bound["pointer"]);
  EXPECT_GT(pointer->points[1].x, pointer->points[0].x + 50);
  EXPECT_GT(pointer->points[1].y, pointer->points[0].y + 50);

  plat::RecordDc dc;
  pic.Paint(&dc, ViewTransform());
  std::vector<PaintedText> painted;
  for (const plat::DrawCall& call : dc.CallsOf(plat::DcOp::kDrawText))
    painted.push_back({call.rect.left, call.rect.top, plat::GbkToUtf8(call.text)});
  for (size_t i = 0; i < kDemoTags.size(); ++i) {
    SCOPED_TRACE(kDemoTags[i].name);
    RowTexts row;
    ASSERT_TRUE(FindRow(painted, kDemoTags[i], &row, &error)) << error;
    EXPECT_EQ(row.value, values[i].text);
    EXPECT_GE(SecondsOfDay(row.time), 0);
  }
}

// A script the compiler refuses names its object and fails the write.
TEST(DemoProj, CompilerMissingFailsTheWrite) {
  qel_test::TempDir dir("demoproj");
  ASSERT_TRUE(dir.Ok());
  const Connection c{"127.0.0.1", 17001, "admin", "pw"};
  std::string error;
  EXPECT_FALSE(WriteDemoFolder(dir.File("hmi"), c, dir.File("no-such-quillc"), &error));
  EXPECT_NE(error.find("clock"), std::string::npos) << error;
  EXPECT_FALSE(dir.Exists("hmi/ymrun.ini"));
}

// The view's texts: rows found by their description in paint order, the
// value after it, the time among the next two (an empty unit is not
// painted).
TEST(DemoVerify, FindsRowsInThePaintedTexts) {
  const DemoTag& digital = kDemoTags[0];
  const DemoTag& f32 = kDemoTags[2];
  const std::string file = std::string("10\t20\t") + f32.description + "\n" + "200\t20\t187.25\n" + "300\t20\tKv\n" +
                           "400\t20\t11:02:03\n" + "10\t60\t" + digital.description + "\r\n" + "200\t60\t1\n" +
                           "400\t60\t----\n";
  std::vector<PaintedText> texts;
  std::string error;
  ASSERT_TRUE(ParsePaintedTexts(file, &texts, &error)) << error;
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[1].x, 200);
  RowTexts row;
  ASSERT_TRUE(FindRow(texts, f32, &row, &error)) << error;
  EXPECT_EQ(row.value, "187.25");
  EXPECT_EQ(row.time, "11:02:03");
  ASSERT_TRUE(FindRow(texts, digital, &row, &error)) << error;
  EXPECT_EQ(row.value, "1");
  EXPECT_EQ(row.time, "----");
  EXPECT_FALSE(FindRow(texts, kDemoTags[1], &row, &error));
  EXPECT_NE(error.find("DEV.demoi32v"), std::string::npos);

  for (const char* bad : {"1\t2", "x\t2\tt", "1\t\tt"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePaintedTexts(bad, &texts, &error));
  }
}

TEST(DemoVerify, ReadsQel4toolAndComparesValues) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string out =
      "\xe6\xa0\x87\xe7\xad\xbe\xe5\x90\x8d\t\xe6\x97\xb6\xe6\xa0\x87\tq\tv\ts\n"
      "DEV.demof32v\t2026-12-18 11:01:32.100\t0\t293.655\t0\n"
      "DEV.demof64v\t2026-12-18 11:01:32.100\t0\t2936.55\t0\n"
      "DEV.demoi32v\t2026-12-18 11:01:32.100\t192\t103\t0\n"
      "DEV.demok101\t2026-12-18 11:01:32.100\t0\t0\t67\n";
  SampleMap samples;
  ParseHisAt(out, &samples);
  ASSERT_EQ(samples.size(), 2u);  // bad quality and bad status left out
  ASSERT_EQ(samples["DEV.demof32v"].size(), 1u);
  EXPECT_DOUBLE_EQ(samples["DEV.demof32v"][0].time, 1797591692.1);
  EXPECT_EQ(samples["DEV.demof64v"][0].value, "2936.55");

  const struct {
    const char* text;
    int decimals;
    const char* sample;
    bool shows;
  } cases[] = {
      {"293.66", 2, "293.655", true},  {"293.65", 2, "293.655", true},  {"293.60", 2, "293.655", false},
      {"2936.55", 2, "2936.55", true}, {"2936.56", 2, "2936.55", true}, {"103", 0, "103", true},
      {"104", 0, "103", false},        {"----", 2, "293.655", false},   {"1e3", 0, "1000", true},
      {"", 0, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShowsValue(c.text, c.decimals, c.sample), c.shows);
  }
  EXPECT_EQ(SecondsOfDay("11:02:03"), 39723);
  EXPECT_EQ(SecondsOfDay("24:00:00"), -1);
  EXPECT_EQ(SecondsOfDay("1:02:03"), -1);
}

// Changed pixels are counted inside the box and its margin only.
TEST(DemoVerify, CountsChangedPixelsInABox) {
  QImage a(100, 80, QImage::Format_RGB32), b(100, 80, QImage::Format_RGB32);
  a.fill(0x202020);
  b.fill(0x202020);
  for (int x = 10; x < 20; ++x) b.setPixel(x, 10, 0xF0F0F0);  // inside
  b.setPixel(90, 70, 0xF0F0F0);                               // outside
  b.setPixel(30, 30, 0x282828);                               // too small a change
  EXPECT_EQ(ChangedPixels(a, b, Box{5, 5, 40, 40}, 0), 10);
  EXPECT_EQ(ChangedPixels(a, b, Box{5, 5, 40, 40}, 60), 11);
  EXPECT_EQ(ChangedPixels(a, a, Box{0, 0, 100, 80}, 0), 0);
}

}  // namespace demoproj_test
