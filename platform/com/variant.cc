/*
 * Implements counted UTF-16 texts and the clearing, copying and conversion of VARIANTs. A
 * conversion first turns its source into a Number, parsing it when it is a text, and then writes
 * that Number as the target type with a range check. The result is built in a local VARIANT and
 * replaces the destination only at the end, which is what lets source and destination be the same
 * object. A VARIANT owns its text or one reference to its interface, so VariantClear runs before a
 * held value is overwritten.
 */
#include "platform/com/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/gbk.h"
#include "platform/com/ole_ifaces.h"

namespace plat {
namespace {

// Texts above this are refused rather than allocated.
constexpr UINT kMaxBstrUnits = (1u << 30) / sizeof(OLECHAR);

// The byte count sits in the 4 bytes before the first character. s must be non-null and come from
// SysAllocStringLen.
uint32_t* Header(BSTR s) { return reinterpret_cast<uint32_t*>(s) - 1; }

// A number on its way between two types: exact for every integer type,
// else a real.
struct Number {
  // kind tells which of s, u and r holds the value; the other two mean nothing.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double r = 0;
};

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Reads a decimal or real number; the whole text must be used (blanks
// around it allowed).
HRESULT ParseNumber(const std::string& text, Number* out) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  // A blank text is not zero, unlike VT_EMPTY.
  if (*begin == '\0') return DISP_E_TYPEMISMATCH;
  auto restIsBlank = [](const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
  };
  char* end = nullptr;
  errno = 0;
  // Integers are tried before reals because a double loses digits above 2^53.
  // "9223372036854775808" overflows here but fits the unsigned attempt below; "2.25" stops at the
  // point and falls through to strtod.
  long long s = std::strtoll(begin, &end, 10);
  if (end != begin && restIsBlank(end) && errno == 0) {
    out->kind = Number::kSigned;
    out->s = s;
    return S_OK;
  }
  // The library sets errno only on failure, so an overflow left over from strtoll would make this
  // attempt look failed.
  errno = 0;
  unsigned long long u = std::strtoull(begin, &end, 10);
  // strtoull accepts a minus sign and wraps the value, so a negative number too low for strtoll
  // must go on to strtod.
  if (*begin != '-' && end != begin && restIsBlank(end) && errno == 0) {
    out->kind = Number::kUnsigned;
    out->u = u;
    return S_OK;
  }
  double r = std::strtod(begin, &end);
  if (end == begin || !restIsBlank(end)) return DISP_E_TYPEMISMATCH;
  out->kind = Number::kReal;
  out->r = r;
  return S_OK;
}

// Cases that break share the signed ending, as every integer type up to 32 bits, signed or not,
// fits in int64_t.
HRESULT ReadNumber(const VARIANT& v, Number* out) {
  switch (v.vt) {
    case VT_EMPTY: out->kind = Number::kSigned; out->s = 0; return S_OK;
    case VT_I1: out->s = v.cVal; break;
    case VT_UI1: out->s = v.bVal; break;
    case VT_I2: out->s = v.iVal; break;
    case VT_UI2: out->s = v.uiVal; break;
    case VT_I4: out->s = v.lVal; break;
    case VT_INT: out->s = v.intVal; break;
    case VT_UI4: out->s = v.ulVal; break;
    case VT_UINT: out->s = v.uintVal; break;
    case VT_I8: out->s = v.llVal; break;
    // Any nonzero boolean reads as -1, so true becomes -1 as I4 and overflows as UI4.
    case VT_BOOL: out->s = v.boolVal != 0 ? -1 : 0; break;
    // Kept unsigned because values from 2^63 up do not fit in s.
    case VT_UI8: out->kind = Number::kUnsigned; out->u = v.ullVal; return S_OK;
    case VT_R4: out->kind = Number::kReal; out->r = v.fltVal; return S_OK;
    case VT_R8: out->kind = Number::kReal; out->r = v.dblVal; return S_OK;
    case VT_BSTR: return ParseNumber(GbkFromBstr(v.bstrVal), out);
    default: return DISP_E_TYPEMISMATCH;
  }
  out->kind = Number::kSigned;
  return S_OK;
}

// The number as a signed or unsigned integer within [lo, hi] (reals round
// half to even); false when it lies outside.
bool ToSigned(const Number& n, int64_t lo, int64_t hi, int64_t* out) {
  switch (n.kind) {
    case Number::kSigned:
      if (n.s < lo || n.s > hi) return false;
      *out = n.s;
      return true;
    case Number::kUnsigned:
      // No lower check is needed: the callers pass a lo below zero and a hi above it, so the cast
      // of hi keeps its value.
      if (n.u > static_cast<uint64_t>(hi)) return false;
      *out = static_cast<int64_t>(n.u);
      return true;
    case Number::kReal: {
      // Rounds in the current mode, by default half to even: 2.5 gives 2 and 3.5 gives 4. The
      // range test that follows is written negated so that NaN, which fails every comparison, is
      // refused before the cast.
      double r = std::nearbyint(n.r);
      // 2^63 itself is not representable; everything below it is.
      if (!(r >= static_cast<double>(lo) && r < 9223372036854775808.0)) return false;
      auto v = static_cast<int64_t>(r);
      // The real was only held below 2^63, so the upper limit is checked here: 40000 for I2 gets
      // this far and fails against 32767. Comparing integers also avoids INT64_MAX rounding up to
      // 2^63 as a double.
      if (v < lo || v > hi) return false;
      *out = v;
      return true;
    }
  }
  return false;
}

bool ToUnsigned(const Number& n, uint64_t hi, uint64_t* out) {
  switch (n.kind) {
    case Number::kSigned:
      // The sign is tested first, since -1 cast to unsigned would become the largest value.
      if (n.s < 0 || static_cast<uint64_t>(n.s) > hi) return false;
      *out = static_cast<uint64_t>(n.s);
      return true;
    case Number::kUnsigned:
      if (n.u > hi) return false;
      *out = n.u;
      return true;
    case Number::kReal: {
      double r = std::nearbyint(n.r);
      // The limit is 2^64. -0.4 rounds to negative zero and passes as 0, while -0.6 rounds to -1
      // and is refused; NaN is refused too.
      if (!(r >= 0 && r < 18446744073709551616.0)) return false;
      auto v = static_cast<uint64_t>(r);
      if (v > hi) return false;
      *out = v;
      return true;
    }
  }
  return false;
}

// Integers beyond 2^53 may be rounded to the nearest double.
double ToReal(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<double>(n.s);
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kReal: return n.r;
  }
  return 0;
}

std::string NumberText(const VARIANT& v, const Number& n) {
  char buf[64];
  // Decided from v, because n no longer shows that its -1 or 0 was a boolean.
  if (v.vt == VT_BOOL) return v.boolVal != 0 ? "True" : "False";
  switch (n.kind) {
    case Number::kSigned: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.s)); break;
    case Number::kUnsigned:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n.u));
      break;
    case Number::kReal:
      // The digits match each type's precision: a float 0.1 widened to double is 0.100000001...,
      // and seven digits print it as "0.1".
      std::snprintf(buf, sizeof buf, v.vt == VT_R4 ? "%.7g" : "%.15g", n.r);
      break;
  }
  return buf;
}

}  // namespace

// One block holds the byte count, the characters and a terminating zero. Three characters take 4 +
// 8 = 12 bytes and the count says 6. A null s gives zeroed characters, and a null return means too
// long or out of memory.
BSTR SysAllocStringLen(const OLECHAR* s, UINT units) {
  if (units > kMaxBstrUnits) return nullptr;
  void* block = std::malloc(sizeof(uint32_t) + (size_t{units} + 1) * sizeof(OLECHAR));
  if (block == nullptr) return nullptr;
  auto* header = static_cast<uint32_t*>(block);
  *header = units * static_cast<uint32_t>(sizeof(OLECHAR));
  BSTR text = reinterpret_cast<BSTR>(header + 1);
  if (s != nullptr) {
    std::memcpy(text, s, size_t{units} * sizeof(OLECHAR));
  } else {
    std::memset(text, 0, size_t{units} * sizeof(OLECHAR));
  }
  // The terminator is not counted; it lets the text be read as an ordinary zero-terminated string.
  text[units] = 0;
  return text;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (s == nullptr) return nullptr;
  // The scan may stop one unit above the limit, so an overlong text is refused by
  // SysAllocStringLen instead of being cut short.
  UINT n = 0;
  while (s[n] != 0 && n <= kMaxBstrUnits) ++n;
  return SysAllocStringLen(s, n);
}

void SysFreeString(BSTR s) {
  if (s != nullptr) std::free(Header(s));
}

UINT SysStringLen(BSTR s) { return s == nullptr ? 0 : *Header(s) / sizeof(OLECHAR); }

BSTR BstrFromGbk(std::string_view gbk) {
  std::u16string wide = GbkToUtf16(gbk);
  // Checked before the cast to UINT, which could shorten a larger size to one that looks valid.
  if (wide.size() > kMaxBstrUnits) return nullptr;
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string GbkFromBstr(BSTR s) {
  if (s == nullptr) return {};
  // Uses the stored length, so characters after an embedded zero are converted too.
  return Utf16ToGbk(std::u16string_view(s, SysStringLen(s)));
}

// Frees nothing: a VARIANT that still owns a text or a reference must go through VariantClear.
void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_POINTER;
  switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Both pointer members share the same storage, so this one null test serves both types.
      if (v->punkVal != nullptr) {
        IUnknown* unk = v->vt == VT_UNKNOWN ? v->punkVal : static_cast<IUnknown*>(v->pdispVal);
        unk->Release();
      }
      break;
    default: break;
  }
  // Leaves the VARIANT empty, so clearing it again releases nothing twice.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if (dest == src) return S_OK;
  // A bitwise copy at first; the branches below give it its own text or reference.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN && src->punkVal != nullptr) {
    src->punkVal->AddRef();
  } else if (src->vt == VT_DISPATCH && src->pdispVal != nullptr) {
    src->pdispVal->AddRef();
  }
  // dest is released only after the new text exists, so running out of memory leaves its old value
  // intact.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

// On failure a separate dest ends up empty, but a conversion in place leaves the source as it was.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if (src->vt == vt) {
    if (dest == src) return S_OK;
    return VariantCopy(dest, src);
  }
  VARIANT out;
  HRESULT hr = S_OK;
  if (vt == VT_EMPTY) {
    // Nothing to compute.
  } else if (vt == VT_BSTR) {
    Number n;
    hr = ReadNumber(*src, &n);
    if (SUCCEEDED(hr)) {
      // EMPTY reads as the number 0, so without its own case it would become "0" and not an empty
      // text.
      out.bstrVal = src->vt == VT_EMPTY ? SysAllocStringLen(nullptr, 0)
                                        : BstrFromGbk(NumberText(*src, n));
      if (out.bstrVal == nullptr) hr = E_OUTOFMEMORY;
    }
  } else if (IsIntegerType(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_BOOL) {
    Number n;
    hr = ReadNumber(*src, &n);
    // Reached only by texts that are not numbers; "1" has already been read as one. Just these
    // spellings count, so "TRUE" remains a type mismatch.
    if (FAILED(hr) && src->vt == VT_BSTR && vt == VT_BOOL) {
      std::string t = GbkFromBstr(src->bstrVal);
      if (t == "True" || t == "true") {
        n = Number{Number::kSigned, -1, 0, 0};
        hr = S_OK;
      } else if (t == "False" || t == "false") {
        n = Number{};
        hr = S_OK;
      }
    }
    if (SUCCEEDED(hr)) {
      int64_t s = 0;
      uint64_t u = 0;
      bool ok = true;
      // After a failed range check s or u is still 0 and out is thrown away, so the field written
      // here does no harm.
      switch (vt) {
        case VT_I1: ok = ToSigned(n, INT8_MIN, INT8_MAX, &s); out.cVal = static_cast<int8_t>(s); break;
        case VT_I2: ok = ToSigned(n, INT16_MIN, INT16_MAX, &s); out.iVal = static_cast<int16_t>(s); break;
        case VT_I4:
        case VT_INT: ok = ToSigned(n, INT32_MIN, INT32_MAX, &s); out.lVal = static_cast<int32_t>(s); break;
        case VT_I8: ok = ToSigned(n, INT64_MIN, INT64_MAX, &s); out.llVal = s; break;
        case VT_UI1: ok = ToUnsigned(n, UINT8_MAX, &u); out.bVal = static_cast<uint8_t>(u); break;
        case VT_UI2: ok = ToUnsigned(n, UINT16_MAX, &u); out.uiVal = static_cast<uint16_t>(u); break;
        case VT_UI4:
        case VT_UINT: ok = ToUnsigned(n, UINT32_MAX, &u); out.ulVal = static_cast<uint32_t>(u); break;
        case VT_UI8: ok = ToUnsigned(n, UINT64_MAX, &u); out.ullVal = u; break;
        case VT_R8: out.dblVal = ToReal(n); break;
        case VT_R4: {
          double r = ToReal(n);
          // Infinity and NaN pass through to float; a finite value above the float maximum, such
          // as 1e300, is an overflow.
          ok = !std::isfinite(r) || std::fabs(r) <= std::numeric_limits<float>::max();
          out.fltVal = static_cast<float>(r);
          break;
        }
        // Tested without rounding, so 0.3 is true.
        case VT_BOOL: out.boolVal = ToReal(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        default: break;
      }
      if (!ok) hr = DISP_E_OVERFLOW;
    }
  } else if (vt == VT_NULL || vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_ERROR ||
             vt == VT_VARIANT || vt == VT_HRESULT || vt == VT_VOID) {
    // These are known types that cannot be made from a number; a type outside every list, such as
    // 77, gets DISP_E_BADVARTYPE.
    hr = DISP_E_TYPEMISMATCH;
  } else {
    hr = DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) {
    if (dest != src) VariantClear(dest);
    return hr;
  }
  out.vt = vt;
  // When dest is src, its old text has already been read into out, so it can be freed now.
  VariantClear(dest);
  *dest = out;
  return S_OK;
}

// Frees the three texts and resets the structure, so it can be filled or freed again; null is
// ignored.
void FreeExcepInfo(EXCEPINFO* e) {
  if (e == nullptr) return;
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  *e = EXCEPINFO{};
}

}  // namespace plat
