/*
 * Turns a table of MemberDef rows into type information and into working late-bound calls.
 * MakeInterfaceInfo and MakeCoClassInfo fill a TypeInfo, call Finish to fix its counts and return
 * it as ITypeInfo; its getters then hand out heap copies that the caller gives back through the
 * matching release call. A Dispatcher works on its own table: GetIDsOfNames maps names to ids, and
 * Invoke picks a row through Resolve, coerces the arguments and runs the row's handler. The two
 * sides share no data, so they agree only if built from the same rows.
 */
#include "platform/com/dispatch_builder.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>

namespace plat::com {
namespace {

// One count for all TypeInfo objects in the process; atomic because descriptors may be taken and
// released on different threads.
std::atomic<long> g_outstanding{0};

// Parameters are kept beside the descriptor because FUNCDESC has only a raw pointer; GetFuncDesc
// builds the array for each copy.
struct FuncRow {
  FUNCDESC desc;
  std::vector<ELEMDESC> params;
};

class TypeInfo final : public Object<ITypeInfo> {
 public:
  TypeInfo(const GUID& guid, TYPEKIND kind) {
    attr_.guid = guid;
    attr_.typekind = kind;
  }

  void AddMember(const MemberDef& m) {
    // Several rows may share an id, such as the get and put of one property; the first row added
    // supplies the names.
    if (names_.find(m.id) == names_.end()) {
      std::vector<std::string> names{m.name};
      for (const auto& p : m.params) {
        // Names are matched to parameters by position, so the list stops at the first gap:
        // parameters "a", "", "c" yield the member name and "a" only.
        if (p.name.empty()) break;
        names.push_back(p.name);
      }
      names_.emplace(m.id, std::move(names));
    }
    if (m.kind == MemberKind::kVariable) {
      VARDESC v;
      v.memid = m.id;
      v.varkind = VAR_DISPATCH;
      v.elemdescVar.tdesc.vt = m.type;
      v.wVarFlags = m.flags;
      vars_.push_back(v);
      return;
    }
    FuncRow f;
    f.desc.memid = m.id;
    f.desc.funckind = FUNC_DISPATCH;
    f.desc.invkind = m.kind == MemberKind::kMethod    ? INVOKE_FUNC
                     : m.kind == MemberKind::kPropGet ? INVOKE_PROPERTYGET
                                                      : INVOKE_PROPERTYPUT;
    f.desc.elemdescFunc.tdesc.vt = m.type;
    f.desc.wFuncFlags = m.flags;
    for (const auto& p : m.params) {
      ELEMDESC e;
      e.tdesc.vt = p.vt;
      f.params.push_back(e);
    }
    f.desc.cParams = static_cast<SHORT>(f.params.size());
    funcs_.push_back(std::move(f));
  }
  void AddImpl(ImplTypeDef impl) { impls_.push_back(std::move(impl)); }
  // Must run after the last AddMember or AddImpl, since GetTypeAttr copies these counts as they
  // stand.
  void Finish() {
    attr_.cFuncs = static_cast<WORD>(funcs_.size());
    attr_.cVars = static_cast<WORD>(vars_.size());
    attr_.cImplTypes = static_cast<WORD>(impls_.size());
  }

  HRESULT GetTypeAttr(TYPEATTR** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new TYPEATTR(attr_);
    ++g_outstanding;
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* attr) override { Give(attr); }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
    const FuncRow& row = funcs_[index];
    auto* desc = new FUNCDESC(row.desc);
    // The caller gets its own parameter array, or null when there are no parameters, so the
    // descriptor does not point into this object.
    desc->lprgelemdescParam = nullptr;
    if (!row.params.empty()) {
      desc->lprgelemdescParam = new ELEMDESC[row.params.size()];
      std::copy(row.params.begin(), row.params.end(), desc->lprgelemdescParam);
    }
    ++g_outstanding;
    *out = desc;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* desc) override {
    if (desc == nullptr) return;
    // The array goes first, while desc can still be read; Give then deletes the descriptor and
    // lowers the count by one for the pair.
    delete[] desc->lprgelemdescParam;
    Give(desc);
  }

  HRESULT GetVarDesc(UINT index, VARDESC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *out = new VARDESC(vars_[index]);
    ++g_outstanding;
    return S_OK;
  }
  void ReleaseVarDesc(VARDESC* desc) override { Give(desc); }

  HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
    if (count == nullptr || (names == nullptr && max != 0)) return E_POINTER;
    *count = 0;
    auto it = names_.find(id);
    if (it == names_.end()) return TYPE_E_ELEMENTNOTFOUND;
    for (const auto& n : it->second) {
      // A short buffer is not an error: with three names and max 2, two are written and the answer
      // is S_OK.
      if (*count >= max) break;
      BSTR b = BstrFromGbk(n);
      if (b == nullptr) {
        // On failure the caller receives no strings, so those already written are freed here.
        for (UINT i = 0; i < *count; ++i) SysFreeString(names[i]);
        *count = 0;
        return E_OUTOFMEMORY;
      }
      names[(*count)++] = b;
    }
    return S_OK;
  }

  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    // References are the index plus one, so 0 is not a valid reference: index 0 gives 1, which
    // GetRefTypeInfo maps back to impls_[0].
    if (ref == nullptr) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ref = index + 1;
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, int32_t* flags) override {
    if (flags == nullptr) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = impls_[index].flags;
    return S_OK;
  }
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (ref == 0 || ref > impls_.size() || !impls_[ref - 1].info) return TYPE_E_ELEMENTNOTFOUND;
    *out = impls_[ref - 1].info.Get();
    (*out)->AddRef();
    return S_OK;
  }

 private:
  template <class T>
  static void Give(T* p) {
    // Null is ignored and leaves the count alone, so a release after a failed getter does not
    // unbalance it.
    if (p == nullptr) return;
    delete p;
    --g_outstanding;
  }

  TYPEATTR attr_;
  std::vector<FuncRow> funcs_;
  std::vector<VARDESC> vars_;
  std::map<MEMBERID, std::vector<std::string>> names_;
  std::vector<ImplTypeDef> impls_;
};

}  // namespace

ComPtr<ITypeInfo> MakeInterfaceInfo(const IID& iid, const std::vector<MemberDef>& members) {
  auto info = New<TypeInfo>(iid, TKIND_DISPATCH);
  // Functions go in before variables, so when a function and a variable share an id, GetNames
  // answers from the function.
  for (const auto& m : members) {
    if (m.kind != MemberKind::kVariable) info->AddMember(m);
  }
  for (const auto& m : members) {
    if (m.kind == MemberKind::kVariable) info->AddMember(m);
  }
  info->Finish();
  return ComPtr<ITypeInfo>(info.Get());
}

ComPtr<ITypeInfo> MakeCoClassInfo(const CLSID& clsid, std::vector<ImplTypeDef> impls) {
  auto info = New<TypeInfo>(clsid, TKIND_COCLASS);
  for (auto& impl : impls) info->AddImpl(std::move(impl));
  info->Finish();
  return ComPtr<ITypeInfo>(info.Get());
}

long OutstandingTypeDescs() { return g_outstanding.load(); }

HRESULT Dispatcher::GetIDsOfNames(const char** names, UINT count, DISPID* ids) const {
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  const MemberDef* found = nullptr;
  // The first row with this name wins, and only that row's parameters are searched for the
  // remaining names.
  for (const auto& m : members_) {
    if (names[0] != nullptr && strcasecmp(m.name.c_str(), names[0]) == 0) {
      found = &m;
      break;
    }
  }
  HRESULT hr = S_OK;
  // Filled in before the lookup result is tested, so an unknown member leaves all ids at
  // DISPID_UNKNOWN.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (found == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = found->id;
  for (UINT i = 1; i < count; ++i) {
    // A parameter's id is its zero-based position. For a member with parameters "x" and "y",
    // asking for the member and "y" gives the member's id and 1. An unknown parameter fails the
    // call, but the ids that were found stay filled in.
    for (size_t k = 0; k < found->params.size(); ++k) {
      if (names[i] != nullptr && strcasecmp(found->params[k].name.c_str(), names[i]) == 0) {
        ids[i] = static_cast<DISPID>(k);
      }
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Picks the row by id and call flags together, since one id can have separate get and put rows. A
// put takes precedence over the other flags and skips read-only variables, so writing one ends as
// DISP_E_MEMBERNOTFOUND. With both the method and get flags set, a method is tried first and a
// readable property or variable second.
const MemberDef* Dispatcher::Resolve(DISPID member, WORD flags, bool* put) const {
  *put = false;
  auto find = [&](auto accept) -> const MemberDef* {
    for (const auto& m : members_) {
      if (m.id == member && accept(m)) return &m;
    }
    return nullptr;
  };
  if (flags & DISPATCH_PROPERTYPUT) {
    *put = true;
    return find([](const MemberDef& m) {
      return m.kind == MemberKind::kPropPut ||
             (m.kind == MemberKind::kVariable && !(m.flags & VARFLAG_FREADONLY));
    });
  }
  const MemberDef* m = nullptr;
  if (flags & DISPATCH_METHOD) {
    m = find([](const MemberDef& d) { return d.kind == MemberKind::kMethod; });
  }
  if (m == nullptr && (flags & DISPATCH_PROPERTYGET)) {
    m = find([](const MemberDef& d) {
      return d.kind == MemberKind::kPropGet || d.kind == MemberKind::kVariable;
    });
  }
  return m;
}

HRESULT Dispatcher::Invoke(DISPID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excep, UINT* argErr) const {
  if (params == nullptr) return E_POINTER;
  if (params->cArgs != 0 && params->rgvarg == nullptr) return E_POINTER;
  if (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr) return E_POINTER;
  bool put = false;
  const MemberDef* m = Resolve(member, flags, &put);
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (put) {
    // The value of a put is named; nothing else is.
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTFOUND;
    }
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }

  // A copy, because a variable's parameter list is replaced below and the table must stay as it
  // is. A variable takes no argument on a get and one of its own type on a put.
  std::vector<ParamDef> declared = m->params;
  if (m->kind == MemberKind::kVariable) {
    declared.clear();
    if (put) declared.push_back(ParamDef{"", m->type});
  }
  if (params->cArgs != declared.size()) return DISP_E_BADPARAMCOUNT;

  const UINT n = params->cArgs;
  // The slots start out empty, so clearArgs can run over all of them even when coercion stops
  // halfway.
  std::vector<VARIANT> args(n);
  auto clearArgs = [&args] {
    for (auto& a : args) VariantClear(&a);
  };
  for (UINT i = 0; i < n; ++i) {
    // Callers pass arguments last first. With three, args[0] comes from rgvarg[2] and args[2] from
    // rgvarg[0]; a put's value, at rgvarg[0], therefore ends up as the last argument.
    UINT at = n - 1 - i;
    const VARIANT& src = params->rgvarg[at];
    HRESULT hr = declared[i].vt == VT_VARIANT
                     ? VariantCopy(&args[i], &src)
                     : VariantChangeType(&args[i], &src, 0, declared[i].vt);
    if (FAILED(hr)) {
      clearArgs();
      // Reports the position in the caller's reversed array, not in declared order.
      if (argErr != nullptr) *argErr = at;
      return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    }
  }
  VARIANT local;
  // Handlers get a place for the result even if the caller passed none; local is cleared
  // afterwards. A result passed in must be an initialised VARIANT, as its old content is cleared
  // first.
  VARIANT* out = result != nullptr ? result : &local;
  VariantClear(out);
  WORD kind = put ? DISPATCH_PROPERTYPUT
                   : m->kind == MemberKind::kMethod ? DISPATCH_METHOD : DISPATCH_PROPERTYGET;
  HRESULT hr = m->call ? m->call(kind, args.data(), n, out, excep) : DISP_E_MEMBERNOTFOUND;
  clearArgs();
  VariantClear(&local);
  // A handler may fail after writing a result; the caller then sees an empty one.
  if (FAILED(hr)) VariantClear(out);
  return hr;
}

HRESULT RaiseException(EXCEPINFO* excep, const char* source, const char* description,
                       HRESULT scode) {
  if (excep != nullptr) {
    // Releases texts from an earlier failure, so *excep must be initialised before it is passed
    // in. The scode travels inside it, while the return value is DISP_E_EXCEPTION whatever the
    // scode.
    FreeExcepInfo(excep);
    excep->bstrSource = BstrFromGbk(source != nullptr ? source : "");
    excep->bstrDescription = BstrFromGbk(description != nullptr ? description : "");
    excep->scode = scode;
  }
  return DISP_E_EXCEPTION;
}

}  // namespace plat::com
