#include "graphics/model/action.h"

CAction::CAction() : script(std::make_unique<CScript>()) {}

CAction::~CAction() = default;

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
}

int CAction::RunIfDue(int triggerKind, unsigned tick, HWND v) {
  if (static_cast<uint32_t>(triggerKind) != trigger) return 0;
  if (triggerKind == kTriggerPeriodic) {
    uint32_t n = period / 100;
    if (n == 0) n = 1;
    if (tick % n != (n == 1 ? 0u : 1u)) return 0;
  }
  return Execute(v);
}
