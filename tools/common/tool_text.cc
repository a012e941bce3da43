/*
 * These helpers turn times, counts and failed connects into what the tools show. The connect text
 * is the involved one: it checks the address without touching the network, then looks at the
 * login's result code, and opens a TCP connection of its own only when that code says no more than
 * that the connect failed. Nothing here keeps state between calls.
 */
#include "tools/common/tool_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base_util.h"
#include "common/result_codes.h"
#include "common/gbk.h"

namespace tools {

ToolClock ToolClock::System() {
  ToolClock c;
  c.now = [] { return static_cast<int64_t>(::time(nullptr)); };
  // Durations use the steady counter, which does not jump when the wall clock is set.
  c.steady_ns = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  return c;
}

QelTimeParts::QelTimeParts(QelTime t) {
  QelCalendar parts;
  // A QelTime counts tenths of a second: 12345 splits into 1234 whole seconds for the calendar and
  // a last digit of 5, giving 500 ms.
  SecondsToCalendar(t / 10, QelZone::kLocal, &parts);
  year = static_cast<int>(parts.year);
  month = parts.month;
  day = parts.day;
  hour = parts.hour;
  minute = parts.minute;
  second = parts.second;
  millis = static_cast<int>(t % 10) * 100;
}

std::string Gbk(const char* utf8) { return plat::Utf8ToGbk(utf8); }

std::string Format(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs, which can exceed the buffer, so it is
  // capped at 2047 characters. Longer text is cut, and a formatting error gives an empty string.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof(buf) - 1)));
}

bool SideConfigured(const char* addr, uint16_t port) { return addr != nullptr && addr[0] != '\0' && port != 0; }

namespace {

// What a plain TCP connect to the address finds within a second; *err is
// the connect's error when it failed otherwise (unreachable, ...).
enum class Probe { kRefused, kNoAnswer, kAccepted, kError };
Probe ProbeTcp(const in_addr& ip, uint16_t port, int* err_out) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::kNoAnswer;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip;
  Probe out = Probe::kNoAnswer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    out = Probe::kAccepted;
  } else if (errno == ECONNREFUSED) {
    out = Probe::kRefused;
  } else if (errno == EINPROGRESS) {
    // The non-blocking connect is still under way. The socket becomes writable once it is decided
    // either way, so SO_ERROR has to tell success from failure; after one second without a
    // decision the result stays kNoAnswer.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == 0 ? Probe::kAccepted : err == ECONNREFUSED ? Probe::kRefused : Probe::kError;
      *err_out = err;
    }
  } else {
    *err_out = errno;
    out = Probe::kError;
  }
  close(fd);
  return out;
}

}  // namespace

std::string ConnectFailureText(const char* addr, uint16_t port, int rc) {
  if (!SideConfigured(addr, port)) return "not configured";
  in_addr ip{};
  if (inet_pton(AF_INET, addr, &ip) != 1) return "host not an address";
  if (rc == RC_NO_ROLE || rc == RC_NO_USER || rc == RC_BAD_PASSWORD || rc == RC_USER_FROZEN) {
    const char* text = ResultText(rc);
    return Format("login refused, code %d (%s)", rc, text != nullptr ? Gbk(text).c_str() : "");
  }
  // Only these two codes leave the cause open, so only they pay for the probe, which can hold the
  // caller for up to a second.
  if (rc == RC_FAIL || rc == RC_NOT_CONNECTED) {
    int err = 0;
    switch (ProbeTcp(ip, port, &err)) {
      case Probe::kRefused: return "connection refused";
      case Probe::kNoAnswer: return "no answer";
      case Probe::kAccepted: return "no login answer";
      case Probe::kError: {
        // strerror's text, lower case like the others ("network is unreachable").
        std::string text = strerror(err);
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
      }
    }
  }
  return Format("code %d", rc);
}

int SpeedOf(int64_t records, int64_t ns) {
  if (ns <= 0 || records <= 0) return 0;
  // 8192 records in 500 ms are 16384 per second, shown as 16000; fewer than 1000 per second show
  // as 0. The cap at 2000000000 keeps the result inside an int.
  const double per_second = static_cast<double>(records) * 1e9 / static_cast<double>(ns);
  const double thousands = std::floor(per_second / 1000.0);
  if (!(thousands < 2e6)) return 2000000000;
  return static_cast<int>(thousands) * 1000;
}

}  // namespace tools
