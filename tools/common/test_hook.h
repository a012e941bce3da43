// Named points at which a test may end the process (a child engine kills
// itself there to show that every instant leaves a valid state file). No
// effect unless a test installed a hook; not a setting.
#pragma once

namespace tools {

using CrashHook = void (*)(const char* point);
void SetCrashHook(CrashHook hook);
void CrashPoint(const char* point);

}  // namespace tools
