// Script calls into ActiveX controls: the members of a control's default
// dispatch interface read from its type information, one member looked up
// by name and kind, script values converted into its arguments, and the
// late-bound call. A list is built for one call and dropped after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/model/draw_plugin.h"
#include "script/vm_format.h"
#include "platform/com/ole_ifaces.h"

class COcxWnd;

// Invoke kinds of an entry and of a lookup.
inline constexpr uint32_t kInvokeMethod = 1;
inline constexpr uint32_t kInvokeGet = 2;
inline constexpr uint32_t kInvokePut = 4;
// Entry flag: the member is bindable.
inline constexpr uint32_t kMethodBindable = 4;

class CMethodParamInfo {
 public:
  std::string name;   // GBK
  uint32_t type = 0;  // the parameter's VARTYPE
};

class CMethodInfo {
 public:
  std::string name;  // GBK
  DISPID id = 0;
  uint32_t invokeKind = kInvokeMethod;
  std::vector<std::unique_ptr<CMethodParamInfo>> params;
  uint32_t flags = 0;
};

// One ITypeInfo reference and one descriptor taken from it, given back with
// the matching release call, then the reference.
class CTypeDescHolder {
 public:
  explicit CTypeDescHolder(ITypeInfo* info) : info_(info) {}
  ~CTypeDescHolder() { Reset(); }
  CTypeDescHolder(const CTypeDescHolder&) = delete;
  CTypeDescHolder& operator=(const CTypeDescHolder&) = delete;

  HRESULT GetTypeAttr();
  HRESULT GetFuncDesc(UINT index);
  HRESULT GetVarDesc(UINT index);
  const TYPEATTR* Attr() const { return attr_; }
  const FUNCDESC* Func() const { return func_; }
  const VARDESC* Var() const { return var_; }
  ITypeInfo* Info() const { return info_.Get(); }

 private:
  void Reset();
  ComPtr<ITypeInfo> info_;
  TYPEATTR* attr_ = nullptr;
  FUNCDESC* func_ = nullptr;
  VARDESC* var_ = nullptr;
};

class CMethodList {
 public:
  CMethodList() = default;
  ~CMethodList();
  CMethodList(const CMethodList&) = delete;
  CMethodList& operator=(const CMethodList&) = delete;

  std::vector<std::unique_ptr<CMethodInfo>> entries;
  IID iid{};                       // the interface the entries were read from
  COcxWnd* controlWnd = nullptr;   // set by the caller before LoadFromControl
  ComPtr<IDispatch> dispatch;
  std::vector<VARIANT> args;       // the prepared call's arguments, last first
  CMethodInfo* prepared = nullptr;
  VARIANT result;
  EXCEPINFO excep;
  HRESULT lastError = S_OK;        // of the last failing step

  // Reads the members of the control's default dispatch interface; true
  // when one was found and read.
  bool LoadFromControl();
  // The first entry with exactly this name (kind 1: any kind, 2: property
  // gets only, 4: property puts only); null when there is none.
  CMethodInfo* Find(const char* name, int kind);
  // Looks the member up and converts the values into its arguments (value
  // i into argument count - 1 - i). Texts are read through `memory`. False
  // for an unknown member, a wrong count, a value that cannot be converted
  // or a kind other than 1, 2 or 4; the control is not called.
  bool PrepareCall(const char* name, const VmValue* values, int count, int kind,
                   ScriptMemory* memory);
  // Calls the prepared member; the answer is in `result` when true.
  bool Invoke();

 private:
  HRESULT Build(ITypeInfo* info);
  void FreeCall();
};

// Script value -> argument VARIANT by the VARIANT's type at that moment
// (VT_EMPTY: the value's own type). False when the type has no conversion
// or a text cannot be read.
bool ConvertScriptValue(const VmValue& value, VARIANT* arg, ScriptMemory* memory);

// Script built-ins 1200-1202 on a found object: `kind` 2 reads the member
// `name` (no values), 4 writes it (one value), 1 calls it (the values as
// its arguments). The answer goes to `ret`, an address cell whose base type
// names the destination (texts are copied into char arrays, bounded by
// their block; numbers are changed to the destination's type). The
// built-in's result: 0 without an object, 16695 for an object that is not
// an ActiveX object, 16696 without a control window, 16704 when the member
// is not found, the count differs, a value cannot be converted or the call
// fails, 16705 when the answer cannot be changed to the destination's type,
// 16706 for a destination that is no address, of a type above 8 or too
// small; 1 otherwise.
int CallOcxMember(CDrawObj* object, int kind, const char* name, const VmValue* values,
                  int count, const VmValue& ret, ScriptMemory* memory);

inline constexpr int kOcxWrongObject = 16695;
inline constexpr int kOcxNoWindow = 16696;
inline constexpr int kOcxCallFailed = 16704;
inline constexpr int kOcxFetchFailed = 16705;
inline constexpr int kOcxStoreFailed = 16706;
