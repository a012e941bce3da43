/*
 * Implements a control that is called by late binding, saved to a stream and edited on a property
 * page. Members builds one table that serves both the dispatcher, which runs the calls, and the
 * type information, which describes them. Gauge::Invoke records the raw arguments and then hands
 * the call to the dispatcher, which converts them and runs a handler on the gauge. The page
 * reaches the control only through IDispatch: Activate reads Value and Apply puts the edited text
 * back. The class table's factories create both objects, and LastRef keeps the newest gauge until
 * another is made or Forget is called.
 */
#include "platform/com/tests/test_gauge.h"

#include <cstdlib>
#include <cstring>

#include "platform/wnd/wnd_msg.h"

namespace test_gauge {
namespace {

using plat::com::MemberDef;
using plat::com::MemberKind;
using plat::com::ParamDef;

HWND g_pageEdit = 0;  // the edit field of the page shown last

// A local static is built on first use, so it does not depend on the order in which globals are
// set up.
ComPtr<Gauge>& LastRef() {
  static ComPtr<Gauge> last;
  return last;
}

// SetObjects has to come before Activate, and Activate before IsPageDirty or Apply, because those
// two work on the edit field and the object without checking them.
class Page final : public plat::com::Object<IPropertyPage> {
 public:
  HRESULT SetObjects(ULONG count, IUnknown** objects) override {
    // Dropping the old object first means that a call with count 0 detaches the page.
    object_.Reset();
    // Only the first object is used. One without IDispatch leaves object_ empty and still returns
    // S_OK; Activate then reports E_UNEXPECTED.
    if (count > 0) object_ = ComPtr<IUnknown>(objects[0]).As<IDispatch>();
    return S_OK;
  }
  const char* Title() override { return "Gauge"; }
  HRESULT Activate(HWND parent, const RECT& rect, BOOL) override {
    if (!object_) return E_UNEXPECTED;
    DISPPARAMS none;
    VARIANT v;
    HRESULT hr = object_->Invoke(kValue, GUID{}, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                 &v, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    shown_ = std::to_string(v.lVal);
    edit_ = plat::CreateWindowExA(0, "EDIT", shown_.c_str(), plat::WS_CHILD | plat::WS_VISIBLE,
                                  rect.left, rect.top, 120, 24, parent, 100, nullptr);
    g_pageEdit = edit_;
    return edit_ != 0 ? S_OK : E_FAIL;
  }
  HRESULT Deactivate() override {
    if (edit_ != 0) plat::DestroyWindow(edit_);
    // With the handle cleared, a second Deactivate does nothing.
    edit_ = 0;
    return S_OK;
  }
  HRESULT IsPageDirty() override {
    // Compares texts, not numbers: changing "7" to "07" makes the page dirty, and typing "7" again
    // makes it unchanged.
    return plat::GetWindowTextString(edit_) != shown_ ? S_OK : S_FALSE;
  }
  HRESULT Apply() override {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = plat::BstrFromGbk(plat::GetWindowTextString(edit_));
    // A put must name its value with this id, or the dispatcher answers DISP_E_PARAMNOTFOUND.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&v, &named, 1, 1};
    // The text goes as it is: the control's coercion reads the number.
    HRESULT hr = object_->Invoke(kValue, GUID{}, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT,
                                 &params, nullptr, nullptr, nullptr);
    // Arguments stay with the caller of Invoke, so the text is freed here whether or not the put
    // succeeded.
    plat::VariantClear(&v);
    return hr;
  }

 private:
  ComPtr<IDispatch> object_;
  HWND edit_ = 0;
  // The text Activate put in the edit field, kept as the reference for IsPageDirty.
  std::string shown_;
};

}  // namespace

// The handlers capture g as a plain pointer, so they may run only while the gauge lives. They read
// union fields without looking at vt, relying on the dispatcher to check the argument count and
// convert each argument to its declared type.
std::vector<MemberDef> Members(Gauge* g) {
  // A variable has one handler for both directions, told apart by kind. Only the read branch
  // touches result, since a put may pass null for it, as Page does.
  auto value = [g](WORD kind, VARIANT* args, UINT, VARIANT* result, EXCEPINFO*) {
    if (kind == DISPATCH_PROPERTYPUT) {
      g->value = args[0].lVal;
      g->dirty = true;
    } else {
      result->vt = VT_I4;
      result->lVal = g->value;
    }
    return S_OK;
  };
  auto labelGet = [g](WORD, VARIANT*, UINT, VARIANT* result, EXCEPINFO*) {
    result->vt = VT_BSTR;
    result->bstrVal = plat::BstrFromGbk(g->label);
    // BstrFromGbk gives null for a text that is too long or cannot be allocated.
    return result->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
  };
  auto labelPut = [g](WORD, VARIANT* args, UINT, VARIANT*, EXCEPINFO*) {
    g->label = plat::GbkFromBstr(args[0].bstrVal);
    g->dirty = true;
    return S_OK;
  };
  auto count = [g](WORD, VARIANT*, UINT, VARIANT* result, EXCEPINFO*) {
    result->vt = VT_I4;
    result->lVal = g->count;
    return S_OK;
  };
  auto add = [g](WORD, VARIANT* args, UINT, VARIANT* result, EXCEPINFO*) {
    // Counted in the handler, so calls the dispatcher refuses do not count here; invokes includes
    // those as well.
    ++g->count;
    result->vt = VT_I4;
    result->lVal = args[0].lVal + args[1].lVal;
    return S_OK;
  };
  auto scale = [g](WORD, VARIANT* args, UINT, VARIANT* result, EXCEPINFO*) {
    result->vt = VT_R8;
    // The product is a double, so a value of 3 scaled by 0.5 gives 1.5.
    result->dblVal = g->value * args[0].dblVal;
    return S_OK;
  };
  auto setOn = [g](WORD, VARIANT* args, UINT, VARIANT*, EXCEPINFO*) {
    g->on = args[0].boolVal == VARIANT_TRUE;
    return S_OK;
  };
  auto nothing = [](WORD, VARIANT*, UINT, VARIANT*, EXCEPINFO*) { return S_OK; };
  auto fail = [](WORD, VARIANT*, UINT, VARIANT*, EXCEPINFO* e) {
    return plat::com::RaiseException(e, "Gauge", "the gauge refuses", E_FAIL);
  };
  auto echo = [](WORD, VARIANT* args, UINT, VARIANT* result, EXCEPINFO*) {
    // A deep copy: the caller clears its argument after the call, and the result must outlast
    // that.
    return plat::VariantCopy(result, &args[0]);
  };
  // The order is visible to callers, because type information numbers functions by their place
  // here: Label's put is 0, its get 1, Add 2 and Secret 5. An entry inserted earlier shifts the
  // rest.
  return {
      MemberDef{"Label", kLabel, MemberKind::kPropPut, VT_EMPTY, {{"", VT_BSTR}}, 0, labelPut},
      MemberDef{"Label", kLabel, MemberKind::kPropGet, VT_BSTR, {}, 0, labelGet},
      MemberDef{"Add", kAdd, MemberKind::kMethod, VT_I4, {{"a", VT_I4}, {"b", VT_I4}}, 0, add},
      MemberDef{"Scale", kScale, MemberKind::kMethod, VT_R8, {{"f", VT_R8}}, 0, scale},
      MemberDef{"SetOn", kSetOn, MemberKind::kMethod, VT_EMPTY, {{"on", VT_BOOL}}, 0, setOn},
      MemberDef{"Secret", kSecret, MemberKind::kMethod, VT_EMPTY, {}, FUNCFLAG_FRESTRICTED,
                nothing},
      MemberDef{"Fail", kFail, MemberKind::kMethod, VT_EMPTY, {}, 0, fail},
      MemberDef{"Echo", kEcho, MemberKind::kMethod, VT_VARIANT, {{"v", VT_VARIANT}}, 0, echo},
      MemberDef{"Value", kValue, MemberKind::kVariable, VT_I4, {}, VARFLAG_FBINDABLE, value},
      MemberDef{"Count", kCount, MemberKind::kVariable, VT_I4, {}, VARFLAG_FREADONLY, count},
  };
}

// The table is built twice, once for the dispatcher and once for the type information. Members
// only stores the this pointer, so calling it during construction reads no state.
Gauge::Gauge() : dispatcher_(Members(this)) {
  // A source interface comes first, so a reader must pick the default one.
  auto events = plat::com::MakeInterfaceInfo(kEventsIid, {});
  auto disp = plat::com::MakeInterfaceInfo(kDispIid, Members(this));
  // GetTypeInfo asks for entry 1, so the dispatch interface must stay second in this list.
  classInfo_ = plat::com::MakeCoClassInfo(
      kClsid, {{events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
               {disp, IMPLTYPEFLAG_FDEFAULT}});
}

Gauge::~Gauge() = default;

HRESULT Gauge::GetTypeInfoCount(UINT* count) {
  *count = 1;
  return S_OK;
}

HRESULT Gauge::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (index != 0) return DISP_E_BADINDEX;
  HREFTYPE ref = 0;
  // Entry 0 describes the events; entry 1 is the interface that Invoke serves.
  HRESULT hr = classInfo_->GetRefTypeOfImplType(1, &ref);
  return FAILED(hr) ? hr : classInfo_->GetRefTypeInfo(ref, out);
}

HRESULT Gauge::GetIDsOfNames(const IID&, const char** names, UINT count, LCID, DISPID* ids) {
  return dispatcher_.GetIDsOfNames(names, count, ids);
}

HRESULT Gauge::Invoke(DISPID member, const IID&, LCID, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  ++invokes;
  // Cleared even when params is null, so the records describe the latest call and not an earlier
  // one.
  lastArgs.clear();
  lastNamed.clear();
  if (params != nullptr) {
    for (UINT i = 0; i < params->cArgs; ++i) {
      // For a text, the 64 bits are its pointer. It does not keep the text alive and dangles once
      // the caller clears the argument.
      lastArgs.push_back(RawArg{params->rgvarg[i].vt, params->rgvarg[i].llVal});
    }
    for (UINT i = 0; i < params->cNamedArgs; ++i) lastNamed.push_back(params->rgdispidNamedArgs[i]);
  }
  return dispatcher_.Invoke(member, flags, params, result, excep, argErr);
}

HRESULT Gauge::GetClassInfo(ITypeInfo** out) {
  // The pointer goes out with its own AddRef, so the caller must release it, and classInfo_ keeps
  // its own reference.
  if (out == nullptr) return E_POINTER;
  *out = classInfo_.Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT Gauge::GetClassID(CLSID* out) {
  *out = kClsid;
  return S_OK;
}

// Everything is read into locals first, so a failed load leaves value, label and dirty as they
// were.
HRESULT Gauge::Load(IStream* stream) {
  int32_t v = 0;
  uint32_t n = 0;
  ULONG got = 0;
  // A short read returns S_FALSE, which is a success code, so the comparison is with S_OK. The
  // limit on n is checked before the text is allocated, so a damaged length cannot demand
  // gigabytes.
  if (stream->Read(&v, 4, &got) != S_OK || stream->Read(&n, 4, &got) != S_OK || n > 4096) {
    return STG_E_READFAULT;
  }
  std::string text(n, '\0');
  if (n != 0 && stream->Read(text.data(), n, &got) != S_OK) return STG_E_READFAULT;
  value = v;
  label = std::move(text);
  dirty = false;
  return S_OK;
}

HRESULT Gauge::Save(IStream* stream, BOOL clearDirty) {
  if (failSave) {
    // Half a state, then the failure: the caller must not keep it.
    stream->Write(&value, 2, nullptr);
    return STG_E_READFAULT;
  }
  uint32_t n = static_cast<uint32_t>(label.size());
  HRESULT hr = stream->Write(&value, 4, nullptr);
  if (SUCCEEDED(hr)) hr = stream->Write(&n, 4, nullptr);
  if (SUCCEEDED(hr) && n != 0) hr = stream->Write(label.data(), n, nullptr);
  // The dirty mark goes only after every write has succeeded and the caller has asked for it, so
  // saving a copy can leave it set.
  if (SUCCEEDED(hr) && clearDirty) dirty = false;
  return hr;
}

HRESULT Gauge::GetSizeMax(uint64_t* size) {
  *size = 8 + label.size();
  return S_OK;
}

HRESULT Gauge::InitNew() {
  value = 0;
  label.clear();
  return S_OK;
}

HRESULT Gauge::GetPages(CAUUID* pages) {
  if (failPages) return E_FAIL;
  pages->cElems = 1;
  // The array passes to the caller, who frees it with CoTaskMemFree.
  pages->pElems = static_cast<GUID*>(plat::CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  pages->pElems[0] = kPageClsid;
  return S_OK;
}

void Register() {
  plat::com::RegisterClass(kClsid, [](const IID& iid, void** out) {
    auto g = plat::com::New<Gauge>();
    // Recorded before QueryInterface, so Last moves to the new gauge even when the requested
    // interface is refused.
    LastRef() = g;
    return g->QueryInterface(iid, out);
  });
  plat::com::RegisterClass(kPageClsid, [](const IID& iid, void** out) {
    // The temporary reference ends with this statement, so only the one in out keeps the page; if
    // the interface is refused, the page is gone.
    return plat::com::New<Page>()->QueryInterface(iid, out);
  });
}

// A borrowed pointer: it is null after Forget, and it takes no reference for the caller.
Gauge* Last() { return LastRef().Get(); }
void Forget() { LastRef().Reset(); }

HWND PageEdit(const plat::com::PropertyFrame& frame) {
  // Checking the parent ensures that a field belonging to another frame is not returned.
  return plat::GetParent(g_pageEdit) == frame.window ? g_pageEdit : 0;
}

}  // namespace test_gauge
