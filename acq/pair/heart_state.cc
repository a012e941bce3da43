/*
 * Decides from one snapshot of a node's knowledge whether it uploads, and names its role. Nothing
 * is stored here: clearing the standby's flag is left to the caller.
 */
#include "acq/pair/heart_state.h"

#include "acq/pair/heart_frame.h"

namespace acq {

UploadDecision DecideUpload(const UploadInputs& in) {
  UploadDecision d;
  int32_t flag = in.standby_link;
  if (in.beat_age_ms > kHeartForgetMs) {
    d.clear_standby_link = true;
    flag = 0;
  }
  if (in.is_main) {
    if (in.own_link) {
      d.may = true;
    } else if (in.connections > 0) {
      // A flag of -1 counts as no link, just like 0.
      d.may = flag <= 0;
    } else {
      d.clear_standby_link = true;  // no standby to speak of
      d.may = true;
    }
    return d;
  }
  d.may = !(in.linked && in.main_lost != kHeartStatusMainLost);
  return d;
}

std::string RoleTextFor(bool is_main, bool linked) {
  if (is_main) return "主qelacq";
  return linked ? "备用停止" : "备用工作";
}

}  // namespace acq
