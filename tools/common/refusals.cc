#include "tools/common/refusals.h"

#include "tools/common/tool_text.h"

namespace tools {

std::map<std::string, int> CRefusals::NotCopied() {
  QEL::CSafeLock g(&mu_);
  std::map<std::string, int> out = kept_;
  for (const auto& [name, r] : run_) out[name] = r.first;
  return out;
}

void CRefusals::Note(const std::string& name, int code) {
  QEL::CSafeLock g(&mu_);
  auto& r = run_[name];
  r.first = code;
  ++r.second;
}

void CRefusals::Clear(const std::string& name) {
  QEL::CSafeLock g(&mu_);
  run_.erase(name);
}

void CRefusals::ResetRun() {
  QEL::CSafeLock g(&mu_);
  run_.clear();
}

void CRefusals::KeepRun() {
  QEL::CSafeLock g(&mu_);
  for (const auto& [name, r] : run_) kept_[name] = r.first;
}

void CRefusals::Forget() {
  QEL::CSafeLock g(&mu_);
  run_.clear();
  kept_.clear();
}

int CRefusals::Tries(const std::string& name) {
  QEL::CSafeLock g(&mu_);
  auto it = run_.find(name);
  return it == run_.end() ? 0 : it->second.second;
}

bool CRefusals::RunRefused() {
  QEL::CSafeLock g(&mu_);
  return !run_.empty();
}

std::string CRefusals::Text() {
  const std::map<std::string, int> left = NotCopied();
  if (left.empty()) return {};
  static const std::string fmt = Gbk(" 未复制: %d (%s)");
  return Format(fmt.c_str(), static_cast<int>(left.size()), left.begin()->first.c_str());
}

}  // namespace tools
