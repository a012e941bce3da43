// The general built-in functions of the machine: colour, mathematics, text,
// formatted output and time. Every address a script hands over is a machine
// address: reads stop at the end of its block, writes are cut there, and an
// address in no live block fails the call (kBiBadAddress).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "script/cvm.h"
#include "script/vm_builtins.h"
#include "script/vm_printf.h"
#include "common/base_util.h"
#include "common/tagfmt/tag_format.h"

namespace {

// printf's text on standard output is cut here.
constexpr size_t kPrintfMax = 65536;

// The codes of the variadic functions' missing cells.
constexpr int kSprintfNoCell = 16405;
constexpr int kPrintfNoCount = 16435;
constexpr int kPrintfNoCell = 16436;

VmValue Result(uint8_t type, uint64_t payload) {
  VmValue v{};
  v.type = type;
  v.u64 = payload;
  return v;
}
// The cast through uint32_t keeps the upper half clear: -1 becomes 0x00000000FFFFFFFF, not eight
// bytes of ones.
VmValue IntResult(int32_t n) { return Result(VMT_INT, static_cast<uint32_t>(n)); }
VmValue DoubleResult(double d) {
  VmValue v{};
  v.type = VMT_DOUBLE;
  v.f64 = d;
  return v;
}
VmValue PtrResult(uint32_t addr) { return Result(kBiCharPtr, addr); }

// Gives -1, 0 or 1 by unsigned bytes. The loop runs one step past the shorter text so that its end
// meets the other's next byte: "ab" against "abc" compares 0 with 'c' at index 2 and gives -1.
// fold lowers only ASCII letters, so no locale matters.
int Compare(std::string_view a, std::string_view b, bool fold) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i <= n; ++i) {
    // The end of a text compares as its NUL.
    unsigned ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (fold) {
      if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
      if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

// Only radix 10 shows a sign; the others print the 32-bit pattern, so -1 in radix 16 is ffffffff.
// Digits come out lowest first and are reversed at the end. A radix outside 2 to 36 gives an empty
// text.
std::string IntText(int32_t v, int radix) {
  if (radix < 2 || radix > 36) return {};
  const bool neg = radix == 10 && v < 0;
  // Negated as unsigned, because the smallest int has no positive counterpart: 0x80000000 becomes
  // 2147483648 and follows the minus as such.
  uint32_t m = neg ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  char buf[34];
  size_t n = 0;
  do {
    buf[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[m % static_cast<uint32_t>(radix)];
    m /= static_cast<uint32_t>(radix);
  } while (m != 0);
  std::string s = neg ? "-" : "";
  while (n > 0) s += buf[--n];
  return s;
}

}  // namespace

// Numbers from 50 to 299 are split into fixed ranges, and each handler looks its number up again
// in the table, so a gap inside a range also ends as kBiUnassigned. A nonzero return fails the
// call.
int CCvm::CallFunction(int32_t n) {
  if (n < 50 || n >= 300) return kBiUnassigned;
  if (n < 100) return CallColor(n);
  if (n < 150) return CallMath(n);
  if (n < 200) return CallString(n);
  if (n < 250) return CallFormat(n);
  return CallTime(n);
}

namespace {

// The table entry of a fixed-count function of the group [lo, hi], or null.
const VmBuiltin* FixedEntry(int32_t n, int32_t lo, int32_t hi) {
  const VmBuiltin* b = FindVmBuiltin(n);
  return b != nullptr && n >= lo && n <= hi && b->kind == VmCallKind::kFixed ? b : nullptr;
}

}  // namespace

int CCvm::CallColor(int32_t n) {
  const VmBuiltin* b = FixedEntry(n, 50, 99);
  if (b == nullptr) return kBiUnassigned;
  // PopArgs fills args_ for the rest of the handler, so nothing may read them before it has
  // returned 0.
  if (const int rc = PopArgs(b->paramCount)) return rc;
  // RGB: the parts are not masked, so a red above 255 runs into green.
  acc_ = Result(VMT_INT, args_[0].u32 | (args_[1].u32 << 8) | (args_[2].u32 << 16));
  return 0;
}

int CCvm::CallMath(int32_t n) {
  const VmBuiltin* b = FixedEntry(n, 100, 149);
  if (b == nullptr) return kBiUnassigned;
  if (const int rc = PopArgs(b->paramCount)) return rc;
  const double x = args_[0].f64;
  // Only cases 107 and 111 use y; the cases that take an int or an address read args_[0] through
  // another member and ignore x.
  const double y = args_[1].f64;
  std::string text;
  switch (n) {
    case 100:
    case 108: {
      // Read as int whatever was pushed; the smallest int stays itself.
      const uint32_t v = args_[0].u32;
      acc_ = Result(VMT_INT, args_[0].i32 < 0 ? 0u - v : v);
      return 0;
    }
    case 101: acc_ = DoubleResult(std::acos(x)); return 0;
    case 102: acc_ = DoubleResult(std::asin(x)); return 0;
    case 103: acc_ = DoubleResult(std::atan(x)); return 0;
    case 104: acc_ = DoubleResult(std::cos(x)); return 0;
    case 105: acc_ = DoubleResult(std::exp(x)); return 0;
    case 106: acc_ = DoubleResult(std::fabs(x)); return 0;
    case 107: acc_ = DoubleResult(std::fmod(x, y)); return 0;
    case 109: acc_ = DoubleResult(std::log(x)); return 0;
    case 110: acc_ = DoubleResult(std::log10(x)); return 0;
    case 111: acc_ = DoubleResult(std::pow(x, y)); return 0;
    case 112: acc_ = DoubleResult(std::sin(x)); return 0;
    case 113: acc_ = DoubleResult(std::tan(x)); return 0;
    case 114: acc_ = DoubleResult(std::sqrt(x)); return 0;
    case 115: acc_ = DoubleResult(std::ceil(x)); return 0;
    case 116: acc_ = DoubleResult(std::floor(x)); return 0;
    case 117:
      if (!ReadText(args_[0].u32, &text)) return kBiBadAddress;
      acc_ = DoubleResult(LeadingDouble(text));
      return 0;
    case 118:
      if (!ReadText(args_[0].u32, &text)) return kBiBadAddress;
      acc_ = IntResult(LeadingInt(text));
      return 0;
    default: return kBiUnassigned;
  }
}

int CCvm::CallString(int32_t n) {
  const VmBuiltin* b = FixedEntry(n, 150, 199);
  if (b == nullptr) return kBiUnassigned;
  if (const int rc = PopArgs(b->paramCount)) return rc;
  const uint32_t a0 = args_[0].u32;
  const uint32_t a1 = args_[1].u32;
  std::string s0, s1;
  uint32_t left = 0;
  switch (n) {
    case 150: {  // strcat
      // The source is copied out before the destination changes, so strcat of a text onto itself
      // ends after one copy.
      if (!ReadText(a1, &s1)) return kBiBadAddress;
      uint8_t* d = BlockAt(a0, &left);
      if (d == nullptr) return kBiBadAddress;
      const void* nul = std::memchr(d, 0, left);
      if (nul == nullptr) {
        d[left - 1] = 0;  // a text filling its block is cut to make room for the NUL
      } else {
        WriteTextCut(a0 + static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - d), s1);
      }
      acc_ = PtrResult(a0);
      return 0;
    }
    case 151:
    case 153:
      if (!ReadText(a0, &s0) || !ReadText(a1, &s1)) return kBiBadAddress;
      acc_ = IntResult(Compare(s0, s1, n == 153));
      return 0;
    case 152:  // strcpy
      if (!ReadText(a1, &s1) || WriteTextCut(a0, s1) < 0) return kBiBadAddress;
      acc_ = PtrResult(a0);
      return 0;
    case 154:
      if (!ReadText(a0, &s0)) return kBiBadAddress;
      acc_ = IntResult(static_cast<int32_t>(s0.size()));
      return 0;
    case 155:
    case 160: {  // strlwr, strupr
      uint8_t* p = BlockAt(a0, &left);
      if (p == nullptr) return kBiBadAddress;
      // Upper and lower ASCII letters differ only in bit 0x20, so one XOR serves both directions:
      // 0x41 becomes 0x61 and back. from picks the range to change, which keeps letters already in
      // the wanted case from flipping.
      const uint8_t from = n == 155 ? 'A' : 'a';
      for (uint32_t i = 0; i < left && p[i] != 0; ++i) {
        if (p[i] >= from && p[i] <= from + 25) p[i] = static_cast<uint8_t>(p[i] ^ 0x20);
      }
      acc_ = PtrResult(a0);
      return 0;
    }
    case 156: {  // strncmp; the count is a size, so a negative one is no bound
      // A count of -1 becomes 4294967295. Cutting both texts at the count lets Compare treat the
      // cut as the end, so "abc" and "abd" are equal with a count of 2.
      const size_t max = args_[2].u32;
      if (!ReadText(a0, &s0, max) || !ReadText(a1, &s1, max)) return kBiBadAddress;
      acc_ = IntResult(Compare(s0, s1, false));
      return 0;
    }
    case 157: {  // strncpy
      if (!ReadText(a1, &s1)) return kBiBadAddress;
      uint8_t* d = BlockAt(a0, &left);
      if (d == nullptr) return kBiBadAddress;
      // With a count of 10, four bytes left in the block and "abcdef", room and copied are both 4,
      // and the last byte then becomes NUL, leaving "abc". With a count of 4 and eight bytes left,
      // four letters are stored without a NUL, as C's strncpy does.
      const size_t want = args_[2].u32;
      const size_t room = std::min<size_t>(want, left);
      const size_t copied = std::min(s1.size(), room);
      std::memcpy(d, s1.data(), copied);
      std::memset(d + copied, 0, room - copied);
      // Cut by the block: the text still ends inside it.
      if (want > room && copied == room) d[room - 1] = 0;
      acc_ = PtrResult(a0);
      return 0;
    }
    case 158: {  // strstr
      if (!ReadText(a0, &s0) || !ReadText(a1, &s1)) return kBiBadAddress;
      const size_t at = s0.find(s1);
      acc_ = PtrResult(at == std::string::npos ? 0 : a0 + static_cast<uint32_t>(at));
      return 0;
    }
    case 159: {  // strtok
      if (!ReadText(a1, &s1)) return kBiBadAddress;
      uint32_t pos = a0;
      if (pos != 0) {
        if (BlockAt(pos, &left) == nullptr) return kBiBadAddress;
      } else {
        pos = strtokNext_;
      }
      // Cleared before the search, so the paths that return early from here on leave nothing to
      // resume.
      strtokNext_ = 0;
      acc_ = PtrResult(0);
      // Looked up again because the block holding a remembered address may have been freed between
      // calls.
      uint8_t* p = pos != 0 ? BlockAt(pos, &left) : nullptr;
      if (p == nullptr) return 0;  // nothing left, or its text is gone
      const auto delim = [&s1](uint8_t c) { return s1.find(static_cast<char>(c)) != std::string::npos; };
      uint32_t i = 0;
      while (i < left && p[i] != 0 && delim(p[i])) ++i;
      if (i == left || p[i] == 0) return 0;
      // For ",a,b" with a comma as delimiter, start is 1, the comma at 2 becomes NUL and the next
      // call resumes at 3. The token is a piece of the script's own text, not a copy.
      const uint32_t start = i;
      while (i < left && p[i] != 0 && !delim(p[i])) ++i;
      if (i < left && p[i] != 0) {
        p[i] = 0;
        strtokNext_ = pos + i + 1;
      } else if (i < left) {
        strtokNext_ = pos + i;  // at the text's NUL: the next call finds nothing
      }
      acc_ = PtrResult(pos + start);
      return 0;
    }
    default: return kBiUnassigned;
  }
}

int CCvm::CallFormat(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr || n < 200 || n > 249) return kBiUnassigned;
  const auto reader = [this](uint32_t addr, std::string* out, size_t max) { return ReadText(addr, out, max); };
  if (b->kind == VmCallKind::kCounted) {
    // sprintf (buf, fmt, ...), printf (fmt, ...), snprintf (buf, n, fmt, ...)
    const bool isPrintf = n == 204;
    const int rc = PopCounted(b->minCells, b->maxCells, isPrintf ? kPrintfNoCount : kPopArgsDry, kBiBadCount,
                              isPrintf ? kPrintfNoCell : kSprintfNoCell, 1);
    if (rc != 0) return rc;
    const int count = args_[0].i32;
    // args_[0] is the cell count, itself included, so the fixed parameters begin at 1 and the
    // variable ones run from fmtArg + 1 to count - 1. For snprintf the format is args_[3], and a
    // count of 5 leaves one value to print.
    const int fmtArg = b->paramCount;  // the format is the last fixed parameter
    if (n == 205 && args_[2].i32 < 1) {
      acc_ = IntResult(0);  // no room even for the NUL
      return 0;
    }
    std::string fmt;
    if (!ReadText(args_[fmtArg].u32, &fmt)) return kBiBadAddress;
    std::vector<uint8_t> packed;
    for (int i = fmtArg + 1; i < count; ++i) VmPackCell(args_[i], &packed);
    if (isPrintf) {
      const VmFormatResult r = VmFormat(fmt, packed, reader, kPrintfMax);
      for (size_t done = 0; done < r.text.size();) {
        // write may take only part of the text, so the loop goes on from what was accepted and
        // retries after an interrupting signal.
        const ssize_t w = ::write(STDOUT_FILENO, r.text.data() + done, r.text.size() - done);
        if (w <= 0 && errno != EINTR) break;  // standard output's troubles are not the script's
        if (w > 0) done += static_cast<size_t>(w);
      }
      acc_ = IntResult(static_cast<int32_t>(r.text.size()));
      return 0;
    }
    uint32_t left = 0;
    if (BlockAt(args_[1].u32, &left) == nullptr) return kBiBadAddress;
    // A found block has at least one byte left and snprintf's size is at least 1 here, so room - 1
    // cannot wrap. With a size of 8 and five bytes left, four characters and the NUL fit.
    const size_t room = n == 205 ? std::min<size_t>(static_cast<size_t>(args_[2].i32), left) : left;
    const VmFormatResult r = VmFormat(fmt, packed, reader, room - 1);
    WriteTextCut(args_[1].u32, r.text, room);
    // A cut snprintf reports -1; a cut sprintf reports the length that was kept.
    acc_ = IntResult(n == 205 && r.cut ? -1 : static_cast<int32_t>(r.text.size()));
    return 0;
  }
  if (const int rc = PopArgs(b->paramCount)) return rc;
  std::string text;
  uint32_t dest;
  switch (n) {
    case 201:
    case 202:
      text = IntText(args_[0].i32, args_[2].i32);
      dest = args_[1].u32;
      break;
    case 203: {
      // 17 significant digits are enough to tell a double from its neighbours, so more would add
      // nothing; 0 or a negative count is raised to 1.
      const int digits = std::clamp(args_[1].i32, 1, 17);
      std::vector<uint8_t> packed;
      VmPackCell(DoubleResult(args_[0].f64), &packed);
      text = VmFormat("%." + std::to_string(digits) + "g", packed, nullptr, 64).text;
      dest = args_[2].u32;
      break;
    }
    default: return kBiUnassigned;
  }
  if (WriteTextCut(dest, text) < 0) return kBiBadAddress;
  acc_ = PtrResult(dest);
  return 0;
}

namespace {

int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int CCvm::CallTime(int32_t n) {
  const VmBuiltin* b = FixedEntry(n, 250, 299);
  if (b == nullptr) return kBiUnassigned;
  if (const int rc = PopArgs(b->paramCount)) return rc;
  switch (n) {
    case 250:
      acc_ = Result(VMT_INT64, static_cast<uint64_t>(static_cast<int64_t>(::time(nullptr))));
      return 0;
    case 251: {  // MakeTime
      acc_.type = VMT_INT64;
      const int32_t year = args_[0].i32, mon = args_[1].i32, day = args_[2].i32;
      if (day < 1 || day > 31 || mon < 1 || mon > 12 || year < 1900) return 0;
      int64_t r = 0;
      if (!CalendarToSeconds(year, mon, day, args_[3].i32, args_[4].i32, args_[5].i32, QelZone::kLocal, &r)) return 0;
      acc_.i64 = r;
      return 0;
    }
    case 252:
    case 253: {  // GmtTime, LocalTime
      // All six destinations are checked before the first is written, so a bad one leaves the
      // others untouched.
      for (int i = 1; i <= 6; ++i) {
        uint32_t left = 0;
        if (BlockAt(args_[i].u32, &left) == nullptr) return kBiBadAddress;
      }
      QelCalendar c;
      const bool ok = SecondsToCalendar(args_[0].i64, n == 252 ? QelZone::kUtc : QelZone::kLocal, &c) &&
                      c.year <= INT32_MAX;
      if (!ok) {
        acc_ = IntResult(0);
        return 0;
      }
      const int32_t parts[6] = {static_cast<int32_t>(c.year), c.month, c.day, c.hour, c.minute, c.second};
      for (int i = 0; i < 6; ++i) WriteBytesCut(args_[i + 1].u32, &parts[i], 4);
      acc_ = IntResult(1);
      return 0;
    }
    case 254:
      // CLOCK_BOOTTIME also counts time spent suspended. The low 32 bits wrap after about 49.7
      // days, and unsigned subtraction still gives the right difference across one wrap.
      acc_ = Result(VMT_UINT, static_cast<uint32_t>(ClockMs(CLOCK_BOOTTIME)));
      return 0;
    case 255:
      stopwatch_.Start();
      return 0;
    case 256:
      acc_ = DoubleResult(stopwatch_.ElapsedMs());
      return 0;
    default: return kBiUnassigned;
  }
}
