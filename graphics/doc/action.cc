/*
 * Stores and loads compiled code, scripts and actions, and runs them. Loading a script drops its
 * idle machine; PrepareVm then makes a new one from the code, RunInit starts it once, and RunMain
 * or RunPlugEvent follow. An action reaches its script through RunIfDue and Execute, while Bind
 * supplies the owner and rectangle that Repaint needs.
 */
#include "graphics/doc/action.h"

#include "graphics/doc/view_services.h"
#include "graphics/doc/draw_obj.h"
#include "common/file_io.h"
#include "script/vm_format.h"

void CBinObj::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    const bool valid = !bytes.empty() && bytes.size() <= static_cast<size_t>(kMaxSize);
    ar << static_cast<int32_t>(valid ? bytes.size() : 0);
    if (valid) ar.WriteBytes(bytes.data(), bytes.size());
    return;
  }
  Free();
  const int32_t size = ar.Read<int32_t>();
  // Returns with the archive just after the size word, so an empty block takes up that word alone.
  if (size < 1 || size > kMaxSize) return;
  bytes = ar.ReadBlock(static_cast<uint64_t>(size));
}

int CBinObj::LoadFile(const std::string& path) {
  // LoadCompiledFile leaves its output alone on failure, so the old block has to go first.
  Free();
  return LoadCompiledFile(path, &bytes) ? 1 : 0;
}

bool LoadCompiledFile(const std::string& path, std::vector<uint8_t>* out) {
  constexpr size_t kMax = static_cast<size_t>(CBinObj::kMaxSize);
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, nullptr, kMax)) return false;
  if (bytes.empty() || bytes.size() > kMax) return false;
  *out = std::move(bytes);
  return true;
}

CScript::CScript() = default;

CScript::~CScript() = default;

void CScript::PrepareVm(const ObjContext& ctx) {
  // An existing machine is kept even if Compile has replaced the code since; only DropMachine
  // makes room for a new one.
  if (vm_ != nullptr || code.Empty()) return;
  ScriptHost* host = CurrentScriptHost();
  if (host == nullptr) return;
  // A refused block leaves the machine without code: its runs do nothing.
  vm_ = host->MakeMachine(ctx, code.bytes);
}

void CScript::RunInit() {
  if (vm_ == nullptr || initRan_) return;
  // Set before the start, so a call that arrives while the initialisation runs cannot start it
  // again.
  initRan_ = true;
  vm_->StartInit();
}

void CScript::RunMain() {
  if (vm_ != nullptr) vm_->StartMain();
}

int CScript::RunPlugEvent(int32_t nEvent, uint32_t pargs) {
  return vm_ != nullptr ? vm_->StartPlugEvent(nEvent, pargs) : kRunNoEntry;
}

void CScript::DropMachine() {
  // Never under a running machine (a built-in cannot reload its own script).
  if (vm_ != nullptr && !vm_->IsRunning()) {
    vm_.reset();
    // The next machine has to run its own initialisation.
    initRan_ = false;
  }
}

int CScript::Compile(const char* compilerPath, std::string* message) {
  std::string ignored;
  std::string* out = message != nullptr ? message : &ignored;
  // Counts as no failure and leaves the code in place, so a script loaded without its source keeps
  // its compiled block.
  if (source.empty()) return 0;
  ScriptHost* host = CurrentScriptHost();
  if (host == nullptr) {
    *out += "no script compiler in this program\n";
    return 1;
  }
  return host->Compile(source, compilerPath != nullptr ? compilerPath : "", &code.bytes, out);
}

void CScript::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(firstText);
    ar.WriteString(source);
    ar.WriteString(thirdText);
  } else {
    DropMachine();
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
    DropMachine();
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
  // Cleared before the early return, so emptied text or an absent run time cannot leave an earlier
  // binding in force.
  binding.valid = false;
  if (expressionText.empty()) return;
  if (ActionRuntime* runtime = CurrentActionRuntime()) runtime->BindExpression(*this);
}

int CAction::RunIfDue(int triggerKind, unsigned tick, HWND v) {
  if (static_cast<uint32_t>(triggerKind) != trigger) return 0;
  if (triggerKind == kTriggerPeriodic) {
    uint32_t n = period / 100;
    if (n == 0) n = 1;
    // A period of 400 gives n = 4 and ticks 1, 5, 9; 250 rounds down to n = 2. With n = 1 the
    // remainder is always 0, so comparing it with 1 would never match.
    if (tick % n != (n == 1 ? 0u : 1u)) return 0;
  }
  return Execute(v);
}

void CAction::Repaint(HWND v) {
  if (owner == nullptr) return;
  // The owner's rectangle as its view shows it now.
  const ViewTransform view = ContextView(owner->context);
  // Here view is the local transform, which hides the window member; the window is v. With neither
  // a window nor a dirtyRect nothing is marked.
  if (v != 0) {
    RECT r;
    owner->GetInvalRect(view, &r);
    CurrentViewServices().Invalidate(v, r, true);
  } else if (dirtyRect != nullptr) {
    owner->AddInvalRect(view, dirtyRect);
  }
}
