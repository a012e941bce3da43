#include "common/gbk.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace plat {
namespace {

// One conversion descriptor per direction and thread: opening one costs far
// more than converting a short text.
enum class Source { kBytes, kUtf8, kUtf16 };

// Bytes of the character at p that the target lacks: a whole UTF-8 sequence
// or UTF-16 surrogate pair when it is well formed, else one unit.
size_t SkipLength(const char* p, size_t left, Source source) {
  auto byte = [p](size_t i) { return static_cast<uint8_t>(p[i]); };
  if (source == Source::kUtf16) {
    if (left < 2) return left;
    if (left >= 4) {
      unsigned u = byte(0) | (byte(1) << 8);
      unsigned v = byte(2) | (byte(3) << 8);
      if (u >= 0xD800 && u < 0xDC00 && v >= 0xDC00 && v < 0xE000) return 4;
    }
    return 2;
  }
  if (source == Source::kUtf8) {
    uint8_t lead = byte(0);
    size_t n = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3
             : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    // A sequence cut by the end of the text counts as one character.
    if (n > left) n = left;
    for (size_t i = 1; i < n; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 1;
    }
    return n;
  }
  return 1;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts in; a character that cannot be converted (or an invalid unit)
  // becomes `bad` in the output, or, when `failed` is given, stops the
  // conversion with *failed set.
  std::string Run(const char* in, size_t inLen, Source source, std::string_view bad, bool* failed = nullptr) {
    std::string out;
    out.resize(inLen * 2 + 16);
    size_t outUsed = 0;
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLen;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (srcLeft > 0) {
      char* dst = out.data() + outUsed;
      size_t dstLeft = out.size() - outUsed;
      size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      outUsed = out.size() - dstLeft;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL (a truncated sequence at the end): replace one
      // character and go on.
      if (failed != nullptr) {
        *failed = true;
        return {};
      }
      size_t skip = SkipLength(src, srcLeft, source);
      src += skip;
      srcLeft -= skip;
      if (out.size() - outUsed < bad.size()) out.resize(out.size() * 2 + bad.size());
      std::memcpy(out.data() + outUsed, bad.data(), bad.size());
      outUsed += bad.size();
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state (none for these encodings, but cheap to ask).
    for (;;) {
      char* dst = out.data() + outUsed;
      size_t dstLeft = out.size() - outUsed;
      size_t rc = iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
      outUsed = out.size() - dstLeft;
      if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
      out.resize(out.size() * 2);
    }
    out.resize(outUsed);
    return out;
  }

 private:
  iconv_t cd_;
};

Converter& GbkToUtf8Conv() {
  thread_local Converter c("UTF-8", "GBK");
  return c;
}
Converter& Utf8ToGbkConv() {
  thread_local Converter c("GBK", "UTF-8");
  return c;
}
Converter& Utf16ToGbkConv() {
  thread_local Converter c("GBK", "UTF-16LE");
  return c;
}
Converter& GbkToUtf16Conv() {
  thread_local Converter c("UTF-16LE", "GBK");
  return c;
}

constexpr std::string_view kQuestion16("?\0", 2);

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  if (gbk.empty()) return {};
  return GbkToUtf8Conv().Run(gbk.data(), gbk.size(), Source::kBytes, "?");
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (utf8.empty()) return {};
  return Utf8ToGbkConv().Run(utf8.data(), utf8.size(), Source::kUtf8, "?");
}

bool Utf8ToGbkExact(std::string_view utf8, std::string* gbk) {
  bool failed = false;
  std::string out = utf8.empty() ? std::string() : Utf8ToGbkConv().Run(utf8.data(), utf8.size(), Source::kUtf8, "", &failed);
  if (failed) return false;
  *gbk = std::move(out);
  return true;
}

bool GbkToUtf8Exact(std::string_view gbk, std::string* utf8) {
  bool failed = false;
  std::string out = gbk.empty() ? std::string() : GbkToUtf8Conv().Run(gbk.data(), gbk.size(), Source::kBytes, "", &failed);
  if (failed) return false;
  *utf8 = std::move(out);
  return true;
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    if (n >= 3) {
      const auto c = static_cast<uint8_t>(text[i + 1]);
      // Overlong forms, surrogates and code points above U+10FFFF.
      if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0) || (b == 0xF0 && c < 0x90) || (b == 0xF4 && c >= 0x90))
        return false;
    }
    i += n;
  }
  return true;
}

std::string Utf16ToGbk(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  return Utf16ToGbkConv().Run(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2, Source::kUtf16,
                              "?");
}

std::u16string GbkToUtf16(std::string_view gbk) {
  if (gbk.empty()) return {};
  std::string bytes = GbkToUtf16Conv().Run(gbk.data(), gbk.size(), Source::kBytes, kQuestion16);
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace plat
