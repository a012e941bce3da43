#include "graphics/model/action_effects.h"

#include <cmath>
#include <string>
#include <string_view>

#include "common/tagfmt/tag_format.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/model_tables.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_obj.h"
#include "graphics/doc/draw_text.h"
#include "graphics/model/expr_engine.h"
#include "graphics/model/host_link.h"
#include "platform/wnd/wnd.h"

namespace {

using hmiexpr::ExpValue;

// The parsed expression an action's binding holds.
class ExprBinding final : public ActionBindingState {
 public:
  hmiexpr::ExpBinding exp;
};

// The expression run the value-driven kinds share: clears the owner's tip
// text, evaluates, and writes the tip text from the value and the tags
// met. False (nothing else changed) without an owner, with an invalid
// binding or when the evaluation fails.
bool RunExpression(CAction& a, ExpValue& value) {
  if (a.owner == nullptr) return false;
  a.owner->tipText.clear();
  auto* bound = static_cast<ExprBinding*>(a.binding.state.get());
  if (!a.binding.valid || bound == nullptr) return false;
  hmiexpr::TagTipList tips;
  if (bound->exp.Evaluate(value, a.host, a.view, &tips) != hmiexpr::kExpOk) return false;
  std::string tip = a.expressionText;
  tip += "\nval = ";
  tip += value.Format();
  tip += '\n';
  tips.Format(tip);
  a.owner->tipText = std::move(tip);
  return true;
}

// The start of every value-driven kind's effect: script mode runs the
// script (*result 1); any mode but expression mode, or an owner the kind
// does not take, answers 0; expression mode then runs the shared
// expression. True when the kind goes on with the value (*result 0).
bool StartValueRun(CAction& a, HWND v, ExpValue& value, int* result) {
  *result = 0;
  if (a.linkMode == kLinkScript) {
    *result = a.CAction::Execute(v);
    return false;
  }
  if (a.linkMode != kLinkExpression) return false;
  if (a.owner != nullptr && !a.TakesOwner(a.owner)) return false;
  return RunExpression(a, value);
}

// A turn of the owner and its repaint: the owner's rectangle before and
// after the change, gathered locally and invalidated at once on the view
// given, or else added to the control's repaint rectangle.
template <class Change>
void TurnAndRepaint(CDrawObj* owner, HWND view, RECT* dirtyRect, Change&& change) {
  RECT local{0, 0, 0, 0};
  RECT* acc = view != 0 ? &local : dirtyRect;
  const ViewTransform shown = ContextView(owner->context);
  if (acc != nullptr) owner->AddInvalRect(shown, acc);
  change();
  if (acc != nullptr) owner->AddInvalRect(shown, acc);
  if (view != 0) plat::InvalidateRect(view, &local, TRUE);
}

int TagValEffect(CActTagVal& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  std::string text;
  if (value.type == ExpValue::kDouble) {
    if (a.decimals < 0) a.decimals = 0;
    if (a.decimals > 6) a.decimals = 6;
    text = FormatDoubleFixed(value.d, a.decimals);
  } else {
    text = value.Format();
  }
  // A single-line text is as wide as its box says, and the box was fitted
  // to the text it had: repaint where the old text was, fit the box to the
  // new one (as the script function that sets a text does) and repaint
  // that, so no part of a longer old value stays on screen.
  auto* line = a.owner->GetObjType() == kObjText ? dynamic_cast<CDrawText*>(a.owner) : nullptr;
  if (line != nullptr) a.Repaint(v);
  a.owner->SetText(text.c_str());
  if (line != nullptr && a.owner->context.view != 0)
    line->RecalcExtent(ContextView(a.owner->context), a.owner->context.view);
  a.Repaint(v);
  return 1;
}

bool MatchColor(const CActColor& a, const ExpValue& v, COLORREF* out) {
  const int n = a.segments < CActColor::kSegments ? a.segments : CActColor::kSegments;
  for (int i = 0; i < n; ++i) {
    bool in;
    if (v.type == ExpValue::kInt) {
      in = v.i <= a.intThresholds[i] && (i == 0 || a.intThresholds[i - 1] < v.i);
    } else {
      in = v.d <= a.thresholds[i] && (i == 0 || a.thresholds[i - 1] < v.d);
    }
    if (in) {
      *out = a.colors[i];
      return true;
    }
  }
  return false;
}

int ColorEffect(CActColor& a, HWND v, bool fill) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  COLORREF c;
  if (MatchColor(a, value, &c)) {
    if (fill) {
      a.owner->fillColor = c;
    } else {
      const int type = a.owner->GetObjType();
      if (type == kObjTagVal || type == kObjMtext) {
        a.owner->textColor = c;
      } else {
        a.owner->color = c;
      }
    }
  }
  a.Repaint(v);
  return 1;
}

int FlashEffect(CActFlash& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (a.firstRun) {
    a.savedVisible = a.owner->IsVisible();
    a.firstRun = false;
  }
  bool zero;
  switch (value.type) {
    case ExpValue::kInt: zero = value.i == 0; break;
    case ExpValue::kDouble: zero = std::fabs(value.d) < 1e-6; break;
    default: zero = value.s.empty(); break;
  }
  a.owner->Show(zero ? a.savedVisible : (a.owner->IsVisible() ? 0 : 1));
  a.Repaint(v);
  return 1;
}

int ShowHideEffect(CActShowHide& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const bool want = value.AsInt() != 0;
  if ((a.owner->IsVisible() != 0) == want) return 0;
  a.owner->Show(want ? 1 : 0);
  a.Repaint(v);
  return 1;
}

int RollEffect(CActRoll& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const int32_t n = value.AsInt();
  if (n == 0 && a.mode == 0) return 0;
  const CFpoint center = a.owner->GetCenter();
  double sc[2];
  DegToSinCos(a.step, sc);
  const CFpoint stepPair(sc[0], sc[1]);
  TurnAndRepaint(a.owner, v, a.dirtyRect, [&] {
    if (a.mode == 0) {
      a.owner->Rotate(center.x, center.y, &stepPair);
    } else if (n != 0 && !a.rotated) {
      a.owner->Rotate(center.x, center.y, &stepPair);
      a.rotated = true;
    } else if (n == 0 && a.rotated) {
      CFpoint back;
      SinCosSub(CFpoint(0.0, 1.0), stepPair, &back);
      a.owner->Rotate(center.x, center.y, &back);
      a.rotated = false;
    }
  });
  return 1;
}

int PointerEffect(CActPointer& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const double span = a.maximum - a.minimum;
  if (std::fabs(span) < 1e-5) return 0;
  const double angle = a.startAngle + (static_cast<double>(a.endAngle) - a.startAngle) *
                                        (value.AsDouble() - a.minimum) / span;
  TurnAndRepaint(a.owner, v, a.dirtyRect, [&] { a.owner->SetPointerAngle(angle); });
  return 1;
}

int PerFillEffect(CActPerFill& a, HWND v) {
  ExpValue value;
  int result;
  if (!StartValueRun(a, v, value, &result)) return result;
  if (value.type == ExpValue::kString) return 0;
  const double span = a.maximum - a.minimum;
  a.owner->levelRatio = std::fabs(span) < 1e-6 ? 0.99999 : (value.AsDouble() - a.minimum) / span;
  a.owner->levelDirection = static_cast<int32_t>(a.direction);
  a.owner->levelColor = a.barColor;
  a.Repaint(v);
  return 1;
}

int EventEffect(CActEvent& a, HWND v) {
  if (a.linkMode == kLinkScript) return a.CAction::Execute(v);
  const size_t lf = a.targetText.find('\n');
  if (lf == std::string::npos || std::string_view(a.targetText).substr(0, lf) != "link") return 0;
  if (a.view == 0 || !plat::IsWindow(a.view)) return 0;
  // The receiver may close this picture while it handles the notification
  // (navigation is deferred, but nothing here relies on that): the name is
  // copied first and nothing of this action is touched after the send.
  const std::string picture = a.targetText.substr(lf + 1);
  NotifyHost(a.view, PICN_GOTOPIC, 0, 0, 0, reinterpret_cast<intptr_t>(picture.c_str()));
  return 1;
}

}  // namespace

void PictureActionRuntime::BindExpression(CAction& action) {
  auto bound = std::make_unique<ExprBinding>();
  const bool ok = bound->exp.SetText(action.expressionText) == hmiexpr::kExpOk;
  bound->exp.valid = ok;
  action.binding.state = std::move(bound);
  action.binding.valid = ok;
}

int PictureActionRuntime::RunTagVal(CActTagVal& a, HWND v) { return TagValEffect(a, v); }
int PictureActionRuntime::RunColor(CActColor& a, HWND v, bool fill) { return ColorEffect(a, v, fill); }
int PictureActionRuntime::RunFlash(CActFlash& a, HWND v) { return FlashEffect(a, v); }
int PictureActionRuntime::RunShowHide(CActShowHide& a, HWND v) { return ShowHideEffect(a, v); }
int PictureActionRuntime::RunRoll(CActRoll& a, HWND v) { return RollEffect(a, v); }
int PictureActionRuntime::RunPointer(CActPointer& a, HWND v) { return PointerEffect(a, v); }
int PictureActionRuntime::RunPerFill(CActPerFill& a, HWND v) { return PerFillEffect(a, v); }
int PictureActionRuntime::RunEvent(CActEvent& a, HWND v) { return EventEffect(a, v); }

PictureActionRuntime& ThePictureActionRuntime() {
  static PictureActionRuntime runtime;
  return runtime;
}
