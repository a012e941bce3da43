/*
 * Text checks that decide what a download may fetch. SchemeOf classifies the text before the first
 * colon, and the other public functions start from its answer. CheckUrl is the gate for a starting
 * URL and hands file URLs to FileUrlPath, so a file URL passes exactly when it yields a path;
 * RedirectAllowed compares two schemes and looks at nothing else. No state is kept between calls.
 */
#include "platform/http/url.h"

#include <utility>

namespace plat::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The value 0 to 15 of a hex digit in either case, or -1, so callers test the sign before
// combining digits.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What follows "scheme:", empty when the URL has no scheme.
std::string_view AfterScheme(std::string_view url) {
  const size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
}

}  // namespace

Scheme SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  // A bare "host:80" still reads as scheme "host" and comes back as kOther, while "/a:b" gives
  // kNone because its first character is no letter.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return Scheme::kNone;
  const std::string_view name = url.substr(0, colon);
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return Scheme::kNone;
  }
  if (EqualsNoCase(name, "http")) return Scheme::kHttp;
  if (EqualsNoCase(name, "https")) return Scheme::kHttps;
  if (EqualsNoCase(name, "file")) return Scheme::kFile;
  return Scheme::kOther;
}

bool CheckUrl(std::string_view url, std::string* why, bool* badScheme) {
  auto refuse = [&](const char* reason, bool scheme) {
    if (why != nullptr) *why = reason;
    if (badScheme != nullptr) *badScheme = scheme;
    return false;
  };
  // Cleared up front, so acceptance leaves it false; *why is written only on refusal.
  if (badScheme != nullptr) *badScheme = false;
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below;
    // unsigned, they pass.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return refuse("a URL holds no spaces or control characters", false);
  }
  switch (SchemeOf(url)) {
    case Scheme::kNone: return refuse("no scheme (http, https or file)", true);
    case Scheme::kOther: return refuse("only http, https and file URLs are downloaded", true);
    case Scheme::kFile: {
      std::string path;
      if (!FileUrlPath(url, &path)) return refuse("a file URL names a local absolute path", false);
      return true;
    }
    case Scheme::kHttp:
    case Scheme::kHttps: {
      const std::string_view rest = AfterScheme(url);
      if (rest.substr(0, 2) != "//") return refuse("an http URL starts with scheme://host", false);
      // For "//a.b:80/x" the search stops at index 8, giving the 6 characters "a.b:80". With no
      // delimiter, npos - 2 is still huge and substr clamps it to the end.
      const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
      // user:password@ aside, a host is needed.
      const std::string_view host = authority.substr(authority.rfind('@') + 1);
      if (host.empty() || host[0] == ':') return refuse("an http URL names a host", false);
      return true;
    }
  }
  return refuse("unknown scheme", true);
}

bool RedirectAllowed(std::string_view from, std::string_view to) {
  const Scheme a = SchemeOf(from);
  const Scheme b = SchemeOf(to);
  if (a != Scheme::kHttp && a != Scheme::kHttps) return false;
  if (b == Scheme::kHttps) return true;
  return b == Scheme::kHttp && a == Scheme::kHttp;
}

bool FileUrlPath(std::string_view url, std::string* path) {
  if (SchemeOf(url) != Scheme::kFile) return false;
  std::string_view rest = AfterScheme(url);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Cut before decoding, so an escaped "%3F" stays in the path as a literal '?'.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !EqualsNoCase(host, "localhost")) return false;
  // The slash is kept, which makes the result absolute.
  const std::string_view encoded = rest.substr(slash);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must exist: "/%41" has size 4 with '%' at 1, and 3 < 4 passes, while "/%4" is
    // refused.
    if (i + 2 >= encoded.size()) return false;
    const int hi = HexValue(encoded[i + 1]);
    const int lo = HexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  *path = std::move(out);
  return true;
}

}  // namespace plat::http
