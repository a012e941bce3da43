/*
 * A script's call to a control member runs here from lookup to stored answer. CallOcxMember checks
 * the object, then drives one CMethodList through LoadFromControl, PrepareCall and Invoke in that
 * order, and StoreResult copies the answer into script memory. Build turns the type information
 * into entries, Find picks one, and ConvertScriptValue fills the arguments by the types those
 * entries declare. The list owns the argument and result VARIANTs, so the answer has to be copied
 * out before the list goes away.
 */
#include "graphics/model/method_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "graphics/model/draw_ocx.h"

namespace {

constexpr int kMaxNames = 64;  // a member's name and its parameters' names

// Truncation toward zero that saturates instead of overflowing (NaN: 0).
int64_t TruncFloat(float f) {
  if (std::isnan(f)) return 0;
  // The limit is 2^63, the first float that no longer fits; casting it or anything larger would be
  // undefined behaviour.
  if (f >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The value as the 32-bit signed number the integer rows start from:
// chars and shorts sign-extended from their width, ints as they are.
int32_t SignedBits(const VmValue& v) {
  // Unsigned types are read as signed as well: a VMT_UCHAR of 200 gives -56 and a VMT_USHORT of
  // 65535 gives -1.
  switch (v.type & kTypeBaseMask) {
    case VMT_CHAR:
    case VMT_UCHAR: return static_cast<int8_t>(v.u8);
    case VMT_SHORT:
    case VMT_USHORT: return static_cast<int16_t>(v.u16);
    default: return v.i32;
  }
}

// The text at the value's address, bounded by its block.
bool ReadText(const VmValue& v, ScriptMemory* memory, std::string* out) {
  if (memory == nullptr) return false;
  uint32_t left = 0;
  const uint8_t* p = memory->Block(v.u32, &left);
  if (p == nullptr) return false;
  // A text without a terminator ends at the end of its block.
  const size_t n = strnlen(reinterpret_cast<const char*>(p), left);
  out->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

}  // namespace

// arg->vt is input and output: it comes in as the wanted type and leaves as the type really
// stored. After a false return it may still say VT_BSTR with no usable string behind it, so the
// caller must reset it before clearing the VARIANT.
bool ConvertScriptValue(const VmValue& value, VARIANT* arg, ScriptMemory* memory) {
  const unsigned base = value.type & kTypeBaseMask;
  // 64-bit integers and doubles have no row of their own: they go with
  // their full value, and the control's coercion takes them from there.
  if (base == VMT_INT64 || base == VMT_DOUBLE) {
    // The declared type is overruled here: an int64 meant for a VT_I2 parameter leaves as VT_I8,
    // with nothing cut off.
    plat::VariantClear(arg);
    if (base == VMT_INT64) {
      arg->vt = VT_I8;
      arg->llVal = value.i64;
    } else {
      arg->vt = VT_R8;
      arg->dblVal = value.f64;
    }
    return true;
  }
  if (base > VMT_DOUBLE) return false;
  const bool isFloat = base == VMT_FLOAT;
  switch (arg->vt) {
    // Here the value keeps its own type and sign, so a VMT_UCHAR of 200 stays 200, unlike in the
    // wider integer rows below.
    case VT_EMPTY:
      switch (base) {
        case VMT_CHAR: arg->vt = VT_I1; arg->cVal = value.i8; break;
        case VMT_UCHAR: arg->vt = VT_UI1; arg->bVal = value.u8; break;
        case VMT_SHORT: arg->vt = VT_I2; arg->iVal = value.i16; break;
        case VMT_USHORT: arg->vt = VT_UI2; arg->uiVal = value.u16; break;
        case VMT_INT: arg->vt = VT_I4; arg->lVal = value.i32; break;
        case VMT_UINT: arg->vt = VT_UI4; arg->ulVal = value.u32; break;
        case VMT_FLOAT: arg->vt = VT_R4; arg->fltVal = value.f32; break;
        default: return false;
      }
      return true;
    case VT_I2:
    case VT_UI2: {
      int64_t v = isFloat ? TruncFloat(value.f32) : SignedBits(value);
      // The low 16 bits are kept, so an int of 70000 arrives as 4464. The signed and unsigned
      // members share storage, which lets one assignment serve both types.
      arg->uiVal = static_cast<uint16_t>(v);
      return true;
    }
    case VT_I4:
    case VT_UI4: {
      // Going through 64 bits lets a float such as 3000000000 reach a VT_UI4 parameter whole,
      // though it exceeds the signed 32-bit range.
      int64_t v = isFloat ? TruncFloat(value.f32) : SignedBits(value);
      arg->ulVal = static_cast<uint32_t>(v);
      return true;
    }
    case VT_R4:
      arg->fltVal = isFloat ? value.f32 : static_cast<float>(SignedBits(value));
      return true;
    case VT_R8:
      // An integer passes through float first and is rounded to its precision: 16777217 arrives as
      // 16777216.
      arg->dblVal = isFloat ? value.f32 : static_cast<double>(static_cast<float>(SignedBits(value)));
      return true;
    case VT_I1:
    case VT_UI1:
    case VT_BOOL: {
      // SignedBits is not needed, because just the low byte is stored: 257 arrives as 1.
      int64_t v = isFloat ? TruncFloat(value.f32) : value.i32;
      // A flag goes as a one-byte number; the control's coercion makes it
      // a VARIANT_BOOL.
      if (arg->vt == VT_BOOL) arg->vt = VT_I1;
      arg->bVal = static_cast<uint8_t>(v);
      return true;
    }
    case VT_BSTR: {
      std::string text;
      if (!ReadText(value, memory, &text)) return false;
      // The new string belongs to the argument from here on; FreeCall releases it through
      // VariantClear.
      arg->bstrVal = plat::BstrFromGbk(text);
      return arg->bstrVal != nullptr;
    }
    default:
      return false;
  }
}

// ---- CTypeDescHolder ---------------------------------------------------------

void CTypeDescHolder::Reset() {
  // The descriptors go back through the interface that issued them, so they must be released
  // before the reference to it is dropped.
  if (info_) {
    if (attr_ != nullptr) info_->ReleaseTypeAttr(attr_);
    if (func_ != nullptr) info_->ReleaseFuncDesc(func_);
    if (var_ != nullptr) info_->ReleaseVarDesc(var_);
  }
  attr_ = nullptr;
  func_ = nullptr;
  var_ = nullptr;
  info_.Reset();
}

// Call each getter at most once per holder: a second call would overwrite the pointer and the
// first descriptor would not be released.
HRESULT CTypeDescHolder::GetTypeAttr() { return info_->GetTypeAttr(&attr_); }
HRESULT CTypeDescHolder::GetFuncDesc(UINT index) { return info_->GetFuncDesc(index, &func_); }
HRESULT CTypeDescHolder::GetVarDesc(UINT index) { return info_->GetVarDesc(index, &var_); }

// ---- CMethodList -------------------------------------------------------------

namespace {

// A member's names from the type information; names[0] is the member's.
HRESULT MemberNames(ITypeInfo* info, MEMBERID id, std::vector<std::string>* out) {
  BSTR names[kMaxNames] = {};
  // GetNames reports the member's name first, then its parameters' names, and may return fewer
  // than there are parameters. The strings are the caller's to free.
  UINT n = 0;
  HRESULT hr = info->GetNames(id, names, kMaxNames, &n);
  if (FAILED(hr)) return hr;
  for (UINT i = 0; i < n && i < kMaxNames; ++i) {
    out->push_back(plat::GbkFromBstr(names[i]));
    plat::SysFreeString(names[i]);
  }
  return S_OK;
}

}  // namespace

CMethodList::~CMethodList() { FreeCall(); }

// Clearing the vector alone would not release strings held by the VARIANTs. `prepared` is left as
// it is, so PrepareCall resets it separately.
void CMethodList::FreeCall() {
  for (auto& a : args) plat::VariantClear(&a);
  args.clear();
  plat::VariantClear(&result);
  plat::FreeExcepInfo(&excep);
}

// The path runs from the control's class information to its coclass, then to the interface marked
// as default, which Build reads. `dispatch` can stay set after a false return, and lastError is
// not updated by the failures that have no HRESULT.
bool CMethodList::LoadFromControl() {
  entries.clear();
  dispatch.Reset();
  if (controlWnd == nullptr || controlWnd->site.Control() == nullptr) return false;
  dispatch = controlWnd->site.Query<IDispatch>();
  if (!dispatch) return false;
  auto pci = controlWnd->site.Query<IProvideClassInfo>();
  if (!pci) return false;
  ComPtr<ITypeInfo> classInfo;
  lastError = pci->GetClassInfo(classInfo.Out());
  if (FAILED(lastError) || !classInfo) return false;

  CTypeDescHolder cls(classInfo.Get());
  lastError = cls.GetTypeAttr();
  if (FAILED(lastError)) return false;
  if (cls.Attr()->typekind != TKIND_COCLASS || cls.Attr()->cImplTypes == 0) return false;
  for (UINT i = 0; i < cls.Attr()->cImplTypes; ++i) {
    int32_t flags = 0;
    lastError = classInfo->GetImplTypeFlags(i, &flags);
    if (FAILED(lastError)) return false;
    // The mask covers the default, source and restricted flags, and the default flag must stand
    // alone. A default event interface has flags 1 + 2 = 3 and is passed over, since the control
    // calls it rather than implementing it.
    if ((flags & 7) != IMPLTYPEFLAG_FDEFAULT) continue;
    HREFTYPE ref = 0;
    lastError = classInfo->GetRefTypeOfImplType(i, &ref);
    if (FAILED(lastError)) return false;
    ComPtr<ITypeInfo> itf;
    lastError = classInfo->GetRefTypeInfo(ref, itf.Out());
    if (FAILED(lastError) || !itf) return false;
    try {
      lastError = Build(itf.Get());
    } catch (const std::bad_alloc&) {
      lastError = E_OUTOFMEMORY;
    }
    // A partly read list is dropped. The first default interface decides the outcome, and no later
    // one is tried.
    if (FAILED(lastError)) entries.clear();
    return SUCCEEDED(lastError);
  }
  return false;
}

HRESULT CMethodList::Build(ITypeInfo* info) {
  CTypeDescHolder type(info);
  HRESULT hr = type.GetTypeAttr();
  if (FAILED(hr)) return hr;
  iid = type.Attr()->guid;
  const UINT funcs = type.Attr()->cFuncs;
  const UINT vars = type.Attr()->cVars;
  // This is an upper bound, as a variable can yield both a get and a put: 10 functions and 3
  // variables reserve 16 places.
  entries.reserve(funcs + 2 * size_t{vars});

  for (UINT i = 0; i < funcs; ++i) {
    CTypeDescHolder f(info);
    hr = f.GetFuncDesc(i);
    if (FAILED(hr)) return hr;
    const FUNCDESC& d = *f.Func();
    if ((d.wFuncFlags & FUNCFLAG_FRESTRICTED) != 0 || d.funckind != FUNC_DISPATCH) continue;
    std::vector<std::string> names;
    hr = MemberNames(info, d.memid, &names);
    if (FAILED(hr)) return hr;
    auto m = std::make_unique<CMethodInfo>();
    m->name = names.empty() ? std::string() : names[0];
    m->id = d.memid;
    // The type library's kinds for method, get and put equal the kInvoke constants, so Find can
    // compare this value and Invoke can pass it on untranslated.
    m->invokeKind = static_cast<uint32_t>(d.invkind);
    m->flags = (d.wFuncFlags & FUNCFLAG_FBINDABLE) != 0 ? kMethodBindable : 0;
    for (SHORT p = 0; p < d.cParams; ++p) {
      auto param = std::make_unique<CMethodParamInfo>();
      const size_t at = static_cast<size_t>(p) + 1;
      // names[0] is the member, so parameter p is at p + 1. A property put's value has no name of
      // its own: with one parameter and one name, index 1 is past the end and the substitute is
      // used.
      param->name = at < names.size() ? names[at] : "(Property Value)";
      param->type = d.lprgelemdescParam != nullptr ? d.lprgelemdescParam[p].tdesc.vt : VT_EMPTY;
      m->params.push_back(std::move(param));
    }
    entries.push_back(std::move(m));
  }

  // Variables are read after functions, so a property already described by an accessor function is
  // not entered twice. Get and put are tested separately, since they share one id.
  auto has = [this](DISPID id, uint32_t kind) {
    for (const auto& e : entries) {
      if (e->id == id && e->invokeKind == kind) return true;
    }
    return false;
  };
  for (UINT i = 0; i < vars; ++i) {
    CTypeDescHolder v(info);
    hr = v.GetVarDesc(i);
    if (FAILED(hr)) return hr;
    const VARDESC& d = *v.Var();
    if (d.varkind != VAR_DISPATCH || (d.wVarFlags & VARFLAG_FRESTRICTED) != 0) continue;
    std::vector<std::string> names;
    hr = MemberNames(info, d.memid, &names);
    if (FAILED(hr)) return hr;
    const std::string name = names.empty() ? std::string() : names[0];
    const uint32_t bindable = (d.wVarFlags & VARFLAG_FBINDABLE) != 0 ? kMethodBindable : 0;
    if (!has(d.memid, kInvokeGet)) {
      auto m = std::make_unique<CMethodInfo>();
      m->name = name;
      m->id = d.memid;
      m->invokeKind = kInvokeGet;
      m->flags = bindable;
      entries.push_back(std::move(m));
    }
    // A writable variable becomes a put taking one value of the variable's type; a read-only one
    // is offered as a get alone.
    if ((d.wVarFlags & VARFLAG_FREADONLY) == 0 && !has(d.memid, kInvokePut)) {
      auto m = std::make_unique<CMethodInfo>();
      m->name = name;
      m->id = d.memid;
      m->invokeKind = kInvokePut;
      m->flags = bindable;
      auto param = std::make_unique<CMethodParamInfo>();
      param->name = "(strProperty Value)";
      param->type = d.elemdescVar.tdesc.vt;
      m->params.push_back(std::move(param));
      entries.push_back(std::move(m));
    }
  }
  entries.shrink_to_fit();
  return S_OK;
}

CMethodInfo* CMethodList::Find(const char* name, int kind) {
  if (name == nullptr) return nullptr;
  for (const auto& e : entries) {
    if (e->name != name) continue;
    // Kind 1 accepts the first entry of that name, whatever its kind, so entry order decides:
    // functions come before variables, each in type information order.
    if (kind == static_cast<int>(kInvokeMethod) || static_cast<int>(e->invokeKind) == kind) {
      return e.get();
    }
  }
  return nullptr;
}

// Call Invoke only after a true return: an unknown member is rejected before FreeCall, which
// leaves an earlier prepared call in place.
bool CMethodList::PrepareCall(const char* name, const VmValue* values, int count, int kind,
                              ScriptMemory* memory) {
  if (kind != static_cast<int>(kInvokeMethod) && kind != static_cast<int>(kInvokeGet) &&
      kind != static_cast<int>(kInvokePut)) {
    return false;
  }
  CMethodInfo* m = Find(name, kind);
  if (m == nullptr) return false;
  FreeCall();
  // Cleared before the remaining checks, so that if one of them fails, Invoke refuses to run.
  prepared = nullptr;
  // The count must match exactly; optional parameters cannot be left out.
  if (count < 0 || static_cast<size_t>(count) != m->params.size()) return false;
  if (count > 0 && values == nullptr) return false;
  args.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // IDispatch takes its arguments last first: of three values, value 0 goes to args[2] and value
    // 2 to args[0].
    VARIANT& arg = args[static_cast<size_t>(count - 1 - i)];
    // The declared type first; a VARIANT parameter takes the value's own.
    const VARTYPE declared = static_cast<VARTYPE>(m->params[static_cast<size_t>(i)]->type);
    arg.vt = declared == VT_VARIANT ? VT_EMPTY : declared;
    if (!ConvertScriptValue(values[i], &arg, memory)) {
      arg.vt = VT_EMPTY;  // nothing of it is owned yet
      FreeCall();
      return false;
    }
  }
  prepared = m;
  return true;
}

bool CMethodList::Invoke() {
  if (prepared == nullptr || !dispatch) return false;
  // The result and exception of a previous call are released first, as Invoke overwrites both.
  plat::VariantClear(&result);
  plat::FreeExcepInfo(&excep);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params;
  params.rgvarg = args.empty() ? nullptr : args.data();
  params.cArgs = static_cast<UINT>(args.size());
  // Automation requires the new value of a property put to be a named argument with this id. The
  // name applies to args[0], which is the script's last value.
  if (prepared->invokeKind == kInvokePut) {
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  UINT argErr = 0;
  lastError = dispatch->Invoke(prepared->id, IID{}, LOCALE_USER_DEFAULT,
                               static_cast<WORD>(prepared->invokeKind), &params, &result, &excep,
                               &argErr);
  return SUCCEEDED(lastError);
}

namespace {

// The answer into the destination cell's memory.
int StoreResult(const VARIANT& result, const VmValue& ret, ScriptMemory* memory) {
  // The cell must hold an address; a plain number is refused before it can be used as one.
  if ((ret.type & (kTypeArray | kTypePointer)) == 0 || memory == nullptr) return kOcxStoreFailed;
  const unsigned base = ret.type & kTypeBaseMask;
  if (base > VMT_DOUBLE) return kOcxStoreFailed;
  uint32_t left = 0;
  uint8_t* dest = memory->Block(ret.u32, &left);
  if (dest == nullptr) return kOcxStoreFailed;
  if (result.vt == VT_BSTR && (base == VMT_CHAR || base == VMT_UCHAR)) {
    // A text goes whole when it fits, else cut to the block, always with
    // its terminator.
    if (left == 0) return kOcxStoreFailed;
    const std::string text = plat::GbkFromBstr(result.bstrVal);
    // One byte is kept for the terminator: in a 10-byte block, a text of 12 bytes is cut to 9.
    const size_t n = std::min<size_t>(text.size(), left - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
    return 1;
  }
  // Both tables are indexed by the base type and must follow the order of the VMT constants.
  // VMT_INT64 asks for VT_I4 but is 8 bytes wide, which is why it is stored separately below.
  static const VARTYPE kTypeFor[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
                                     VT_UI4, VT_R4, VT_I4, VT_R8};
  static const uint32_t kWidth[] = {1, 1, 2, 2, 4, 4, 4, 8, 8};
  // Testing the room before converting means a destination that is too small is reported as
  // kOcxStoreFailed, even if the conversion would fail too.
  if (left < kWidth[base]) return kOcxStoreFailed;
  VARIANT changed;
  if (FAILED(plat::VariantChangeType(&changed, &result, 0, kTypeFor[base]))) {
    return kOcxFetchFailed;
  }
  if (base == VMT_INT64) {
    // A 64-bit destination receives a 32-bit signed answer widened.
    const int64_t wide = changed.lVal;
    std::memcpy(dest, &wide, 8);
  } else {
    // The union's members start at the same byte, so copying from llVal works for whichever one
    // was set.
    std::memcpy(dest, &changed.llVal, kWidth[base]);
  }
  plat::VariantClear(&changed);
  return 1;
}

}  // namespace

int CallOcxMember(CDrawObj* object, int kind, const char* name, const VmValue* values,
                  int count, const VmValue& ret, ScriptMemory* memory) {
  if (object == nullptr) return 0;
  if (object->GetObjType() != kObjOcx) return kOcxWrongObject;
  // The cast relies on the type test above.
  auto* ocx = static_cast<CDrawCtrlOcx*>(object);
  if (ocx->ocxWnd == nullptr || ocx->Control() == nullptr) return kOcxNoWindow;
  CMethodList list;
  list.controlWnd = ocx->ocxWnd.get();
  if (!list.LoadFromControl()) return kOcxCallFailed;
  if (!list.PrepareCall(name, values, count, kind, memory)) return kOcxCallFailed;
  if (!list.Invoke()) return kOcxCallFailed;
  // By now the member has run, so a failure to store its answer does not mean the control was left
  // unchanged.
  return StoreResult(list.result, ret, memory);
}
