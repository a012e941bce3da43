// Late binding built from a member table: the type information callers
// read, Invoke's argument order, named put, counts, coercion and
// exceptions, and the class table.
#include <gtest/gtest.h>

#include "platform/com/dispatch_builder.h"
#include "platform/com/tests/test_gauge.h"

namespace {

using plat::com::OutstandingTypeDescs;

// Each test starts with a fresh gauge made through the class table. Calls go in through IDispatch
// as a late-bound caller makes them, and the raw gauge pointer shows what the object received and
// did.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    ASSERT_EQ(plat::CoCreateInstance(test_gauge::kClsid, IDispatch::iid, disp.OutVoid()), S_OK);
    // Last must be read before Forget drops the record. After that, disp holds the reference that
    // keeps gauge valid.
    gauge = test_gauge::Last();
    test_gauge::Forget();
  }
  // args is in rgvarg order, so the last declared parameter comes first. The vector holds shallow
  // copies, and the clear after the call frees any text the test allocated, so a test must not use
  // or clear that VARIANT again. result stays with the test.
  HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               bool named = false, EXCEPINFO* e = nullptr, UINT* argErr = nullptr) {
    DISPID put = DISPID_PROPERTYPUT;
    // With named set, the one named argument is DISPID_PROPERTYPUT, the mark a put needs on its
    // value. It applies to rgvarg[0].
    DISPPARAMS p{args.empty() ? nullptr : args.data(), named ? &put : nullptr,
                 static_cast<UINT>(args.size()), named ? 1u : 0u};
    HRESULT hr = disp->Invoke(id, GUID{}, LOCALE_USER_DEFAULT, flags, &p, result, e, argErr);
    for (auto& a : args) plat::VariantClear(&a);
    return hr;
  }
  static VARIANT I4(int32_t v) {
    VARIANT x;
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }

  ComPtr<IDispatch> disp;
  test_gauge::Gauge* gauge = nullptr;
};

TEST_F(Dispatch, ClassTableCreatesOnlyWhatItHolds) {
  ComPtr<IUnknown> u;
  CLSID other = test_gauge::kClsid;
  // Flips one bit of the last byte, 0x66 to 0x67, so a lookup that compared only part of the id
  // would wrongly find the gauge.
  other.Data4[7] ^= 1;
  EXPECT_EQ(plat::CoCreateInstance(other, IUnknown::iid, u.OutVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(u);
  EXPECT_FALSE(plat::com::RegisterClass(CLSID{}, [](const IID&, void**) { return S_OK; }));
  // The object answers its interfaces, and each is the same object.
  auto unk1 = disp.As<IUnknown>();
  // COM identity can only be tested on IUnknown: pointers to two different interfaces of one
  // object may differ, but both must lead to the same IUnknown.
  auto unk2 = disp.As<IPersistStreamInit>().As<IUnknown>();
  EXPECT_EQ(unk1.Get(), unk2.Get());
  EXPECT_TRUE(disp.As<IOleObject>());
  EXPECT_FALSE(disp.As<IStream>());
}

TEST_F(Dispatch, ArgumentsArriveLastFirstAndAreCoercedToTheirDeclaredTypes) {
  VARIANT r;
  // Add(a = 2, b = 30): rgvarg holds (b, a); a comes as a text.
  VARIANT a;
  a.vt = VT_BSTR;
  a.bstrVal = plat::BstrFromGbk("2");
  ASSERT_EQ(Call(test_gauge::kAdd, DISPATCH_METHOD, {I4(30), a}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  // The handler reads lVal directly, so 2 + 30 = 32 shows that the text "2" became an I4 before
  // the handler ran.
  EXPECT_EQ(r.lVal, 32);
  ASSERT_EQ(gauge->lastArgs.size(), 2u);
  // The gauge records its arguments before the dispatcher converts them, so b's I4 is at 0 and a's
  // original text type at 1.
  EXPECT_EQ(gauge->lastArgs[0].vt, VT_I4);
  EXPECT_EQ(gauge->lastArgs[1].vt, VT_BSTR);

  // A VT_I1 1 reaches a VARIANT_BOOL parameter as VARIANT_TRUE.
  VARIANT one;
  one.vt = VT_I1;
  one.cVal = 1;
  ASSERT_EQ(Call(test_gauge::kSetOn, DISPATCH_METHOD, {one}, nullptr), S_OK);
  // The handler compares with VARIANT_TRUE, which is -1, so an unconverted 1 would leave on false.
  EXPECT_TRUE(gauge->on);
  // VARIANT parameters take the value as it comes.
  VARIANT big;
  big.vt = VT_I8;
  // 2^40 does not fit in 32 bits, so a detour through I4 would show up as an error or a changed
  // value.
  big.llVal = int64_t{1} << 40;
  ASSERT_EQ(Call(test_gauge::kEcho, DISPATCH_METHOD, {big}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I8);
  EXPECT_EQ(r.llVal, int64_t{1} << 40);

  // 99 is no index of a two-argument call, so the 0 found below must have been written by Invoke.
  UINT argErr = 99;
  VARIANT bad;
  bad.vt = VT_BSTR;
  bad.bstrVal = plat::BstrFromGbk("x");
  EXPECT_EQ(Call(test_gauge::kAdd, DISPATCH_METHOD, {bad, I4(1)}, &r, false, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);  // the rgvarg index: the last argument
  // Still 1 from the first Add: a failed conversion stops the call before the handler runs, and so
  // does the wrong argument count below.
  EXPECT_EQ(gauge->count, 1);
  EXPECT_EQ(Call(test_gauge::kAdd, DISPATCH_METHOD, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(gauge->count, 1);
}

TEST_F(Dispatch, PutNeedsItsNamedArgumentAndReadOnlyVariablesRefuseIt) {
  VARIANT r;
  // Without the DISPID_PROPERTYPUT name the put is refused, and value keeps its initial 0.
  EXPECT_EQ(Call(test_gauge::kValue, DISPATCH_PROPERTYPUT, {I4(7)}, nullptr, false),
            DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(gauge->value, 0);
  ASSERT_EQ(Call(test_gauge::kValue, DISPATCH_PROPERTYPUT, {I4(7)}, nullptr, true), S_OK);
  ASSERT_EQ(gauge->lastNamed.size(), 1u);
  EXPECT_EQ(gauge->lastNamed[0], DISPID_PROPERTYPUT);
  ASSERT_EQ(Call(test_gauge::kValue, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.lVal, 7);
  EXPECT_EQ(Call(test_gauge::kCount, DISPATCH_PROPERTYPUT, {I4(1)}, nullptr, true),
            DISP_E_MEMBERNOTFOUND);
  // The argument count is right here; the name alone makes the method call fail.
  EXPECT_EQ(Call(test_gauge::kAdd, DISPATCH_METHOD, {I4(1), I4(2)}, &r, true),
            DISP_E_NONAMEDARGS);
  EXPECT_EQ(Call(99, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
  // A text property: "泵1" goes in and comes back.
  VARIANT t;
  t.vt = VT_BSTR;
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the 1 would become part of \xc3.
  t.bstrVal = plat::BstrFromGbk("\xb1\xc3" "1");
  ASSERT_EQ(Call(test_gauge::kLabel, DISPATCH_PROPERTYPUT, {t}, nullptr, true), S_OK);
  ASSERT_EQ(Call(test_gauge::kLabel, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(plat::GbkFromBstr(r.bstrVal), "\xb1\xc3" "1");
  // Call clears only the arguments, so the text returned in r has to be freed here.
  plat::VariantClear(&r);
}

TEST_F(Dispatch, AnExceptionFillsExcepInfoAndNames) {
  EXCEPINFO e;
  VARIANT r;
  // The return value says only that an exception was raised; the member's own error code travels
  // in scode.
  EXPECT_EQ(Call(test_gauge::kFail, DISPATCH_METHOD, {}, &r, false, &e), DISP_E_EXCEPTION);
  EXPECT_EQ(plat::GbkFromBstr(e.bstrDescription), "the gauge refuses");
  EXPECT_EQ(e.scode, E_FAIL);
  plat::FreeExcepInfo(&e);
  // FreeExcepInfo also resets the structure, so no freed pointer stays behind.
  EXPECT_EQ(e.bstrSource, nullptr);

  // The member's name comes first and its parameter names follow. "add" finds "Add" although the
  // case differs, and "b" yields its position, 1, because a is 0.
  const char* names[] = {"add", "b"};
  DISPID ids[2];
  ASSERT_EQ(disp->GetIDsOfNames(GUID{}, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], test_gauge::kAdd);
  EXPECT_EQ(ids[1], 1);
  const char* unknown[] = {"Nope"};
  EXPECT_EQ(disp->GetIDsOfNames(GUID{}, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
}

TEST_F(Dispatch, TypeInformationDescribesTheMembers) {
  // Every descriptor fetched below must go back through its Release call; the last check compares
  // the count with this one.
  long before = OutstandingTypeDescs();
  auto pci = disp.As<IProvideClassInfo>();
  ASSERT_TRUE(pci);
  ComPtr<ITypeInfo> cls;
  ASSERT_EQ(pci->GetClassInfo(cls.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->cImplTypes, 2);
  EXPECT_TRUE(attr->guid == test_gauge::kClsid);
  cls->ReleaseTypeAttr(attr);
  int32_t flags = 0;
  ASSERT_EQ(cls->GetImplTypeFlags(0, &flags), S_OK);
  // Both entries carry the default flag, so a reader looking for the callable interface must also
  // rule out FSOURCE. That leaves entry 1.
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  ASSERT_EQ(cls->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  EXPECT_EQ(cls->GetImplTypeFlags(2, &flags), TYPE_E_ELEMENTNOTFOUND);
  HREFTYPE ref = 0;
  // A reference handle has meaning only for the type information that issued it, so cls has to
  // resolve it too.
  ASSERT_EQ(cls->GetRefTypeOfImplType(1, &ref), S_OK);
  ComPtr<ITypeInfo> itf;
  ASSERT_EQ(cls->GetRefTypeInfo(ref, itf.Out()), S_OK);

  ASSERT_EQ(itf->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  // Label's put and get are two functions; with Add, Scale, SetOn, Secret, Fail and Echo that
  // makes eight.
  EXPECT_EQ(attr->cFuncs, 8);  // functions first, in table order
  EXPECT_EQ(attr->cVars, 2);
  itf->ReleaseTypeAttr(attr);
  FUNCDESC* f = nullptr;
  ASSERT_EQ(itf->GetFuncDesc(2, &f), S_OK);  // Add, after Label's put and get
  EXPECT_EQ(f->memid, test_gauge::kAdd);
  EXPECT_EQ(f->funckind, FUNC_DISPATCH);
  EXPECT_EQ(f->invkind, INVOKE_FUNC);
  ASSERT_EQ(f->cParams, 2);
  EXPECT_EQ(f->lprgelemdescParam[1].tdesc.vt, VT_I4);
  EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_I4);
  itf->ReleaseFuncDesc(f);
  ASSERT_EQ(itf->GetFuncDesc(5, &f), S_OK);  // Secret
  EXPECT_EQ(f->wFuncFlags, FUNCFLAG_FRESTRICTED);
  itf->ReleaseFuncDesc(f);
  EXPECT_EQ(itf->GetFuncDesc(8, &f), TYPE_E_ELEMENTNOTFOUND);
  VARDESC* v = nullptr;
  // Variables have their own numbering from 0, apart from the functions: Value is 0 and Count is
  // 1.
  ASSERT_EQ(itf->GetVarDesc(1, &v), S_OK);  // Count
  EXPECT_EQ(v->memid, test_gauge::kCount);
  EXPECT_EQ(v->varkind, VAR_DISPATCH);
  EXPECT_EQ(v->wVarFlags, VARFLAG_FREADONLY);
  EXPECT_EQ(v->elemdescVar.tdesc.vt, VT_I4);
  itf->ReleaseVarDesc(v);

  BSTR names[4] = {};
  UINT n = 0;
  ASSERT_EQ(itf->GetNames(test_gauge::kAdd, names, 4, &n), S_OK);
  // One name for the member and one for each parameter: Add, a, b. The caller owns the returned
  // texts.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(plat::GbkFromBstr(names[0]), "Add");
  EXPECT_EQ(plat::GbkFromBstr(names[2]), "b");
  for (UINT i = 0; i < n; ++i) plat::SysFreeString(names[i]);
  // The put's value has no name: only the member's name comes back.
  ASSERT_EQ(itf->GetNames(test_gauge::kLabel, names, 4, &n), S_OK);
  EXPECT_EQ(n, 1u);
  plat::SysFreeString(names[0]);
  // With room for one name, n reports the one written, not the three that exist.
  ASSERT_EQ(itf->GetNames(test_gauge::kAdd, names, 1, &n), S_OK);
  EXPECT_EQ(n, 1u);
  plat::SysFreeString(names[0]);
  EXPECT_EQ(itf->GetNames(1234, names, 4, &n), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(OutstandingTypeDescs(), before);
}

}  // namespace
