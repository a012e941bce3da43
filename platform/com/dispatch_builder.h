// Late binding for controls written in this system: a table of members
// gives both the type information that callers read (FUNCDESC / VARDESC,
// names, flags) and the Invoke that calls the members, with every argument
// coerced to its declared type before the member sees it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/com/ole_ifaces.h"

namespace plat::com {

struct ParamDef {
  std::string name;  // may be empty: type information then names fewer
  VARTYPE vt = VT_I4;  // VT_VARIANT passes the argument as it comes
};

enum class MemberKind {
  kMethod,    // a dispatch function called with DISPATCH_METHOD
  kPropGet,   // a dispatch function read with DISPATCH_PROPERTYGET
  kPropPut,   // a dispatch function written with DISPATCH_PROPERTYPUT
  kVariable,  // a dispatch variable: read, and written unless read-only
};

// A member is called with its arguments in declared order, already coerced
// (args[0] is the first); `kind` is the call kind (for a variable: get or
// put). It fills *result (empty on entry; null when the caller wants none)
// and may fail with RaiseException.
using Handler = std::function<HRESULT(WORD kind, VARIANT* args, UINT count, VARIANT* result,
                                      EXCEPINFO* excep)>;

struct MemberDef {
  std::string name;  // GBK
  DISPID id = 0;
  MemberKind kind = MemberKind::kMethod;
  VARTYPE type = VT_EMPTY;  // result of a method or get; value of a variable
  std::vector<ParamDef> params;
  WORD flags = 0;  // FUNCFLAG_* for functions, VARFLAG_* for variables
  Handler call;
};

// The type information of a dispatch interface with these members:
// functions in table order, then variables in table order. GetNames of a
// member id answers from its first row.
ComPtr<ITypeInfo> MakeInterfaceInfo(const IID& iid, const std::vector<MemberDef>& members);

struct ImplTypeDef {
  ComPtr<ITypeInfo> info;
  int32_t flags = IMPLTYPEFLAG_FDEFAULT;
};
// The type information of a co-class implementing these interfaces.
ComPtr<ITypeInfo> MakeCoClassInfo(const CLSID& clsid, std::vector<ImplTypeDef> impls);

// Descriptors (TYPEATTR, FUNCDESC, VARDESC) handed out by type information
// of this module and not yet given back: leak checks in tests.
long OutstandingTypeDescs();

// Invoke for an object whose members are in the table.
class Dispatcher {
 public:
  explicit Dispatcher(std::vector<MemberDef> members) : members_(std::move(members)) {}

  // Member names compare without ASCII case.
  HRESULT GetIDsOfNames(const char** names, UINT count, DISPID* ids) const;
  HRESULT Invoke(DISPID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) const;

 private:
  const MemberDef* Resolve(DISPID member, WORD flags, bool* put) const;

  std::vector<MemberDef> members_;
};

// For a member that fails: fills *excep (when given) and answers
// DISP_E_EXCEPTION.
HRESULT RaiseException(EXCEPINFO* excep, const char* source, const char* description,
                       HRESULT scode);

}  // namespace plat::com
