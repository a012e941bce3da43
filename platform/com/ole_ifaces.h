// The interfaces controls in pictures answer: persistence through a
// stream, the presence of an OLE object, property pages, late-bound calls
// and the type information that describes them. Only what this system
// calls is declared.
#pragma once

#include <cstdint>

#include "platform/com/com_base.h"
#include "platform/com/variant.h"

// ---- streams --------------------------------------------------------------
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

struct IStream : IUnknown {
  static constexpr IID iid = MakeOwnIid(1);
  // Reads up to n bytes; *done (when given) the bytes read. S_FALSE when
  // fewer than n were left.
  virtual HRESULT Read(void* out, ULONG n, ULONG* done) = 0;
  virtual HRESULT Write(const void* data, ULONG n, ULONG* done) = 0;
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

struct IPersistStreamInit : IUnknown {
  static constexpr IID iid = MakeOwnIid(2);
  virtual HRESULT GetClassID(CLSID* out) = 0;
  // S_OK when changed since the last save with the clear-dirty flag.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT GetSizeMax(uint64_t* size) = 0;
  virtual HRESULT InitNew() = 0;
};

// Only asked for: a control that answers it is a full OLE object, the kind
// that has property pages.
struct IOleObject : IUnknown {
  static constexpr IID iid = MakeOwnIid(3);
};

// A counted array of class ids; pElems from CoTaskMemAlloc, freed by the
// receiver with CoTaskMemFree.
struct CAUUID {
  ULONG cElems = 0;
  GUID* pElems = nullptr;
};

struct ISpecifyPropertyPages : IUnknown {
  static constexpr IID iid = MakeOwnIid(4);
  virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// A page of a property frame: it shows the objects' properties in its own
// dialog (a child window of the frame) and writes them back on Apply.
struct IPropertyPage : IUnknown {
  static constexpr IID iid = MakeOwnIid(5);
  virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
  // Title (GBK) for the frame's tab; the text belongs to the page.
  virtual const char* Title() = 0;
  virtual HRESULT Activate(HWND parent, const RECT& rect, BOOL modal) = 0;
  virtual HRESULT Deactivate() = 0;
  // S_OK when the user changed something not yet applied.
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Apply() = 0;
};

// ---- type information -----------------------------------------------------
using HREFTYPE = uint32_t;

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
};
enum FUNCKIND : int32_t {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4,
};
enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};
enum VARKIND : int32_t {
  VAR_PERINSTANCE = 0,
  VAR_STATIC = 1,
  VAR_CONST = 2,
  VAR_DISPATCH = 3,
};

constexpr WORD FUNCFLAG_FRESTRICTED = 0x1;
constexpr WORD FUNCFLAG_FSOURCE = 0x2;
constexpr WORD FUNCFLAG_FBINDABLE = 0x4;
constexpr WORD FUNCFLAG_FHIDDEN = 0x40;
constexpr WORD VARFLAG_FREADONLY = 0x1;
constexpr WORD VARFLAG_FSOURCE = 0x2;
constexpr WORD VARFLAG_FBINDABLE = 0x4;
constexpr WORD VARFLAG_FHIDDEN = 0x40;
constexpr WORD VARFLAG_FRESTRICTED = 0x80;
constexpr int32_t IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr int32_t IMPLTYPEFLAG_FSOURCE = 0x2;
constexpr int32_t IMPLTYPEFLAG_FRESTRICTED = 0x4;

struct TYPEDESC {
  VARTYPE vt = VT_EMPTY;
};
struct PARAMDESC {
  USHORT wParamFlags = 0;
};
struct ELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
};

struct TYPEATTR {
  GUID guid{};
  TYPEKIND typekind = TKIND_DISPATCH;
  WORD cFuncs = 0;
  WORD cVars = 0;
  WORD cImplTypes = 0;
  WORD wTypeFlags = 0;
};

struct FUNCDESC {
  MEMBERID memid = 0;
  FUNCKIND funckind = FUNC_DISPATCH;
  INVOKEKIND invkind = INVOKE_FUNC;
  SHORT cParams = 0;
  ELEMDESC* lprgelemdescParam = nullptr;
  ELEMDESC elemdescFunc;  // the result
  WORD wFuncFlags = 0;
};

struct VARDESC {
  MEMBERID memid = 0;
  VARKIND varkind = VAR_DISPATCH;
  ELEMDESC elemdescVar;
  WORD wVarFlags = 0;
};

struct ITypeInfo : IUnknown {
  static constexpr IID iid = MakeOwnIid(6);
  // Each descriptor is handed out until given back with its release call.
  virtual HRESULT GetTypeAttr(TYPEATTR** out) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** out) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
  virtual HRESULT GetVarDesc(UINT index, VARDESC** out) = 0;
  virtual void ReleaseVarDesc(VARDESC* desc) = 0;
  // The member's name, then its parameters' names, at most `max` texts
  // (each to be freed by the caller); *count the number written.
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) = 0;
  // For a co-class: its implemented interfaces.
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, int32_t* flags) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) = 0;
};

struct IProvideClassInfo : IUnknown {
  static constexpr IID iid = MakeOwnIid(7);
  virtual HRESULT GetClassInfo(ITypeInfo** out) = 0;
};

// ---- late-bound calls -----------------------------------------------------
struct IDispatch : IUnknown {
  static constexpr IID iid = MakeOwnIid(8);
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) = 0;
  // Names are GBK here (our callers hold GBK), one member name first.
  virtual HRESULT GetIDsOfNames(const IID& iid, const char** names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  // The arguments come last first (rgvarg[cArgs - 1] is the first); a
  // property put names its value DISPID_PROPERTYPUT. A member that fails
  // with DISP_E_EXCEPTION fills *excep (when given); on
  // DISP_E_TYPEMISMATCH and DISP_E_PARAMNOTFOUND *argErr names the
  // rgvarg index at fault.
  virtual HRESULT Invoke(DISPID member, const IID& iid, LCID lcid, WORD flags,
                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                         UINT* argErr) = 0;
};

namespace plat {

// A stream on growable memory, position 0, empty.
HRESULT CreateMemoryStream(IStream** out);

}  // namespace plat
