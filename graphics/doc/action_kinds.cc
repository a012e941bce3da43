/*
 * Gives the action kinds their defaults, archive layouts, owner filters and effects. Each
 * Serialize handles the base action's fields first and then its own, in the same order both ways.
 * Each Execute passes the action to the installed run time through WithRuntime, which otherwise
 * falls back to the plain script run. Colour actions also hold threshold tables that are derived
 * from stored text and never archived, so they are rebuilt after a load and at every bind.
 */
#include "graphics/doc/action_kinds.h"

#include <cmath>
#include <string_view>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/model_tables.h"
#include "common/tagfmt/tag_format.h"
#include "platform/core/sat_int.h"

namespace {

constexpr COLORREF Rgb(uint8_t r, uint8_t g, uint8_t b) {
  // Red sits in the lowest byte: Rgb(255, 255, 0) gives 0x0000FFFF. The casts come before the
  // shifts so that the shifting is done in the unsigned colour type.
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

// The one-word layout of the value output and the flash actions.
template <class T>
void SerializeWord(plat::Archive& ar, T& word) {
  // Pins the stored width: a field whose type changes size stops the build instead of shifting
  // everything after it in the archive.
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
  // The order of the caller's arguments is the archive order, so swapping two of them at a call
  // breaks stored files without a build error.
  static_assert(sizeof(A) == 4 && sizeof(B) == 4);
  if (ar.IsStoring()) {
    ar << lo << hi << w1 << w2;
  } else {
    ar >> lo >> hi >> w1 >> w2;
  }
}

// A kind's effect from the installed action run time; without one, script
// mode runs the script (1) and other modes answer 0.
template <class Run>
int WithRuntime(CAction& a, HWND v, Run&& run) {
  if (ActionRuntime* rt = CurrentActionRuntime()) return run(*rt);
  // The qualified name bypasses virtual dispatch. A plain Execute call would enter the kind's own
  // override, which calls this function again without end.
  return a.linkMode == kLinkScript ? a.CAction::Execute(v) : 0;
}

// Owners of window controls, ActiveX and plug-in objects take no show/hide
// or rotation.
bool IsDrawnObject(CDrawObj* owner) { return owner->GetObjType() < kObjCtrl; }


}  // namespace

// ---- value output ---------------------------------------------------------

CActTagVal::CActTagVal() { linkMode = kLinkExpression; }

void CActTagVal::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  SerializeWord(ar, decimals);
}

int CActTagVal::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunTagVal(*this, v); });
}

// ---- colours ----------------------------------------------------------------

CActColor::CActColor() {
  linkMode = kLinkExpression;
  const COLORREF defaults[] = {Rgb(0, 255, 0),   Rgb(255, 0, 0),   Rgb(255, 255, 0),
                               Rgb(0, 255, 255), Rgb(255, 0, 255), Rgb(0, 0, 255)};
  // Fills the first six entries, so colors must have room for at least that many.
  for (size_t i = 0; i < std::size(defaults); ++i) colors[i] = defaults[i];
}

void CActColor::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  if (ar.IsStoring()) {
    ar << segments;
    // No count is written with the colours, so changing the array's length changes the archive
    // layout and makes older files unreadable.
    for (COLORREF c : colors) ar << c;
    ar.WriteString(thresholdText);
  } else {
    ar >> segments;
    for (COLORREF& c : colors) ar >> c;
    thresholdText = ar.ReadString();
    ParseThresholds();
  }
}

// An entry counts only when a tab ends it: from 10, tab, 20 the loop takes 10, finds no further
// tab and stops, leaving 20 unread. Entries beyond kSegments are ignored, and places without an
// entry stay 0.
void CActColor::ParseThresholds() {
  // Clears both tables first, so a shorter text does not keep values from a longer one parsed
  // earlier.
  for (int i = 0; i < kSegments; ++i) {
    thresholds[i] = 0.0;
    intThresholds[i] = 0;
  }
  std::string_view rest = thresholdText;
  for (int i = 0; i < kSegments; ++i) {
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) break;
    const std::string_view entry = rest.substr(0, tab);
    thresholds[i] = LeadingDouble(entry);
    // Read from the text itself, not converted from the double beside it.
    intThresholds[i] = LeadingInt(entry);
    rest.remove_prefix(tab + 1);
  }
}

void CActColor::Bind(const ObjContext& ctx) {
  CAction::Bind(ctx);
  // The property page may have changed the text since the load.
  ParseThresholds();
}

int CActColor::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunColor(*this, v, false); });
}

// Shares RunColor with CActColor and differs in the last argument, so a change to that method
// affects both kinds.
int CActFillColor::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunColor(*this, v, true); });
}

// ---- flash, show/hide ---------------------------------------------------------

CActFlash::CActFlash() {
  trigger = kTriggerPeriodic;
  // RunIfDue turns 400 into every fourth tick: 1, 5, 9.
  period = 400;
}

void CActFlash::Serialize(plat::Archive& ar) {
  CAction::Serialize(ar);
  // Nothing else here uses this word, but leaving it out would shift whatever follows in the
  // archive.
  SerializeWord(ar, spare);
}

int CActFlash::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunFlash(*this, v); });
}

// Depends on the numeric order of the object type codes: a type passes when it lies below
// kObjCtrl. The owner must not be null.
bool CActShowHide::TakesOwner(CDrawObj* o) const { return IsDrawnObject(o); }

int CActShowHide::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunShowHide(*this, v); });
}

// ---- rotation and pointer -------------------------------------------------------

CActRoll::CActRoll() {
  trigger = kTriggerPeriodic;
  // With 200 the action is due on every second tick: 1, 3, 5.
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

int CActRoll::Execute(HWND v) {
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunRoll(*this, v); });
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
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunPointer(*this, v); });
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
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunPerFill(*this, v); });
}

// ---- events ---------------------------------------------------------------------

CActEvent::CActEvent() = default;

CActEvent::CActEvent(int code) : eventCode(static_cast<uint32_t>(code)) {
  // RunIfDue compares trigger, not eventCode, so both take the code; kEventClick sets each to 101.
  // They are archived separately and a load does not bring them back in line, so code that changes
  // one must change the other. kEventTick equals kTriggerPeriodic, so such an action also obeys
  // its period: the default 1000 makes it due on ticks 1, 11, 21.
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
  return WithRuntime(*this, v, [&](ActionRuntime& rt) { return rt.RunEvent(*this, v); });
}
