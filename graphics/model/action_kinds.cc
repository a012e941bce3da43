/*
 * Gives each kind of picture action its archive layout and its effect on the object that owns it.
 * The value-driven Execute methods share one path: StartValueRun decides whether the run goes on
 * and delivers the value, the kind turns that value into a text, colour, visibility, turn or fill
 * level, and the owner is repainted through Repaint or TurnAndRepaint. Colour thresholds travel as
 * text, so they have to be parsed into number arrays before any value is matched. The event kind
 * takes no value: outside script mode it asks the host to go to another picture.
 */
#include "graphics/model/action_kinds.h"

#include <cmath>
#include <string_view>

#include "graphics/model/draw_obj.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/model_tables.h"
#include "common/tagfmt/tag_format.h"
#include "graphics/model/host_link.h"
#include "platform/core/sat_int.h"
#include "platform/wnd/wnd.h"

using hmiexpr::ExpValue;

namespace {

// Red sits in the lowest byte, so Rgb(255, 255, 0) gives 0x00FFFF.
constexpr COLORREF Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

// The one-word layout of the value output and the flash actions.
template <class T>
void SerializeWord(plat::Archive& ar, T& word) {
  static_assert(sizeof(T) == 4);
  if (ar.IsStoring()) {
    ar << word;
  } else {
    ar >> word;
  }
}

// The layout of the percentage-fill and pointer actions: two doubles, two
// 32-bit words.
template <class A, class B>
void SerializeRange(plat::Archive& ar, double& lo, double& hi, A& w1, B& w2) {
  // The words are archived at their own width, so a type of another size would shift everything
  // read after it.
  static_assert(sizeof(A) == 4 && sizeof(B) == 4);
  if (ar.IsStoring()) {
    ar << lo << hi << w1 << w2;
  } else {
    ar >> lo >> hi >> w1 >> w2;
  }
}

// Owners of window controls, ActiveX and plug-in objects take no show/hide
// or rotation.
bool IsDrawnObject(CDrawObj* owner) { return owner->GetObjType() < kObjCtrl; }

// A turn of the owner and its repaint: the owner's rectangle before and
// after the change, gathered locally and invalidated at once on the view
// given, or else added to the control's repaint rectangle.
template <class Change>
void TurnAndRepaint(CDrawObj* owner, HWND view, RECT* dirtyRect, Change&& change) {
  RECT local{0, 0, 0, 0};
  // Without a view and without a repaint rectangle acc is null: the change is still made, but
  // nothing is marked for repaint.
  RECT* acc = view != 0 ? &local : dirtyRect;
  // This has to run before change(), since the old position can no longer be asked for afterwards
  // and its picture would stay on screen.
  if (acc != nullptr) owner->AddInvalRect(acc);
  change();
  if (acc != nullptr) owner->AddInvalRect(acc);
  if (view != 0) plat::InvalidateRect(view, &local, TRUE);
}

}  // namespace

// ---- value output ---------------------------------------------------------

CActTagVal::CActTagVal() { linkMode = kLinkExpression; }

void CActTagVal::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  SerializeWord(ar, decimals);
}

int CActTagVal::Execute(HWND v) {
  ExpValue value;
  int result;
  // False means the run is over and result already holds the answer. The code below uses owner
  // without a null test, so it relies on true being returned only with a usable owner.
  if (!StartValueRun(v, value, &result)) return result;
  std::string text;
  if (value.type == ExpValue::kDouble) {
    // The limit is written back to the field, so a stored 9 becomes 6 at the first floating-point
    // value and is saved as 6 from then on.
    if (decimals < 0) decimals = 0;
    if (decimals > 6) decimals = 6;
    text = FormatDoubleFixed(value.d, decimals);
  } else {
    text = value.Format();
  }
  owner->SetText(text.c_str());
  Repaint(v);
  return 1;
}

// ---- colours ----------------------------------------------------------------

CActColor::CActColor() {
  linkMode = kLinkExpression;
  const COLORREF defaults[] = {Rgb(0, 255, 0),   Rgb(255, 0, 0),   Rgb(255, 255, 0),
                               Rgb(0, 255, 255), Rgb(255, 0, 255), Rgb(0, 0, 255)};
  for (size_t i = 0; i < std::size(defaults); ++i) colors[i] = defaults[i];
}

void CActColor::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  if (ar.IsStoring()) {
    ar << segments;
    for (COLORREF c : colors) ar << c;
    ar.WriteString(thresholdText);
  } else {
    ar >> segments;
    for (COLORREF& c : colors) ar >> c;
    thresholdText = ar.ReadString();
    // The number arrays are not archived; they are rebuilt here from the text just read.
    ParseThresholds();
  }
}

void CActColor::ParseThresholds() {
  // Clearing first keeps thresholds of an earlier, longer text from surviving a new parse.
  for (int i = 0; i < kSegments; ++i) {
    thresholds[i] = 0.0;
    intThresholds[i] = 0;
  }
  std::string_view rest = thresholdText;
  for (int i = 0; i < kSegments; ++i) {
    // An entry counts only when a tab closes it: "10\t20\t30" sets the first two thresholds to 10
    // and 20, while the 30 is dropped and the remaining ones stay 0.
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) break;
    const std::string_view entry = rest.substr(0, tab);
    thresholds[i] = LeadingDouble(entry);
    // Each entry is kept in both number forms, so that MatchColor compares integer values with
    // integers.
    intThresholds[i] = LeadingInt(entry);
    rest.remove_prefix(tab + 1);
  }
}

void CActColor::Bind(const ObjContext& ctx) {
  CAction::Bind(ctx);
  // The property page may have changed the text since the load.
  ParseThresholds();
}

// Segment i covers the values above threshold i-1 up to and including threshold i; the first has
// no lower bound. With thresholds 10, 20 and 30, the value 10 gives colour 0, 15 gives colour 1
// and 35 gives none. A threshold not above the one before it yields a segment that matches
// nothing. On false, *out is left unset.
bool CActColor::MatchColor(const ExpValue& v, COLORREF* out) const {
  // The segment count comes from the archive and may exceed the arrays, so it is capped at their
  // size.
  const int n = segments < kSegments ? segments : kSegments;
  for (int i = 0; i < n; ++i) {
    bool in;
    // Every type but integer is compared through d, so a string must be turned away before the
    // call, as RunColor does.
    if (v.type == ExpValue::kInt) {
      in = v.i <= intThresholds[i] && (i == 0 || intThresholds[i - 1] < v.i);
    } else {
      in = v.d <= thresholds[i] && (i == 0 || thresholds[i - 1] < v.d);
    }
    if (in) {
      *out = colors[i];
      return true;
    }
  }
  return false;
}

int CActColor::RunColor(HWND v, bool fill) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  COLORREF c;
  // A value outside all segments leaves the present colour in place; the repaint and the answer 1
  // follow all the same.
  if (MatchColor(value, &c)) {
    if (fill) {
      owner->fillColor = c;
    } else {
      const int type = owner->GetObjType();
      if (type == kObjTagVal || type == kObjMtext) {
        owner->textColor = c;
      } else {
        owner->color = c;
      }
    }
  }
  Repaint(v);
  return 1;
}

int CActColor::Execute(HWND v) { return RunColor(v, false); }

int CActFillColor::Execute(HWND v) { return RunColor(v, true); }

// ---- flash, show/hide ---------------------------------------------------------

CActFlash::CActFlash() {
  // One run switches the visibility at most once, so the blinking comes from being run
  // periodically.
  trigger = kTriggerPeriodic;
  period = 400;
}

void CActFlash::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  SerializeWord(ar, spare);
}

int CActFlash::Execute(HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  // The visibility is remembered before the first switch; taken later, it could be that of a blink
  // phase, and a zero value would then restore the wrong state.
  if (firstRun) {
    savedVisible = owner->IsVisible();
    firstRun = false;
  }
  bool zero;
  switch (value.type) {
    case ExpValue::kInt: zero = value.i == 0; break;
    case ExpValue::kDouble: zero = std::fabs(value.d) < 1e-6; break;
    // A string stops the flashing only when it is empty; the text "0" keeps it going.
    default: zero = value.s.empty(); break;
  }
  owner->Show(zero ? savedVisible : (owner->IsVisible() ? 0 : 1));
  Repaint(v);
  return 1;
}

bool CActShowHide::TakesOwner(CDrawObj* o) const { return IsDrawnObject(o); }

int CActShowHide::Execute(HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const bool want = value.AsInt() != 0;
  // An owner already in the wanted state is not repainted. IsVisible may give any non-zero number,
  // hence the comparison as bool.
  if ((owner->IsVisible() != 0) == want) return 0;
  owner->Show(want ? 1 : 0);
  Repaint(v);
  return 1;
}

// ---- rotation and pointer -------------------------------------------------------

CActRoll::CActRoll() {
  trigger = kTriggerPeriodic;
  period = 200;
}

void CActRoll::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  if (ar.IsStoring()) {
    ar << mode << step;
  } else {
    ar >> mode >> step;
  }
}

bool CActRoll::TakesOwner(CDrawObj* o) const { return IsDrawnObject(o); }

// In mode 0 each run with a non-zero value turns the owner one step further. In any other mode the
// owner has two positions: non-zero turns it by one step, zero turns it back, and the rotated flag
// keeps either turn from being repeated.
int CActRoll::Execute(HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const int32_t n = value.AsInt();
  if (n == 0 && mode == 0) return 0;
  const CFpoint center = owner->GetCenter();
  double sc[2];
  DegToSinCos(step, sc);
  const CFpoint stepPair(sc[0], sc[1]);
  // When the owner already stands as the value asks, no branch applies, yet its rectangle is still
  // repainted and the answer is 1.
  TurnAndRepaint(owner, v, dirtyRect, [&] {
    if (mode == 0) {
      owner->Rotate(center.x, center.y, &stepPair);
    } else if (n != 0 && !rotated) {
      owner->Rotate(center.x, center.y, &stepPair);
      rotated = true;
    } else if (n == 0 && rotated) {
      CFpoint back;
      // Angles are sine and cosine pairs, and (0, 1) is the zero angle. Zero minus the step gives
      // the opposite turn: a step of 90 degrees, (1, 0), becomes (-1, 0).
      SinCosSub(CFpoint(0.0, 1.0), stepPair, &back);
      owner->Rotate(center.x, center.y, &back);
      rotated = false;
    }
  });
  return 1;
}

CActPointer::CActPointer() { linkMode = kLinkExpression; }

void CActPointer::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  SerializeRange(ar, minimum, maximum, startAngle, endAngle);
}

bool CActPointer::TakesOwner(CDrawObj* o) const {
  const int type = o->GetObjType();
  return type == kObjLine || type == kObjArrow;
}

int CActPointer::Execute(HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const double span = maximum - minimum;
  // An empty range gives no scale to divide by, so the pointer stays where it is.
  if (std::fabs(span) < 1e-5) return 0;
  // With a range of 0 to 200 and angles 30 to 120, the value 50 gives 30 + 90 * 50 / 200 = 52.5.
  // Values outside the range are not limited: 400 gives 210. The cast makes the angle difference a
  // floating-point one, which cannot overflow.
  const double angle = startAngle + (static_cast<double>(endAngle) - startAngle) *
                                        (value.AsDouble() - minimum) / span;
  TurnAndRepaint(owner, v, dirtyRect, [&] { owner->SetPointerAngle(angle); });
  return 1;
}

// ---- movement, percentage fill ------------------------------------------------------

void CActMove::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(moveText);
  } else {
    moveText = ar.ReadString();
  }
}

CActPerFill::CActPerFill() { linkMode = kLinkExpression; }

void CActPerFill::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  SerializeRange(ar, minimum, maximum, direction, barColor);
}

int CActPerFill::Execute(HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const double span = maximum - minimum;
  // With a range of 20 to 70, 45 gives 0.5 and 95 gives 1.5, as the ratio is not limited here. An
  // empty range shows as practically full instead of dividing by zero.
  owner->levelRatio = std::fabs(span) < 1e-6 ? 0.99999 : (value.AsDouble() - minimum) / span;
  owner->levelDirection = static_cast<int32_t>(direction);
  owner->levelColor = barColor;
  Repaint(v);
  return 1;
}

// ---- events ---------------------------------------------------------------------

CActEvent::CActEvent() = default;

CActEvent::CActEvent(int code) : eventCode(static_cast<uint32_t>(code)) {
  trigger = static_cast<uint32_t>(code);
}

void CActEvent::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  if (ar.IsStoring()) {
    ar << eventCode;
    ar.WriteString(targetText);
  } else {
    ar >> eventCode;
    targetText = ar.ReadString();
  }
}

int CActEvent::Execute(HWND v) {
  // Script mode is tested first, so a script runs whatever targetText holds.
  if (linkMode == kLinkScript) return CAction::Execute(v);
  const size_t lf = targetText.find('\n');
  // The first line must be exactly "link" and the rest names the picture: "link\npump" leads to
  // "pump". Text without a line feed does nothing.
  if (lf == std::string::npos || std::string_view(targetText).substr(0, lf) != "link") return 0;
  if (view == 0 || !plat::IsWindow(view)) return 0;
  // The receiver may close this picture while it handles the notification
  // (navigation is deferred, but nothing here relies on that): the name is
  // copied first and nothing of this action is touched after the send.
  const std::string picture = targetText.substr(lf + 1);
  // The host gets a pointer into the local copy, which is good only until this method returns.
  NotifyHost(view, PICN_GOTOPIC, 0, 0, 0, reinterpret_cast<intptr_t>(picture.c_str()));
  return 1;
}
