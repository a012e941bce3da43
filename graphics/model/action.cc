/*
 * Stores compiled code, scripts and actions in the archive and runs an action when its trigger is
 * due. Bind() has to come before an expression can run: it keeps the object's context and parses
 * the text, and RunExpression() gives up without a valid binding. A script-linked action runs its
 * machine, while StartValueRun() evaluates an expression-linked one, leaves the hover text in the
 * owner and hands the value to its caller.
 */
#include "graphics/model/action.h"

#include "graphics/model/draw_obj.h"
#include "graphics/model/script_compiler.h"
#include "platform/wnd/wnd.h"

void CBinObj::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    const bool valid = !bytes.empty() && bytes.size() <= static_cast<size_t>(kMaxSize);
    ar << static_cast<int32_t>(valid ? bytes.size() : 0);
    if (valid) ar.WriteBytes(bytes.data(), bytes.size());
    return;
  }
  Free();
  const int32_t size = ar.Read<int32_t>();
  // A size outside the limits leaves the code empty and reads no further bytes. This matches the
  // writer, which stores empty or oversized code as a size of 0 alone.
  if (size < 1 || size > kMaxSize) return;
  bytes = ar.ReadBlock(static_cast<uint64_t>(size));
}

int CBinObj::LoadFile(const std::string& path) {
  Free();
  return LoadCompiledFile(path, &bytes) ? 1 : 0;
}

int CScript::Compile(const char* compilerPath, std::string* message) {
  std::string ignored;
  return CompileScriptSource(source, compilerPath != nullptr ? compilerPath : "", &code.bytes,
                             message != nullptr ? message : &ignored);
}

void CScript::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(firstText);
    ar.WriteString(source);
    ar.WriteString(thirdText);
  } else {
    firstText = ar.ReadString();
    source = ar.ReadString();
    thirdText = ar.ReadString();
  }
  code.Serialize(ar);
}

void CScript::SerializeCompiled(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(firstText);
    ar.WriteString(thirdText);
  } else {
    firstText = ar.ReadString();
    thirdText = ar.ReadString();
  }
  code.Serialize(ar);
}

CAction::CAction() : script(std::make_unique<CScript>()) {}

CAction::~CAction() = default;

void CAction::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << linkMode << trigger << period;
    ar.WriteString(note);
    ar.WriteString(expressionText);
  } else {
    ar >> linkMode >> trigger >> period;
    note = ar.ReadString();
    expressionText = ar.ReadString();
  }
  script->Serialize(ar);
}

int CAction::Execute(HWND /*view*/) {
  if (linkMode != kLinkScript) return 0;
  if (script->HasMachine()) script->RunMain();
  return 1;
}

void CAction::Bind(const ObjContext& ctx) {
  picture = ctx.picture;
  owner = ctx.owner;
  view = ctx.view;
  host = ctx.host;
  dirtyRect = ctx.dirtyRect;
  binding.valid = !expressionText.empty() && binding.SetText(expressionText) == hmiexpr::kExpOk;
}

int CAction::RunIfDue(int triggerKind, unsigned tick, HWND v) {
  if (static_cast<uint32_t>(triggerKind) != trigger) return 0;
  if (triggerKind == kTriggerPeriodic) {
    uint32_t n = period / 100;
    if (n == 0) n = 1;
    // With a period of 250, n is 2 and the action runs on ticks 1, 3, 5. For n = 1 the remainder
    // is always 0, so a comparison with 1 would keep it from ever running.
    if (tick % n != (n == 1 ? 0u : 1u)) return 0;
  }
  return Execute(v);
}

bool CAction::RunExpression(hmiexpr::ExpValue& value) {
  if (owner == nullptr) return false;
  // Cleared ahead of the evaluation, so a failure leaves no tip from an earlier run.
  owner->tipText.clear();
  if (!binding.valid) return false;
  hmiexpr::TagTipList tips;
  if (binding.Evaluate(value, host, view, &tips) != hmiexpr::kExpOk) return false;
  std::string tip = expressionText;
  tip += "\nval = ";
  tip += value.Format();
  tip += '\n';
  tips.Format(tip);
  owner->tipText = std::move(tip);
  return true;
}

bool CAction::StartValueRun(HWND v, hmiexpr::ExpValue& value, int* result) {
  *result = 0;
  // The qualified call skips overrides, so a kind whose own Execute() calls this function does not
  // re-enter itself.
  if (linkMode == kLinkScript) {
    *result = CAction::Execute(v);
    return false;
  }
  if (linkMode != kLinkExpression) return false;
  if (owner != nullptr && !TakesOwner(owner)) return false;
  return RunExpression(value);
}

void CAction::Repaint(HWND v) {
  if (owner == nullptr) return;
  if (v != 0) {
    RECT r;
    owner->GetInvalRect(&r);
    plat::InvalidateRect(v, &r, TRUE);
  } else if (dirtyRect != nullptr) {
    owner->AddInvalRect(dirtyRect);
  }
}
