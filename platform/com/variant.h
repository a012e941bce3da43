// Texts and values that cross dispatch interfaces: BSTR (counted UTF-16,
// converted to and from the GBK the pictures hold), VARIANT and its type
// conversions, and the argument and exception records of IDispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com_base.h"

struct IDispatch;

// A BSTR points at UTF-16 units behind a 32-bit byte count and before a
// terminating 0; null is the empty text.
using OLECHAR = char16_t;
using BSTR = OLECHAR*;

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_VOID = 24;
constexpr VARTYPE VT_HRESULT = 25;

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t llVal;
    uint64_t ullVal;
    int32_t intVal;
    uint32_t uintVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
  VARIANT() : llVal(0) {}
};
using VARIANTARG = VARIANT;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

// Invoke's call kinds.
constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;

// The arguments of a call, last argument first.
struct DISPPARAMS {
  VARIANTARG* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

// What a member that failed with DISP_E_EXCEPTION tells about it. The texts
// belong to whoever receives the record (FreeExcepInfo).
struct EXCEPINFO {
  WORD wCode = 0;
  WORD wReserved = 0;
  BSTR bstrSource = nullptr;
  BSTR bstrDescription = nullptr;
  BSTR bstrHelpFile = nullptr;
  DWORD dwHelpContext = 0;
  HRESULT scode = S_OK;
};

namespace plat {

// ---- BSTR -----------------------------------------------------------------
// Null when memory runs out (or, for SysAllocString, when s is null).
BSTR SysAllocString(const OLECHAR* s);
BSTR SysAllocStringLen(const OLECHAR* s, UINT units);
void SysFreeString(BSTR s);
// Units, without the terminator; 0 for null.
UINT SysStringLen(BSTR s);
// GBK <-> BSTR through the ANSI code page (GBK); unmappable characters
// become '?'.
BSTR BstrFromGbk(std::string_view gbk);
std::string GbkFromBstr(BSTR s);

// ---- VARIANT --------------------------------------------------------------
void VariantInit(VARIANT* v);
// Frees what the value owns (text, interface reference) and empties it.
HRESULT VariantClear(VARIANT* v);
// dest becomes an independent copy of src (dest is cleared first).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// dest (cleared first; may be src) receives src converted to vt. Numbers
// convert among the integer, real and bool types with a range check
// (DISP_E_OVERFLOW) and reals round half to even; texts are read as
// numbers (DISP_E_TYPEMISMATCH when they are none) and numbers written as
// texts; EMPTY converts to zero or the empty text. Types outside these give
// DISP_E_TYPEMISMATCH (DISP_E_BADVARTYPE for an unknown vt). On failure
// dest is left empty.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Frees the texts of an EXCEPINFO and empties it.
void FreeExcepInfo(EXCEPINFO* e);

}  // namespace plat
