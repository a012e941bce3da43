// What both transfer tools say and how they count: the GBK texts of the
// status lines, the cause of a failed connect, the speed figure, the clock
// they run on and the batch sizes of a copy step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/qel_types.h"

namespace tools {

// Seconds since 1970 and a steady nanosecond counter; injectable so tests
// can drive pass alignment and the SOE poll with a virtual clock.
struct ToolClock {
  std::function<int64_t()> now;
  std::function<int64_t()> steady_ns;
  static ToolClock System();
};

// Local calendar parts of a QelTime, milliseconds = tenths digit x 100.
struct QelTimeParts {
  int year, month, day, hour, minute, second, millis;
  explicit QelTimeParts(QelTime t);
};

// A format literal written in UTF-8 here, as the GBK text the tools show.
std::string Gbk(const char* utf8);
// printf into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Why a connect to a server failed, as the status line and the run's log
// show it after the side's name and address: "not configured" (no address
// or port), "host not an address" (not a dotted IPv4 address), "login
// refused, code N (text)" (the server answered the login with N), or, when
// the library only says the connect failed, what a plain TCP connect to
// the address finds: "connection refused", "no answer" or "no login
// answer" (the port accepts but the login was not answered). GBK.
std::string ConnectFailureText(const char* addr, uint16_t port, int rc);
// Whether the side is configured at all: an address and a port.
bool SideConfigured(const char* addr, uint16_t port);

// Records per second moved in `ns` nanoseconds, in steps of 1000; 0 when no
// time passed.
int SpeedOf(int64_t records, int64_t ns);

inline constexpr int kNumericBatch = 1024;
// Reads of one tag a numeric write may carry: a round of the target's
// ordering syncs then takes eight times the samples.
inline constexpr int kReadsPerWrite = 8;
inline constexpr int kVarBatch = 32;
inline constexpr int kTagTableBuckets = 177;
// A tag refused by a server (a code other than the link loss) is tried in
// this many passes of a run before the run gives up on it.
inline constexpr int kRefusalTries = 3;

}  // namespace tools
