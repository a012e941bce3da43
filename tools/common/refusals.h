// CRefusals: the tags (and "SOE") a server refused during a run of a
// transfer tool, with the code and the number of tries, and those kept from
// runs that ended with tags left. The worker notes them, front ends read
// them.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/safe_lock.h"
#include "common/thread_annotations.h"

namespace tools {

class CRefusals {
 public:
  void Note(const std::string& name, int code) EXCLUDES(mu_);
  void Clear(const std::string& name) EXCLUDES(mu_);
  // Forgets the refusals of the current run (those kept stay).
  void ResetRun() EXCLUDES(mu_);
  // Keeps the current run's refusals for NotCopied() and the status after
  // the run ended with tags left.
  void KeepRun() EXCLUDES(mu_);
  // Forgets everything (a new worker session).
  void Forget() EXCLUDES(mu_);
  int Tries(const std::string& name) EXCLUDES(mu_);
  // Whether the current run or pass left anything refused.
  bool RunRefused() EXCLUDES(mu_);
  // Tags (and "SOE") not copied: the current run's and the kept ones, with
  // the code each was refused with.
  std::map<std::string, int> NotCopied() EXCLUDES(mu_);
  // " 未复制: n (first)" or empty, GBK.
  std::string Text() EXCLUDES(mu_);

 private:
  QEL::CMutex mu_;
  std::map<std::string, std::pair<int, int>> run_ GUARDED_BY(mu_);  // name -> (code, tries)
  std::map<std::string, int> kept_ GUARDED_BY(mu_);
};

}  // namespace tools
