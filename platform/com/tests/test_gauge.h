// A small control written against COM-lite, as a control vendor would write
// one: persisted state, one property page, type information and late-bound
// members of every kind. The platform and model tests host it.
#pragma once

#include <string>
#include <vector>

#include "platform/com/container.h"
#include "platform/com/dispatch_builder.h"

namespace test_gauge {

inline constexpr CLSID kClsid{0x6A0C1E55, 0x2B7D, 0x4E19, {0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
inline constexpr CLSID kPageClsid{0x6A0C1E56, 0x2B7D, 0x4E19, {0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
inline constexpr IID kDispIid{0x6A0C1E57, 0x2B7D, 0x4E19, {0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
inline constexpr IID kEventsIid{0x6A0C1E58, 0x2B7D, 0x4E19, {0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// Member ids.
inline constexpr DISPID kValue = 1;   // variable, int, read-write, persisted
inline constexpr DISPID kLabel = 2;   // get/put functions, BSTR, persisted
inline constexpr DISPID kCount = 3;   // variable, int, read-only: calls of Add
inline constexpr DISPID kAdd = 4;     // Add(int a, int b) -> int
inline constexpr DISPID kScale = 5;   // Scale(double f) -> double: Value * f
inline constexpr DISPID kSetOn = 6;   // SetOn(VARIANT_BOOL on)
inline constexpr DISPID kSecret = 7;  // restricted method
inline constexpr DISPID kFail = 8;    // Fail(): always raises an exception
inline constexpr DISPID kEcho = 9;    // Echo(VARIANT v) -> v as it came

// One argument as Invoke received it (rgvarg order).
struct RawArg {
  VARTYPE vt;
  int64_t bits;  // the value's low 64 bits
};

class Gauge final : public plat::com::Object<IDispatch, IProvideClassInfo, IPersistStreamInit,
                                             IOleObject, ISpecifyPropertyPages, IControlWindow> {
 public:
  Gauge();

  // State, open to the tests.
  int32_t value = 0;
  std::string label;  // GBK
  int32_t count = 0;
  bool on = false;
  bool failSave = false;
  bool failPages = false;
  bool dirty = false;
  HWND window = 0;
  int invokes = 0;
  std::vector<RawArg> lastArgs;
  std::vector<DISPID> lastNamed;

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
  HRESULT GetIDsOfNames(const IID& iid, const char** names, UINT count, LCID lcid,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID member, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
  // IProvideClassInfo
  HRESULT GetClassInfo(ITypeInfo** out) override;
  // IPersistStreamInit: i32 value, u32 label length, label bytes.
  HRESULT GetClassID(CLSID* out) override;
  HRESULT IsDirty() override { return dirty ? S_OK : S_FALSE; }
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(uint64_t* size) override;
  HRESULT InitNew() override;
  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;
  // IControlWindow
  void SetWindow(HWND hwnd) override { window = hwnd; }

 private:
  ~Gauge() override;
  plat::com::Dispatcher dispatcher_;
  ComPtr<ITypeInfo> classInfo_;
};

// Enters the control and its page into the class table (again: harmless).
void Register();
// The gauge made last by the class table (one reference held by the
// table's record until the next one is made or Forget is called).
Gauge* Last();
void Forget();

// The page's edit field for Value, inside a running frame.
HWND PageEdit(const plat::com::PropertyFrame& frame);

// The members as a table, for tests that build their own type information.
std::vector<plat::com::MemberDef> Members(Gauge* gauge);

}  // namespace test_gauge
