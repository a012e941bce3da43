// What the two nodes of a main/standby pair know of each other, and the
// rules that decide from it which node forwards values to the database and
// what the status display shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace acq {

// A heartbeat older than this no longer speaks for the standby.
inline constexpr int64_t kHeartForgetMs = 3000;

// Written by the heartbeat threads, read by the writer and the status
// display. Ages use the monotonic clock so a clock step changes nothing.
struct HeartState {
  // Main: the database-link flag the standby reported last, and the
  // monotonic millisecond of the last heartbeat (0: none yet).
  std::atomic<int32_t> standby_link{0};
  std::atomic<int64_t> last_beat_ms{0};
  // Standby: the link to the main (1 before the first attempt, so a standby
  // starting up never uploads beside a main it has not yet tried), and the
  // main's last answer status: kHeartStatusMainLost or 0.
  std::atomic<int> linked{1};
  std::atomic<uint8_t> main_lost{0};
};

struct UploadInputs {
  bool is_main = true;
  bool own_link = false;         // main: its own database link (asked only on a main)
  int32_t standby_link = 0;      // main: the standby's reported flag
  uint32_t connections = 0;      // main: heartbeat connections
  int64_t beat_age_ms = 0;       // main: age of the last heartbeat (none: above kHeartForgetMs)
  bool linked = false;           // standby: link to the main up
  uint8_t main_lost = 0;         // standby: status of the main's last answer
};

struct UploadDecision {
  bool may = false;
  bool clear_standby_link = false;  // the standby's flag is to be forgotten
};

// The upload rule as a pure function of what the node knows.
UploadDecision DecideUpload(const UploadInputs& in);

// MayUpload over a HeartState: reads it, decides, forgets the standby's flag
// where the rule says so. ownLink is asked only on a main.
template <class OwnLink>
int MayUploadOver(HeartState& st, bool is_main, uint32_t connections, int64_t now_ms, OwnLink own_link) {
  UploadInputs in;
  in.is_main = is_main;
  in.standby_link = st.standby_link.load();
  const int64_t last = st.last_beat_ms.load();
  in.beat_age_ms = last == 0 ? kHeartForgetMs + 1 : now_ms - last;
  in.connections = connections;
  in.linked = st.linked.load() != 0;
  in.main_lost = st.main_lost.load();
  if (is_main) in.own_link = own_link();
  UploadDecision d = DecideUpload(in);
  if (d.clear_standby_link) st.standby_link.store(0);
  return d.may ? 1 : 0;
}

// "主qelacq" on a main; on a standby "备用停止" while its link to the main is
// up, "备用工作" while it is down.
std::string RoleTextFor(bool is_main, bool linked);

}  // namespace acq
