/*
 * Turns a format string and a byte list of packed arguments into text. VmPackCell builds that list
 * one cell at a time. VmFormat walks the format, parses each conversion into a Spec and hands it
 * to a Format helper, which takes its value from the shared PackedReader and writes through the
 * shared Out. The reader has no type information, so each conversion must consume exactly the
 * bytes its value was packed with, even when it prints nothing; otherwise later conversions read
 * from the wrong place. Out enforces the length limit, and its cut flag ends the walk.
 */
#include "script/vm_printf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/byte_io.h"

namespace {

// The packed values in order; reads past the end give zero bytes.
class PackedReader {
 public:
  explicit PackedReader(std::span<const uint8_t> p) : p_(p) {}
  uint64_t Read(size_t width) {
    uint8_t b[8] = {};
    // A value that is only partly there keeps its remaining bytes and gets zeros for the rest. The
    // position still moves by the full width, so later reads stay past the end.
    if (pos_ < p_.size()) std::memcpy(b, p_.data() + pos_, std::min(width, p_.size() - pos_));
    pos_ += width;
    return LoadRaw<uint64_t>(b);
  }
  uint32_t Read32() { return static_cast<uint32_t>(Read(4)); }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

enum class Len { kNone, kHh, kH, kL, kLl };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int prec = -1;  // -1: none given
  Len len = Len::kNone;
  char conv = 0;
};

class Out {
 public:
  explicit Out(size_t limit) : limit_(limit) {}
  void Put(std::string_view s) {
    // The text never grows past the limit, so this subtraction cannot wrap. Filling the room
    // exactly is not a cut; only a byte that does not fit sets the flag.
    const size_t room = limit_ - r_.text.size();
    if (s.size() > room) {
      r_.text.append(s.substr(0, room));
      r_.cut = true;
    } else {
      r_.text.append(s);
    }
  }
  void Fill(char c, size_t n) {
    const size_t room = limit_ - r_.text.size();
    if (n > room) {
      r_.text.append(room, c);
      r_.cut = true;
    } else {
      r_.text.append(n, c);
    }
  }
  // Sign or prefix, then the body, padded to the spec's width.
  void Padded(const Spec& s, std::string_view head, std::string_view body, bool zeroPad) {
    const size_t len = head.size() + body.size();
    const size_t pad = static_cast<size_t>(s.width) > len ? static_cast<size_t>(s.width) - len : 0;
    if (s.left) {
      Put(head);
      Put(body);
      Fill(' ', pad);
    } else if (zeroPad) {
      // Zeros go between the sign and the digits: "%06d" of -42 gives "-00042", where space
      // padding gives "   -42".
      Put(head);
      Fill('0', pad);
      Put(body);
    } else {
      Fill(' ', pad);
      Put(head);
      Put(body);
    }
  }
  size_t Room() const { return limit_ - r_.text.size(); }
  bool Cut() const { return r_.cut; }
  VmFormatResult Take() { return std::move(r_); }

 private:
  size_t limit_;
  VmFormatResult r_;
};

// Bounds only the upper end; callers pass values that are already non-negative.
int Capped(int64_t n) { return static_cast<int>(std::min<int64_t>(n, kVmFormatMaxWidth)); }

void FormatInt(Out& out, const Spec& s, PackedReader& args) {
  const bool wide = s.len == Len::kLl;
  // Only the 64-bit lengths take 8 bytes. The h and hh forms still consume 4, as VmPackCell widens
  // small types, and are narrowed afterwards.
  uint64_t raw = args.Read(wide ? 8 : 4);
  const bool isSigned = s.conv == 'd' || s.conv == 'i';
  bool neg = false;
  uint64_t mag;
  if (isSigned) {
    int64_t v = wide ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
    if (s.len == Len::kH) v = static_cast<int16_t>(v);
    if (s.len == Len::kHh) v = static_cast<int8_t>(v);
    neg = v < 0;
    // Negating in unsigned arithmetic keeps the most negative int64 defined; its magnitude 2^63
    // has no signed counterpart.
    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    mag = wide ? raw : static_cast<uint32_t>(raw);
    if (s.len == Len::kH) mag = static_cast<uint16_t>(mag);
    if (s.len == Len::kHh) mag = static_cast<uint8_t>(mag);
  }
  const unsigned base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X' || s.conv == 'p') ? 16 : 10;
  const char* digitSet = (s.conv == 'X' || s.conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest case is a 64-bit value in octal, 22 digits.
  char buf[24];
  size_t n = 0;
  // Digits come out lowest first, and zero yields none. The default precision of 1 then supplies
  // the single "0", while "%.0d" of 0 prints an empty body.
  for (uint64_t m = mag; m != 0; m /= base) buf[n++] = digitSet[m % base];
  std::string body;
  const size_t prec = s.prec < 0 ? 1 : static_cast<size_t>(s.prec);
  if (n < prec) body.assign(prec - n, '0');
  for (size_t i = n; i-- > 0;) body += buf[i];
  std::string head;
  if (isSigned) {
    if (neg) head = "-";
    else if (s.plus) head = "+";
    else if (s.space) head = " ";
  }
  // Adds a zero only if precision has not already put one in front: "%#o" of 8 gives "010",
  // "%#.3o" also "010".
  if (s.alt && s.conv == 'o' && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
  if (s.alt && (s.conv == 'x' || s.conv == 'X') && mag != 0) head = s.conv == 'x' ? "0x" : "0X";
  // An explicit precision switches zero padding off for integers; FormatFloat keeps it.
  out.Padded(s, head, body, s.zero && !s.left && s.prec < 0);
}

// Digits of |v| by to_chars (locale-free), with the printf meaning of the
// precision for f, e and g.
std::string FloatBody(double v, const Spec& s) {
  const bool upper = s.conv == 'F' || s.conv == 'E' || s.conv == 'G';
  // Fits the longest fixed result: 309 integer digits, a point and the 512 decimals the precision
  // cap permits. That is why the to_chars error codes are not looked at.
  char buf[1200];
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(s.conv)));
  int prec = s.prec < 0 ? 6 : s.prec;
  std::string body;
  if (lower == 'f') {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    body.assign(buf, r.ptr);
    if (s.alt && prec == 0) body += '.';
  } else if (lower == 'e') {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec);
    body.assign(buf, r.ptr);
    if (s.alt && prec == 0) body.insert(body.find('e'), ".");
  } else {
    const int p = prec == 0 ? 1 : prec;
    int x = 0;
    if (v != 0) {
      // The exponent is taken after rounding to p digits, since rounding can raise it: 999999.7
      // with p = 6 becomes 1.00000e+06, so x is 6 and the result is "1e+06", not "1000000".
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p - 1);
      const char* e = std::find(buf, r.ptr, 'e');
      // from_chars accepts a minus sign but no plus, so a plus is skipped along with the 'e'.
      std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, x);
    }
    std::to_chars_result r;
    if (p > x && x >= -4) {
      // Leaves p significant digits: 0.0001234 has x = -4, so p = 6 asks for 9 decimals, giving
      // "0.000123400" before the zeros are trimmed.
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, p - 1 - x);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p - 1);
    }
    body.assign(buf, r.ptr);
    const size_t ePos = std::min(body.find('e'), body.size());
    std::string mant = body.substr(0, ePos);
    const std::string exp = body.substr(ePos);
    // Without a point the trailing zeros belong to the integer, so "100000" must not be trimmed.
    if (mant.find('.') == std::string::npos) {
      if (s.alt) mant += '.';
    } else if (!s.alt) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    body = mant + exp;
  }
  if (upper) {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return body;
}

void FormatFloat(Out& out, const Spec& s, PackedReader& args) {
  double v;
  const uint64_t raw = args.Read(8);
  std::memcpy(&v, &raw, 8);
  const bool upper = s.conv == 'F' || s.conv == 'E' || s.conv == 'G';
  // signbit also catches negative zero, which prints as "-0.000000". The body is then made from
  // the absolute value, so the sign appears once.
  const char* head = std::signbit(v) ? "-" : s.plus ? "+" : s.space ? " " : "";
  if (!std::isfinite(v)) {
    const char* body = std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    out.Padded(s, head, body, false);
    return;
  }
  out.Padded(s, head, FloatBody(std::fabs(v), s), s.zero && !s.left);
}

void FormatText(Out& out, const Spec& s, PackedReader& args, const VmTextReader& readText) {
  const uint32_t addr = args.Read32();
  if (s.len == Len::kL) return;  // wide text: nothing
  // The text need not be read further than its precision or the room left.
  size_t max = out.Room() + 1;
  // The one byte beyond the room lets Put notice that the text was too long and set the cut flag.
  // A smaller precision overrides it, because text shortened by precision does not count as cut.
  if (s.prec >= 0) max = std::min<size_t>(max, static_cast<size_t>(s.prec));
  std::string text;
  if (!readText || !readText(addr, &text, max)) text.assign("(null)", std::min<size_t>(6, max));
  out.Padded(s, "", text, false);
}

}  // namespace

void VmPackCell(const VmValue& v, std::vector<uint8_t>* packed) {
  uint8_t b[8];
  size_t n = 4;
  if (v.type & kTypeRef) {
    StoreRaw<uint32_t>(b, v.u32);
  } else {
    switch (v.type & 0x3F) {
      case VMT_CHAR: StoreRaw<int32_t>(b, v.i8); break;
      case VMT_UCHAR: StoreRaw<uint32_t>(b, v.u8); break;
      case VMT_SHORT: StoreRaw<int32_t>(b, v.i16); break;
      case VMT_USHORT: StoreRaw<uint32_t>(b, v.u16); break;
      case VMT_INT:
      case VMT_UINT: StoreRaw<uint32_t>(b, v.u32); break;
      // The float conversions of VmFormat always read 8 bytes, so a float has to be packed as a
      // double.
      case VMT_FLOAT: StoreRaw<double>(b, static_cast<double>(v.f32)), n = 8; break;
      case VMT_INT64:
      case VMT_DOUBLE: StoreRaw<uint64_t>(b, v.u64), n = 8; break;
      default: return;
    }
  }
  packed->insert(packed->end(), b, b + n);
}

VmFormatResult VmFormat(std::string_view fmt, std::span<const uint8_t> packed, const VmTextReader& readText,
                        size_t limit) {
  Out out(limit);
  PackedReader args(packed);
  size_t i = 0;
  while (i < fmt.size() && !out.Cut()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.Put(fmt.substr(i));
      break;
    }
    out.Put(fmt.substr(i, pct - i));
    size_t j = pct + 1;
    Spec s;
    for (; j < fmt.size(); ++j) {
      const char c = fmt[j];
      if (c == '-') s.left = true;
      else if (c == '+') s.plus = true;
      else if (c == ' ') s.space = true;
      else if (c == '#') s.alt = true;
      else if (c == '0') s.zero = true;
      else break;
    }
    if (j < fmt.size() && fmt[j] == '*') {
      // Held in 64 bits so that negating the smallest int32 cannot overflow.
      int64_t w = static_cast<int32_t>(args.Read32());
      if (w < 0) {
        s.left = true;
        w = -w;
      }
      s.width = Capped(w);
      ++j;
    } else {
      int64_t w = 0;
      // The clamp inside the loop keeps a long run of digits from overflowing; Capped then brings
      // the result down to the real maximum.
      for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) w = std::min<int64_t>(w * 10 + (fmt[j] - '0'), 1 << 20);
      s.width = Capped(w);
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      if (j < fmt.size() && fmt[j] == '*') {
        const int32_t p = static_cast<int32_t>(args.Read32());
        // A negative precision from the list counts as none given, whereas a bare "." below means
        // 0.
        s.prec = p < 0 ? -1 : Capped(p);
        ++j;
      } else {
        int64_t p = 0;
        for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) p = std::min<int64_t>(p * 10 + (fmt[j] - '0'), 1 << 20);
        s.prec = Capped(p);
      }
    }
    const std::string_view rest = fmt.substr(std::min(j, fmt.size()));
    // The two-letter lengths are tested before their one-letter prefixes; otherwise "hh" would be
    // taken as "h" and the second h as the conversion.
    if (rest.starts_with("hh")) s.len = Len::kHh, j += 2;
    else if (rest.starts_with("h")) s.len = Len::kH, j += 1;
    else if (rest.starts_with("ll")) s.len = Len::kLl, j += 2;
    else if (rest.starts_with("l")) s.len = Len::kL, j += 1;
    else if (rest.starts_with("I64")) s.len = Len::kLl, j += 3;
    else if (rest.starts_with("L")) s.len = Len::kLl, j += 1;
    if (j >= fmt.size()) {
      out.Put(fmt.substr(pct));  // an unfinished conversion stands as written
      break;
    }
    s.conv = fmt[j];
    i = j + 1;
    switch (s.conv) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        FormatInt(out, s, args);
        break;
      case 'p': {
        // Keeps width and left alignment but fixes the rest, so 0x12ab prints as "000012AB" from a
        // 4-byte value.
        Spec p = s;
        p.len = Len::kNone;
        p.prec = 8;
        p.alt = false;
        FormatInt(out, p, args);
        break;
      }
      case 'c': {
        const uint32_t c = args.Read32();
        if (s.len == Len::kL) break;  // wide character: nothing
        const char ch = static_cast<char>(c);
        // The explicit length of 1 keeps a NUL character in the output.
        out.Padded(s, "", std::string_view(&ch, 1), false);
        break;
      }
      case 's':
        FormatText(out, s, args, readText);
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        FormatFloat(out, s, args);
        break;
      case 'n': case 'C': case 'S':
        args.Read32();  // its value is used up; nothing is written anywhere
        break;
      case '%':
        out.Put("%");
        break;
      default:
        out.Put(fmt.substr(pct, i - pct));  // not a conversion: stands as written
        break;
    }
  }
  return out.Take();
}
