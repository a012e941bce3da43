/*
 * Builds the demo picture as one layer of drawing objects and gives the changing ones an action
 * that runs on the picture's cycle. BuildDemoPicture empties the picture, then calls the small Add
 * helpers, each of which creates an object, hands it to the layer and returns a plain pointer for
 * naming it and attaching actions. Objects are added from back to front, so the order of the calls
 * matters, most of all in the dial. Script sources are generated as text and compiled during the
 * build; the first one that fails ends it with a message.
 */
#include "apps/demoproj/demo_picture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/gbk.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"

namespace demoproj {

namespace {

// Packs red into the lowest byte, as COLORREF wants: Rgb(28, 40, 56) is 0x0038281C. Each part must
// lie in 0 to 255, or it spills into the next colour.
constexpr COLORREF Rgb(int r, int g, int b) {
  return static_cast<COLORREF>(r | (g << 8) | (b << 16));
}

constexpr COLORREF kBackground = Rgb(28, 40, 56);
constexpr COLORREF kPanel = Rgb(44, 60, 80);
constexpr COLORREF kHeading = Rgb(70, 92, 120);
constexpr COLORREF kLine = Rgb(120, 140, 160);
constexpr COLORREF kText = Rgb(230, 236, 242);
constexpr COLORREF kValueText = Rgb(255, 220, 96);

// Table columns: description, value, unit, time; rows under the heading.
constexpr int kTableLeft = 40;
// Five edges make four columns: column c runs from kColumns[c] to kColumns[c + 1], so the value
// column is 360 to 540.
constexpr int kColumns[5] = {kTableLeft, 360, 540, 640, 820};
// The heading takes 90 to 126 and the five rows end at 306, which leaves room above the labels
// that start at 340. A further row moves the end to 342 and runs into them.
constexpr int kHeadTop = 90;
constexpr int kRowHeight = 36;

LOGFONTA Font(int height, bool bold = false) {
  LOGFONTA lf = DefaultTextFont();
  // A negative height asks for the character height without internal leading; a positive one would
  // mean the whole cell.
  lf.lfHeight = -height;
  lf.lfWeight = bold ? 700 : 400;
  // Clears what the default font left in the field; copying at most size - 1 bytes then keeps the
  // last byte as the NUL.
  std::memset(lf.lfFaceName, 0, sizeof lf.lfFaceName);
  std::strncpy(lf.lfFaceName, "SimSun", sizeof lf.lfFaceName - 1);
  return lf;
}

// Sets the corners in order from the top left, clockwise on the screen, and the position to the
// same rectangle. The two describe one shape and have to be changed together.
template <class T>
void Frame(T* r, double l, double t, double rr, double b) {
  r->corners[0] = {l, t};
  r->corners[1] = {rr, t};
  r->corners[2] = {rr, b};
  r->corners[3] = {l, b};
  r->position = CFrect(l, t, rr, b);
}

// Passes ownership to the layer and returns a plain pointer, valid as long as the layer keeps the
// object. Adding more objects moves only the owning pointers, so earlier results stay usable.
template <class T>
T* Add(CPicLayer& layer, std::unique_ptr<T> obj) {
  // Taken before the move, which leaves obj empty.
  T* raw = obj.get();
  layer.objects.push_back(std::move(obj));
  return raw;
}

CDrawRect* AddRect(CPicLayer& layer, const Box& b, COLORREF fill, COLORREF line, int width = 1) {
  auto r = std::make_unique<CDrawRect>();
  Frame(r.get(), b.left, b.top, b.right, b.bottom);
  r->fillMode = 1;
  r->fillColor = fill;
  r->color = line;
  r->lineWidth = width;
  return Add(layer, std::move(r));
}

CDrawEllipse* AddEllipse(CPicLayer& layer, const Box& b, COLORREF fill, COLORREF line, int width) {
  auto e = std::make_unique<CDrawEllipse>();
  Frame(e.get(), b.left, b.top, b.right, b.bottom);
  e->fillMode = 1;
  e->fillColor = fill;
  e->color = line;
  e->lineWidth = width;
  return Add(layer, std::move(e));
}

// The line's stored position: its points' bounding box.
void FitLine(CDrawLine* l) {
  // A turned line can end to the left of or above its start, so each side is picked by min and max
  // instead of taken from a fixed point.
  const CFpoint a = l->points[0], b = l->points[1];
  l->position = CFrect(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y));
}

// A line from (x0, y0) to (x1, y1), turned about its start to `angle`
// degrees when one is given (clockwise on the screen from +x).
CDrawLine* AddLine(CPicLayer& layer, double x0, double y0, double x1, double y1, COLORREF c, int width,
                   double angle = 0.0) {
  auto l = std::make_unique<CDrawLine>();
  l->points = {{x0, y0}, {x1, y1}};
  // An angle of 0.0 means "not given" and leaves the points as passed. That is enough for the
  // dial, whose lines start out pointing along +x.
  if (angle != 0.0) l->SetPointerAngle(angle);
  // Needs the final points, so it comes after the turn.
  FitLine(l.get());
  l->color = c;
  l->lineWidth = width;
  return Add(layer, std::move(l));
}

// A framed text cell: every text of a table row is one of these, so all of
// a row's texts stand at one height and in one order, left to right.
CDrawTagVal* AddCell(CPicLayer& layer, const Box& b, const std::string& utf8, uint32_t align, COLORREF fill,
                     COLORREF textColor, int height, bool bold = false) {
  auto t = std::make_unique<CDrawTagVal>();
  Frame(t.get(), b.left, b.top, b.right, b.bottom);
  // The document stores its texts in GBK, while the sources here are UTF-8.
  t->text = plat::Utf8ToGbk(utf8);
  t->align = align;
  t->fillMode = 1;
  t->fillColor = fill;
  t->color = kLine;
  t->textColor = textColor;
  t->font = Font(height, bold);
  return Add(layer, std::move(t));
}

// A label without frame or fill.
CDrawMtext* AddLabel(CPicLayer& layer, const Box& b, const std::string& utf8, int height, COLORREF color,
                     bool bold = false) {
  auto t = std::make_unique<CDrawMtext>();
  Frame(t.get(), b.left, b.top, b.right, b.bottom);
  t->text = plat::Utf8ToGbk(utf8);
  t->fillMode = 0;
  t->lineStyle = 5;  // PS_NULL: no frame
  t->textColor = color;
  t->font = Font(height, bold);
  return Add(layer, std::move(t));
}

// Returns the action in its own type, so the caller can go on to set fields of that kind, as the
// table does with decimals. The object owns the action.
template <class A>
A* AddExpression(CDrawObj* obj, std::unique_ptr<A> a, const std::string& expression) {
  A* raw = a.get();
  raw->linkMode = kLinkExpression;
  raw->trigger = kTriggerCycle;
  raw->expressionText = expression;
  obj->actions.push_back(std::move(a));
  return raw;
}

// A script action on the cycle; compiled with the real compiler.
bool AddScript(CDrawObj* obj, const std::string& source, const std::string& compiler, std::string* error) {
  auto a = std::make_unique<CAction>();
  a->linkMode = kLinkScript;
  a->trigger = kTriggerCycle;
  a->script->source = source;
  std::string messages;
  // Success takes both a zero result and non-empty code. On failure the action is discarded and
  // the object stays without it; the message quotes obj->name, so callers set the name first.
  if (a->script->Compile(compiler.c_str(), &messages) != 0 || a->script->code.Empty()) {
    *error = "the script of '" + obj->name + "' does not compile: " + plat::GbkToUtf8(messages);
    return false;
  }
  obj->actions.push_back(std::move(a));
  return true;
}

// Tv("DEV.demof32v") gives the expression "TV(DEV.demof32v)".
std::string Tv(const char* tag) { return std::string("TV(") + tag + ")"; }

}  // namespace

// The generated program keeps last and seen as globals and relies on their values surviving from
// one cycle to the next. It compares the current value with last and writes the time only on a
// difference, so a new sample equal to the old one does not move the time.
std::string TimeScript(const char* tag) {
  std::string s;
  s += "// The time the value of " + std::string(tag) + " was last seen to change.\n";
  s += "double last = 0.0;\nint seen = 0;\n\n";
  s += "int main()\n{\n";
  s += "\tdouble v;\n\tchar text[32];\n\tint y, mo, d, h, mi, sec;\n";
  // When the value cannot be read the script stops here, and the cell keeps its text, at first the
  // placeholder.
  s += "\tif (!dbr_GetDbVal(\"" + std::string(tag) + "\", &v))\n\t\treturn 0;\n";
  // seen covers the first reading: last starts at 0.0, so without it a tag whose first value is 0
  // would show no time until it changed.
  s += "\tif (seen && v == last)\n\t\treturn 0;\n";
  s += "\tseen = 1;\n\tlast = v;\n";
  s += "\tLocalTime(time(), &y, &mo, &d, &h, &mi, &sec);\n";
  s += "\tsprintf(text, \"%02d:%02d:%02d\", h, mi, sec);\n";
  s += "\tSetViewText(\"\", text);\n";
  s += "\treturn 0;\n}\n";
  return s;
}

// Keeps no state: each run formats the time anew and writes the same text to both places. The 19
// characters and their NUL fit the 32-byte buffer.
std::string ClockScript() {
  std::string s;
  s += "// The station clock: its own text and the local tag \"" + std::string(kClockTag) + "\".\n";
  s += "int main()\n{\n";
  s += "\tchar text[32];\n\tint y, mo, d, h, mi, sec;\n";
  s += "\tLocalTime(time(), &y, &mo, &d, &h, &mi, &sec);\n";
  s += "\tsprintf(text, \"%04d-%02d-%02d %02d:%02d:%02d\", y, mo, d, h, mi, sec);\n";
  s += "\tSetViewText(\"\", text);\n";
  s += "\tdbr_SetLoaclStr(\"" + std::string(kClockTag) + "\", text);\n";
  s += "\treturn 0;\n}\n";
  return s;
}

// Can be called again on a used picture, since the old layers are dropped first. When it returns
// false the picture holds whatever was added up to that point and should not be stored.
bool BuildDemoPicture(const std::string& compiler, CPicObj* pic, std::string* error) {
  CPicObj& p = *pic;
  p.layers.clear();
  p.name = "main";
  p.backColor = kBackground;
  p.width = kPictureWidth;
  p.height = kPictureHeight;
  p.cycle = kPictureCycleMs;
  // The layers were just cleared, so this must come before layers[0] is used. The reference below
  // stays good because no layer is added afterwards.
  p.EnsureLayer();
  CPicLayer& layer = *p.layers[0];

  // Title and clock.
  AddLabel(layer, {40, 22, 860, 66}, "qel4 \xe6\xbc\x94\xe7\xa4\xba: mockdev \xe6\xa8\xa1\xe6\x8b\x9f\xe5\x80\xbc", 28,
           kText, true);
  CDrawTagVal* clock = AddCell(layer, kClockBox, kNoValueText, 1, kPanel, kValueText, 22, true);
  clock->name = "clock";
  if (!AddScript(clock, ClockScript(), compiler, error)) return false;

  // The table: heading, then one row per tag.
  static const char* const kHeads[4] = {"\xe6\x8f\x8f\xe8\xbf\xb0", "\xe5\x80\xbc", "\xe5\x8d\x95\xe4\xbd\x8d",
                                        "\xe6\x97\xb6\xe9\x97\xb4"};
  for (int c = 0; c < 4; ++c)
    AddCell(layer, {kColumns[c], kHeadTop, kColumns[c + 1], kHeadTop + kRowHeight}, kHeads[c], 1, kHeading, kText,
            18, true);
  int top = kHeadTop + kRowHeight;
  for (const DemoTag& tag : kDemoTags) {
    const int bottom = top + kRowHeight;
    // Drops the four characters "DEV.", so DEV.demof32v gives the names v_demof32v and t_demof32v.
    // A tag under a device name of another length needs another offset here.
    const std::string short_name = std::string(tag.name).substr(4);
    AddCell(layer, {kColumns[0], top, kColumns[1], bottom}, tag.description, 0, kPanel, kText, 18);
    CDrawTagVal* value = AddCell(layer, {kColumns[1], top, kColumns[2], bottom}, kNoValueText, 2, kPanel,
                                 kValueText, 18, true);
    value->name = "v_" + short_name;
    // The float tags show 2 decimals and the others 0, as kDemoTags says.
    AddExpression(value, std::make_unique<CActTagVal>(), Tv(tag.name))->decimals = tag.decimals;
    AddCell(layer, {kColumns[2], top, kColumns[3], bottom}, tag.unit, 1, kPanel, kText, 18);
    CDrawTagVal* time = AddCell(layer, {kColumns[3], top, kColumns[4], bottom}, kNoValueText, 1, kPanel, kText, 18);
    time->name = "t_" + short_name;
    if (!AddScript(time, TimeScript(tag.name), compiler, error)) return false;
    top = bottom;
  }

  // The tank: DEV.demof32v (a sine of 200 +- 100) fills it from below.
  const Box& tk = kTankBox;
  AddLabel(layer, {tk.left - 30, tk.top - 40, tk.right + 60, tk.top - 6},
           "\xe5\x82\xa8\xe7\xbd\x90 DEV.demof32v (100..300 Kv)", 17, kText);
  CDrawRect* tank = AddRect(layer, tk, Rgb(210, 216, 222), Rgb(20, 24, 30), 3);
  tank->name = "tank";
  auto fill = std::make_unique<CActPerFill>();
  // The limits are the ends of the sine, so its middle value of 200 stands at half the tank's
  // height.
  fill->minimum = 100.0;
  fill->maximum = 300.0;
  fill->direction = 0;  // from the bottom up
  fill->barColor = Rgb(40, 120, 230);
  AddExpression(tank, std::move(fill), Tv("DEV.demof32v"));
  for (int i = 1; i < 4; ++i) {  // level marks at 150, 200, 250
    // The tank spans y from 700 up to 380, so the marks fall at 620, 540 and 460. The ends, 100
    // and 300, are the tank's own edges and get no mark.
    const double y = tk.bottom - (tk.bottom - tk.top) * i / 4.0;
    AddLine(layer, tk.right - 24, y, tk.right - 2, y, Rgb(20, 24, 30), 2);
  }

  // The dial: DEV.demof64v (a sine of 2000 +- 1000) turns its pointer from
  // 135 degrees (lower left, 1000) over the top to 405 (lower right, 3000).
  const Box& dl = kDialBox;
  // For the box 430, 380, 750, 700 the centre is (590, 540) and the radius 160.
  const double cx = (dl.left + dl.right) / 2.0, cy = (dl.top + dl.bottom) / 2.0;
  const double radius = (dl.right - dl.left) / 2.0;
  AddLabel(layer, {dl.left, dl.top - 40, dl.right + 40, dl.top - 6},
           "\xe4\xbb\xaa\xe8\xa1\xa8 DEV.demof64v (1000..3000 Kv)", 17, kText);
  AddEllipse(layer, dl, Rgb(246, 246, 240), Rgb(20, 24, 30), 4);
  for (int i = 0; i <= 8; ++i) {  // a mark every 250
    // Each step is 33.75 degrees: i = 0 is 1000 at 135 degrees, i = 4 is 2000 at 270, straight up,
    // and i = 8 is 3000 at 405. Even marks are wider. They are drawn from the centre out to 156,
    // and the face of radius 138 added next leaves the outer 18 units in view.
    AddLine(layer, cx, cy, cx + radius - 4, cy, Rgb(20, 24, 30), i % 2 == 0 ? 4 : 2, 135.0 + 270.0 * i / 8.0);
  }
  // The face over the marks' inner parts, so only their outer ends show.
  AddEllipse(layer, {static_cast<int>(cx - radius + 22), static_cast<int>(cy - radius + 22),
                     static_cast<int>(cx + radius - 22), static_cast<int>(cy + radius - 22)},
             Rgb(246, 246, 240), Rgb(246, 246, 240), 1);
  // Added after the face so that it lies on top, and 130 long so that it ends inside it. It starts
  // at 135 degrees, the place of 1000, until the action turns it.
  CDrawLine* pointer = AddLine(layer, cx, cy, cx + radius - 30, cy, Rgb(210, 30, 30), 5, 135.0);
  pointer->name = "pointer";
  auto turn = std::make_unique<CActPointer>();
  turn->minimum = 1000.0;
  turn->maximum = 3000.0;
  turn->startAngle = 135;
  // 405 is 45 plus a full turn. Kept above the start, it makes the sweep 270 degrees clockwise
  // over the top, so 2000 falls at 135 + 135 = 270.
  turn->endAngle = 405;
  AddExpression(pointer, std::move(turn), Tv("DEV.demof64v"));
  // The scale's ends and middle.
  AddLabel(layer, {static_cast<int>(cx - 110), static_cast<int>(cy + 60), static_cast<int>(cx - 30),
                   static_cast<int>(cy + 90)}, "1000", 16, Rgb(20, 24, 30));
  AddLabel(layer, {static_cast<int>(cx + 40), static_cast<int>(cy + 60), static_cast<int>(cx + 120),
                   static_cast<int>(cy + 90)}, "3000", 16, Rgb(20, 24, 30));
  AddLabel(layer, {static_cast<int>(cx - 22), static_cast<int>(cy - 120), static_cast<int>(cx + 60),
                   static_cast<int>(cy - 90)}, "2000", 16, Rgb(20, 24, 30));
  // The hub comes last, over the pointer's inner end.
  AddEllipse(layer, {static_cast<int>(cx - 12), static_cast<int>(cy - 12), static_cast<int>(cx + 12),
                     static_cast<int>(cy + 12)},
             Rgb(20, 24, 30), Rgb(20, 24, 30), 1);

  // The lamp: DEV.demok101 (the breaker, 0 or 1) grey when open, green when
  // closed.
  const Box& lp = kLampBox;
  AddLabel(layer, {lp.left - 50, lp.top - 40, lp.right + 120, lp.top - 6},
           "\xe6\x96\xad\xe8\xb7\xaf\xe5\x99\xa8 DEV.demok101", 17, kText);
  // The starting grey is darker than the grey for "open", so a lamp that has had no value yet
  // differs from both states.
  CDrawEllipse* lamp = AddEllipse(layer, lp, Rgb(90, 90, 90), Rgb(20, 24, 30), 3);
  lamp->name = "lamp";
  auto color = std::make_unique<CActFillColor>();
  // The count must agree with the number of thresholds in the text and of colours set below: 0
  // goes with colors[0], 1 with colors[1].
  color->segments = 2;
  color->thresholdText = "0\t1\t";
  color->colors[0] = Rgb(110, 110, 110);
  color->colors[1] = Rgb(40, 210, 70);
  // Called once the count and the text are both in place.
  color->ParseThresholds();
  AddExpression(lamp, std::move(color), Tv("DEV.demok101"));

  // How to leave.
  AddLabel(layer, {40, 718, 1240, 752},
           "\xe9\x80\x80\xe5\x87\xba: Alt+F4, \xe7\x84\xb6\xe5\x90\x8e\xe5\x9b\x9e\xe7\xad\x94 \"\xe6\x98\xaf\"", 18,
           kText);

  return true;
}

}  // namespace demoproj
