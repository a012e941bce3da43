#include "apps/demoproj/demo_verify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

namespace demoproj {

namespace {

constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxToolOutput = size_t{4} << 20;
constexpr int kToolSeconds = 20;
constexpr int kFileWaitSeconds = 15;
// How old a value text may be against the moment the texts were written:
// the driver's second, the view's refresh (550 ms), a picture cycle and the
// last paint, with room for a busy machine.
constexpr double kValueWindowBefore = 3.0;
constexpr double kValueWindowAfter = 0.5;
// A colour channel that moves by more than this counts as a change.
constexpr int kColourStep = 24;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ParseInt(std::string_view s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i == s.size()) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = negative ? -v : v;
  return true;
}

// A whole number text as a double; false when the text is not one number.
bool ParseNumber(const std::string& s, double* out) {
  if (s.empty() || s.size() > 64) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "Y-M-D h:m:s[.fff]" in local time to seconds since 1970; false for
// another form.
bool ParseLocalTime(std::string_view text, double* out) {
  int y, mo, d, h, mi;
  double s;
  const std::string t(text.substr(0, 40));
  if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = static_cast<int>(std::floor(s));
  tm.tm_isdst = -1;
  const time_t whole = std::mktime(&tm);
  if (whole == static_cast<time_t>(-1)) return false;
  *out = static_cast<double>(whole) + (s - std::floor(s));
  return true;
}

std::string LocalTimeText(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Runs the tool with the password as its first input line: its standard
// output, or false with the reason (and what it wrote to standard error).
bool RunTool(const ServerArgs& server, const std::vector<std::string>& args, std::string* output,
             std::string* error) {
  std::vector<std::string> argv = {server.tool, "-s", server.server, "-u", server.user};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[3][2];
  int made = 0;
  for (; made < 3; ++made) {
    if (pipe2(fds[made], O_CLOEXEC) != 0) break;
  }
  if (made < 3) {
    *error = std::string("pipe: ") + std::strerror(errno);
    for (int i = 0; i < made; ++i) close(fds[i][0]), close(fds[i][1]);
    return false;
  }
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0][0], 0);
    dup2(fds[1][1], 1);
    dup2(fds[2][1], 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[0][0]);
  close(fds[1][1]);
  close(fds[2][1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0][1]), close(fds[1][0]), close(fds[2][0]);
    return false;
  }
  const std::string line = server.password + "\n";
  signal(SIGPIPE, SIG_IGN);
  (void)!write(fds[0][1], line.data(), line.size());
  close(fds[0][1]);
  output->clear();
  std::string errors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kToolSeconds);
  bool timedOut = false, tooMuch = false;
  pollfd p[2] = {{fds[1][0], POLLIN, 0}, {fds[2][0], POLLIN, 0}};
  char buf[8192];
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int r = poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        continue;
      }
      std::string& to = i == 0 ? *output : errors;
      if (to.size() + static_cast<size_t>(n) > (i == 0 ? kMaxToolOutput : size_t{65536})) {
        tooMuch = true;
        break;
      }
      to.append(buf, static_cast<size_t>(n));
    }
    if (tooMuch) break;
  }
  for (pollfd& q : p)
    if (q.fd >= 0) close(q.fd);
  if (timedOut || tooMuch) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || tooMuch) {
    *error = timedOut ? "qel4tool did not finish within " + std::to_string(kToolSeconds) + " s"
                      : "qel4tool wrote more than " + std::to_string(kMaxToolOutput) + " bytes";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
    *error = "qel4tool " + (args.empty() ? std::string() : args[0] + " ") + "failed (exit " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")" +
             (errors.empty() ? "" : ": " + errors.substr(0, 400));
    return false;
  }
  return true;
}

// Samples of `tags` with times up to each whole second from `from` to
// `to`: "his at <second> --mode before" for every second.
bool ReadSamples(const ServerArgs& server, const std::vector<std::string>& tags, time_t from, time_t to,
                 SampleMap* out, std::string* error) {
  for (time_t s = from; s <= to; ++s) {
    std::vector<std::string> args = {"his", "at", LocalTimeText(s), "--mode", "before"};
    args.insert(args.end(), tags.begin(), tags.end());
    std::string output;
    if (!RunTool(server, args, &output, error)) return false;
    ParseHisAt(output, out);
  }
  for (auto& [tag, samples] : *out) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.time < b.time; });
    samples.erase(std::unique(samples.begin(), samples.end(),
                              [](const Sample& a, const Sample& b) { return a.time == b.time; }),
                  samples.end());
  }
  return true;
}

// Whether the text shows a value between two filed samples 1.5 to 3.5 s
// apart (one second missing) around the window.
bool BetweenAcrossGap(const std::vector<Sample>& samples, double lo, double hi, const std::string& text,
                      int decimals) {
  double shown;
  if (!ParseNumber(text, &shown)) return false;
  const double tolerance = 0.5 * std::pow(10.0, -decimals);
  for (size_t i = 1; i < samples.size(); ++i) {
    const Sample& a = samples[i - 1];
    const Sample& b = samples[i];
    const double gap = b.time - a.time;
    if (gap < 1.5 || gap > 3.5 || b.time < lo || a.time > hi) continue;
    double va, vb;
    if (!ParseNumber(a.value, &va) || !ParseNumber(b.value, &vb)) continue;
    if (shown >= std::min(va, vb) - tolerance && shown <= std::max(va, vb) + tolerance) return true;
  }
  return false;
}

// The tab-separated rows of a qel4tool listing: its heading line, blank
// lines and line-end carriage returns left out.
std::vector<std::vector<std::string_view>> DataRows(std::string_view output) {
  std::vector<std::vector<std::string_view>> rows;
  bool heading = true;
  for (std::string_view line : Split(output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (heading) {
      heading = false;
      continue;
    }
    rows.push_back(Split(line, '\t'));
  }
  return rows;
}

// The last good row of "qel4tool his TAG" (today's values, the newest
// last, the one not yet filed included).
bool ReadNewest(const ServerArgs& server, const std::string& tag, Sample* out, std::string* error) {
  std::string output;
  if (!RunTool(server, {"his", tag}, &output, error)) return false;
  *out = Sample{};
  for (const std::vector<std::string_view>& f : DataRows(output)) {
    Sample s;
    if (f.size() < 3 || f[1] != "0" || !ParseLocalTime(f[0], &s.time)) continue;
    s.value.assign(f[2]);
    *out = std::move(s);
  }
  return true;
}

// The server files values into the history a moment after they arrive:
// waits (at most kFileWaitSeconds) until the tags that change every second
// have a value filed after `after`, so everything that arrived before it is
// filed too.
bool WaitFiled(const ServerArgs& server, double after, std::string* error) {
  std::vector<std::string> args = {"his", "at", LocalTimeText(static_cast<time_t>(std::ceil(after)) + 3600),
                                   "--mode", "before"};
  for (const DemoTag& t : kDemoTags)
    if (t.everySecond) args.push_back(t.name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFileWaitSeconds);
  while (true) {
    std::string output;
    if (!RunTool(server, args, &output, error)) return false;
    SampleMap last;
    ParseHisAt(output, &last);
    bool filed = true;
    for (const DemoTag& t : kDemoTags)
      if (t.everySecond) filed = filed && !last[t.name].empty() && last[t.name].back().time > after;
    if (filed) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "no value filed after the texts were written within " + std::to_string(kFileWaitSeconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// The smallest step between two samples of a tag in a window, in the
// tag's units; -1 with fewer than two samples.
double SmallestStep(const std::vector<Sample>& samples, double from, double to) {
  double smallest = -1, previous = 0;
  bool have = false;
  for (const Sample& s : samples) {
    if (s.time < from || s.time > to) continue;
    double v;
    if (!ParseNumber(s.value, &v)) continue;
    if (have) {
      const double step = std::fabs(v - previous);
      if (smallest < 0 || step < smallest) smallest = step;
    }
    previous = v;
    have = true;
  }
  return smallest;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

}  // namespace

bool ParsePaintedTexts(std::string_view file, std::vector<PaintedText>* out, std::string* error) {
  out->clear();
  size_t lineNo = 0, start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (out->size() >= kMaxTextLines || line.size() > kMaxLineBytes) {
      *error = "line " + std::to_string(lineNo) + ": too many or too long lines";
      return false;
    }
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    PaintedText p;
    if (t2 == std::string_view::npos || !ParseInt(line.substr(0, t1), &p.x) ||
        !ParseInt(line.substr(t1 + 1, t2 - t1 - 1), &p.y)) {
      *error = "line " + std::to_string(lineNo) + ": not \"x<TAB>y<TAB>text\"";
      return false;
    }
    p.text.assign(line.substr(t2 + 1));
    out->push_back(std::move(p));
  }
  return true;
}

int SecondsOfDay(const std::string& text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return -1;
  int h, m, s;
  if (!ParseInt(std::string_view(text).substr(0, 2), &h) || !ParseInt(std::string_view(text).substr(3, 2), &m) ||
      !ParseInt(std::string_view(text).substr(6, 2), &s))
    return -1;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) return -1;
  return h * 3600 + m * 60 + s;
}

bool FindRow(const std::vector<PaintedText>& texts, const DemoTag& tag, RowTexts* out, std::string* error) {
  size_t at = texts.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].text == tag.description) {
      at = i;
      break;
    }
  }
  if (at == texts.size()) {
    *error = std::string(tag.name) + ": the view painted no row \"" + tag.description + "\"";
    return false;
  }
  if (at + 1 >= texts.size()) {
    *error = std::string(tag.name) + ": no value text after \"" + tag.description + "\"";
    return false;
  }
  out->value = texts[at + 1].text;
  out->time.clear();
  for (size_t i = at + 2; i < texts.size() && i <= at + 3; ++i) {
    if (SecondsOfDay(texts[i].text) >= 0 || texts[i].text == kNoValueText) {
      out->time = texts[i].text;
      break;
    }
  }
  if (out->time.empty()) {
    *error = std::string(tag.name) + ": no time text after the value \"" + out->value + "\"";
    return false;
  }
  return true;
}

void ParseHisAt(std::string_view output, SampleMap* out) {
  for (const std::vector<std::string_view>& f : DataRows(output)) {
    if (f.size() < 5 || f[2] != "0" || f[4] != "0") continue;
    Sample s;
    if (!ParseLocalTime(f[1], &s.time)) continue;
    s.value.assign(f[3]);
    (*out)[std::string(f[0])].push_back(std::move(s));
  }
}

bool ShowsValue(const std::string& text, int decimals, const std::string& sample) {
  double shown, value;
  if (!ParseNumber(text, &shown) || !ParseNumber(sample, &value)) return false;
  // The text rounds to its decimals; qel4tool's six significant digits
  // round too.
  const double tolerance = 0.5 * std::pow(10.0, -decimals) + std::fabs(value) * 5e-6 + 1e-9;
  return std::fabs(shown - value) <= tolerance;
}

int64_t ChangedPixels(const QImage& a, const QImage& b, const Box& box, int margin) {
  const int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
  const int l = std::max(0, box.left - margin), t = std::max(0, box.top - margin);
  const int r = std::min(w, box.right + margin), btm = std::min(h, box.bottom + margin);
  int64_t changed = 0;
  for (int y = t; y < btm; ++y) {
    for (int x = l; x < r; ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > kColourStep || std::abs(qGreen(p) - qGreen(q)) > kColourStep ||
          std::abs(qBlue(p) - qBlue(q)) > kColourStep)
        ++changed;
    }
  }
  return changed;
}

void VerifyDemo(const QImage& grab1, const QImage& grab2, const std::vector<PaintedText>& texts,
                double textsTime, const ServerArgs& server, std::vector<std::string>* faults,
                std::vector<std::string>* notes) {
  // The grabs: the same size, big enough for the picture's value areas.
  if (grab1.size() != grab2.size()) {
    faults->push_back("the grabs differ in size");
    return;
  }
  if (grab1.width() < kClockBox.right || grab1.height() < kTankBox.bottom) {
    faults->push_back("the grabs (" + std::to_string(grab1.width()) + " x " + std::to_string(grab1.height()) +
                      ") do not hold the picture's value areas");
    return;
  }

  // The values the database held while the texts were painted, and while
  // the grabs were taken (1.2 s and the texts' age before).
  std::vector<std::string> names;
  for (const DemoTag& t : kDemoTags) names.push_back(t.name);
  const time_t from = static_cast<time_t>(std::floor(textsTime - kValueWindowBefore - 2.0));
  const time_t to = static_cast<time_t>(std::ceil(textsTime + kValueWindowAfter)) + 1;
  SampleMap samples;
  std::string error;
  if (!WaitFiled(server, textsTime + kValueWindowAfter, &error) ||
      !ReadSamples(server, names, from, to, &samples, &error)) {
    faults->push_back("cannot read the values back: " + error);
    return;
  }

  // Tank and dial move as far as their values did: a step worth two pixels
  // or more between the grabs must show.
  struct Area {
    const char* what;
    const Box* box;
    const char* tag;
    double pixelsPerUnit;  // at the fastest
  };
  const Area areas[] = {
      {"tank", &kTankBox, "DEV.demof32v", (kTankBox.bottom - kTankBox.top) / 200.0},
      // the pointer's tip: 270 degrees over 2000 units on a 130-pixel arm
      {"dial", &kDialBox, "DEV.demof64v", 130.0 * 4.712 / 2000.0},
  };
  for (const Area& a : areas) {
    const int64_t changed = ChangedPixels(grab1, grab2, *a.box, 4);
    const double step = SmallestStep(samples[a.tag], textsTime - 1.2 - kValueWindowBefore, textsTime);
    if (changed > 0) {
      notes->push_back(std::string(a.what) + ": " + std::to_string(changed) + " pixels changed");
    } else if (step >= 0 && step * a.pixelsPerUnit < 2.0) {
      notes->push_back(std::string(a.what) + ": unchanged, and " + a.tag + " moved less than two pixels' worth");
    } else if (step < 0) {
      faults->push_back(std::string(a.what) + ": unchanged, and no values of " + a.tag + " around the grabs");
    } else {
      faults->push_back(std::string(a.what) + ": unchanged between the grabs, though " + a.tag + " moved by " +
                        Number(step) + " or more each second");
    }
  }
  const int64_t clock = ChangedPixels(grab1, grab2, kClockBox, 2);
  if (clock == 0) {
    faults->push_back("clock: unchanged between the grabs 1.2 s apart");
  } else {
    notes->push_back("clock: " + std::to_string(clock) + " pixels changed");
  }

  // The texts: each row's value is one the database held within the
  // window, its time a time of day not after the texts.
  const time_t whole = static_cast<time_t>(std::floor(textsTime));
  std::tm tm{};
  localtime_r(&whole, &tm);
  const int now = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  for (const DemoTag& tag : kDemoTags) {
    RowTexts row;
    if (!FindRow(texts, tag, &row, &error)) {
      faults->push_back(error);
      continue;
    }
    // The values the tag held in the window: its samples there and the one
    // before, which held at the window's start (a slow ramp or the breaker
    // keeps a value for many seconds).
    const double lo = textsTime - kValueWindowBefore, hi = textsTime + kValueWindowAfter;
    std::vector<std::string> seen;
    const Sample* before = nullptr;
    for (const Sample& s : samples[tag.name]) {
      if (s.time < lo) before = &s;
      if (s.time >= lo && s.time <= hi) seen.push_back(s.value);
    }
    if (before != nullptr) seen.insert(seen.begin(), before->value);
    bool match = false;
    for (const std::string& v : seen) match = match || ShowsValue(row.value, tag.decimals, v);
    // Now and then the history misses one second of a tag (a driver's
    // second that came late): a value between the two filed around such a
    // gap in the window counts.
    if (!match) match = BetweenAcrossGap(samples[tag.name], lo, hi, row.value, tag.decimals);
    // The newest value of a tag is held back from the history until
    // another value comes; the day's list ends with it (its time is that of
    // its latest repetition). Had it changed after the texts, the value
    // shown would have been filed.
    if (!match) {
      Sample newest;
      if (!ReadNewest(server, tag.name, &newest, &error)) {
        faults->push_back("cannot read the values back: " + error);
        return;
      }
      if (!newest.value.empty()) {
        seen.push_back(newest.value);
        match = ShowsValue(row.value, tag.decimals, newest.value);
      }
    }
    if (!match) {
      std::string list;
      for (const std::string& v : seen) list += (list.empty() ? "" : ", ") + v;
      faults->push_back(std::string(tag.name) + ": the view shows \"" + row.value + "\", qel4tool read [" + list +
                        "] within " + std::to_string(static_cast<int>(kValueWindowBefore)) + " s");
    } else {
      notes->push_back(std::string(tag.name) + ": \"" + row.value + "\" " + row.time);
    }
    const int shown = SecondsOfDay(row.time);
    const int age = shown < 0 ? -1 : ((now - shown) % 86400 + 86400) % 86400;
    if (shown < 0) {
      faults->push_back(std::string(tag.name) + ": no time shown (\"" + row.time + "\")");
    } else if (tag.everySecond ? age > kValueWindowBefore + 1 : age > 43200) {
      faults->push_back(std::string(tag.name) + ": the time " + row.time + " is " + std::to_string(age) +
                        " s before the texts were written");
    }
  }
}

}  // namespace demoproj
