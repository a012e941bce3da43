// Script calls into a control: the members read from its type information,
// lookups by kind, script values converted into arguments, and the call
// itself with the arguments last first and a named put.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics/model/draw_ocx.h"
#include "graphics/model/method_list.h"
#include "platform/com/tests/test_gauge.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using plat::com::MemberDef;
using plat::com::MemberKind;

// Script memory of one block at address 0x1000.
class OneBlock : public ScriptMemory {
 public:
  explicit OneBlock(std::string bytes) : bytes_(std::move(bytes)) {}
  uint8_t* Block(uint32_t addr, uint32_t* left) override {
    // Both ends are checked, so the address just past the last byte already gives null. left
    // counts from addr to the end: with "abc" at 0x1000, address 0x1001 leaves 2. On null, left is
    // not written.
    if (addr < 0x1000 || addr >= 0x1000 + bytes_.size()) return nullptr;
    *left = static_cast<uint32_t>(0x1000 + bytes_.size() - addr);
    return reinterpret_cast<uint8_t*>(bytes_.data()) + (addr - 0x1000);
  }

 private:
  std::string bytes_;
};

VmValue Int(int32_t v) {
  VmValue x{};
  x.type = VMT_INT;
  x.i32 = v;
  return x;
}
// The type byte is taken as given, so it can carry pointer or array flags or an unknown base type
// such as 9. The bits are raw as well: a double is passed as its bit pattern, not as a number.
VmValue Typed(uint8_t type, uint64_t bits) {
  VmValue x{};
  x.type = type;
  x.u64 = bits;
  return x;
}
VmValue Float(float f) {
  VmValue x{};
  x.type = VMT_FLOAT;
  x.f32 = f;
  return x;
}

// A control whose interface has two variables, one read-only, and no
// functions.
const CLSID kTwoVars{0x6A0C1E60, 0x2B7D, 0x4E19, {0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// Offers type information only. Its members can be listed but not called, as Invoke always
// refuses.
class TwoVars final : public plat::com::Object<IDispatch, IProvideClassInfo> {
 public:
  TwoVars() {
    // A can be read and written and gives two entries, B is read-only and gives one, and Hidden is
    // restricted and gives none, which makes the three the test expects.
    std::vector<MemberDef> members = {
        MemberDef{"A", 1, MemberKind::kVariable, VT_R8, {}, 0, nullptr},
        MemberDef{"B", 2, MemberKind::kVariable, VT_BSTR, {}, VARFLAG_FREADONLY, nullptr},
        MemberDef{"Hidden", 3, MemberKind::kVariable, VT_I4, {}, VARFLAG_FRESTRICTED, nullptr}};
    info_ = plat::com::MakeCoClassInfo(
        kTwoVars, {{plat::com::MakeInterfaceInfo(IID{}, members), IMPLTYPEFLAG_FDEFAULT}});
  }
  // No type information is offered through IDispatch, so a list can be loaded only through
  // GetClassInfo below.
  HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT GetClassInfo(ITypeInfo** out) override {
    *out = info_.Get();
    // The caller receives a reference of its own to release. Without this AddRef that release
    // would use up the one info_ holds.
    info_->AddRef();
    return S_OK;
  }

 private:
  ComPtr<ITypeInfo> info_;
};

class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    plat::com::RegisterClass(kTwoVars, [](const IID& iid, void** out) {
      return plat::com::New<TwoVars>()->QueryInterface(iid, out);
    });
    // Taken before the list is loaded. Tests compare against this count later to show that every
    // type description fetched while loading was given back.
    descs_ = plat::com::OutstandingTypeDescs();
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    ASSERT_TRUE(wnd_.CreateControl(test_gauge::kClsid, plat::WS_CHILD, {0, 0, 9, 9}, view_, -1));
    gauge_ = test_gauge::Last();
    // The list reads its members through this window, so it must be set before LoadFromControl,
    // which fails without it.
    list_.controlWnd = &wnd_;
    ASSERT_TRUE(list_.LoadFromControl());
  }
  void TearDown() override {
    // The control goes before its parent window. The list is destructed only later, with the
    // fixture, so its cleanup runs when the control window no longer exists.
    wnd_.Destroy();
    test_gauge::Forget();
    plat::DestroyWindow(view_);
  }
  HWND view_ = 0;
  COcxWnd wnd_;
  test_gauge::Gauge* gauge_ = nullptr;
  CMethodList list_;
  long descs_ = 0;
};

TEST_F(Methods, MembersOfTheDefaultInterface) {
  // Kinds are the usual automation flags: 1 a method, 2 a property get, 4 a property put. The
  // value of a put has no name of its own, and the expected placeholder differs between a put
  // declared as a function and one derived from a variable.
  struct Want {
    const char* name;
    uint32_t kind;
    std::vector<std::pair<const char*, VARTYPE>> params;
  };
  // Functions in order (the restricted one left out), then the variables'
  // gets and puts.
  const Want want[] = {
      {"Label", 4, {{"(Property Value)", VT_BSTR}}},
      {"Label", 2, {}},
      {"Add", 1, {{"a", VT_I4}, {"b", VT_I4}}},
      {"Scale", 1, {{"f", VT_R8}}},
      {"SetOn", 1, {{"on", VT_BOOL}}},
      {"Fail", 1, {}},
      {"Echo", 1, {{"v", VT_VARIANT}}},
      {"Value", 2, {}},
      {"Value", 4, {{"(strProperty Value)", VT_I4}}},
      {"Count", 2, {}},
  };
  // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(list_.entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const CMethodInfo& e = *list_.entries[i];
    EXPECT_EQ(e.name, want[i].name) << i;
    EXPECT_EQ(e.invokeKind, want[i].kind) << i;
    ASSERT_EQ(e.params.size(), want[i].params.size()) << i;
    for (size_t p = 0; p < e.params.size(); ++p) {
      EXPECT_EQ(e.params[p]->name, want[i].params[p].first);
      EXPECT_EQ(e.params[p]->type, want[i].params[p].second);
    }
  }
  // Entry 7 is the get of Value and entry 9 the get of Count, so the flag is seen to follow the
  // individual variable.
  EXPECT_EQ(list_.entries[7]->flags, kMethodBindable);
  EXPECT_EQ(list_.entries[9]->flags, 0u);
  EXPECT_TRUE(list_.iid == test_gauge::kDispIid);  // not the source interface listed first
  EXPECT_EQ(list_.Find("Secret", 1), nullptr);
  // Kind 2 skips the put listed first; 4 finds no put of a read-only value.
  ASSERT_NE(list_.Find("Label", 2), nullptr);
  EXPECT_EQ(list_.Find("Label", 2)->invokeKind, 2u);
  // Asked for kind 1, Find still answers with the put, which is the first entry listed under
  // Label.
  EXPECT_EQ(list_.Find("Label", 1)->invokeKind, 4u);
  EXPECT_EQ(list_.Find("Count", 4), nullptr);
  EXPECT_EQ(list_.Find("label", 2), nullptr);  // byte-wise
  EXPECT_EQ(plat::com::OutstandingTypeDescs(), descs_);
}

TEST_F(Methods, TwoVariablesOneReadOnlyGiveThreeEntries) {
  COcxWnd other;
  ASSERT_TRUE(other.CreateControl(kTwoVars, plat::WS_CHILD, {0, 0, 9, 9}, view_, -1));
  CMethodList l;
  l.controlWnd = &other;
  ASSERT_TRUE(l.LoadFromControl());
  ASSERT_EQ(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[0]->name, "A");
  EXPECT_EQ(l.entries[0]->invokeKind, 2u);
  EXPECT_EQ(l.entries[1]->invokeKind, 4u);
  EXPECT_EQ(l.entries[1]->params[0]->type, VT_R8);
  EXPECT_EQ(l.entries[2]->name, "B");
  EXPECT_EQ(l.entries[2]->invokeKind, 2u);
  // Destroyed here because TearDown knows only wnd_, and before the count below, so that it is
  // compared with nothing of this control left.
  other.Destroy();
  EXPECT_EQ(plat::com::OutstandingTypeDescs(), descs_);

  CMethodList none;
  // No control window was set, so there is nothing to read members from.
  EXPECT_FALSE(none.LoadFromControl());
}

TEST_F(Methods, CallsPassArgumentsLastFirstAndPutsNameTheirValue) {
  const VmValue ab[] = {Int(2), Int(3)};
  ASSERT_TRUE(list_.PrepareCall("Add", ab, 2, 1, nullptr));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(list_.result.vt, VT_I4);
  EXPECT_EQ(list_.result.lVal, 5);
  ASSERT_EQ(gauge_->lastArgs.size(), 2u);
  // Automation takes arguments in reverse, so the script's second value, 3, arrives at index 0.
  // The mask keeps the 32 bits that belong to a VT_I4; the rest of the field is not part of the
  // value.
  EXPECT_EQ(gauge_->lastArgs[0].bits & 0xFFFFFFFF, 3u);
  EXPECT_EQ(gauge_->lastArgs[1].bits & 0xFFFFFFFF, 2u);
  EXPECT_TRUE(gauge_->lastNamed.empty());

  const VmValue seven[] = {Int(7)};
  ASSERT_TRUE(list_.PrepareCall("Value", seven, 1, 4, nullptr));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(gauge_->value, 7);
  ASSERT_EQ(gauge_->lastNamed.size(), 1u);
  // Automation requires the new value of a property put to be named with this id; the method call
  // above must pass no named argument.
  EXPECT_EQ(gauge_->lastNamed[0], DISPID_PROPERTYPUT);
  ASSERT_TRUE(list_.PrepareCall("Value", nullptr, 0, 2, nullptr));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(list_.result.lVal, 7);

  // Declared types first: an int reaches Scale(double) and SetOn(bool).
  const VmValue three[] = {Int(3)};
  ASSERT_TRUE(list_.PrepareCall("Scale", three, 1, 1, nullptr));
  // The type is right before Invoke runs, which shows that conversion happens while the call is
  // prepared.
  EXPECT_EQ(list_.args[0].vt, VT_R8);
  ASSERT_TRUE(list_.Invoke());
  // The gauge multiplies by its stored value, and the put above left 7 there: 3 * 7 = 21. Moving
  // that put would change this number.
  EXPECT_EQ(list_.result.dblVal, 21.0);
  const VmValue one[] = {Int(1)};
  ASSERT_TRUE(list_.PrepareCall("SetOn", one, 1, 1, nullptr));
  // The parameter is declared VT_BOOL, but the converter produces a one-byte integer; the check on
  // the gauge below shows that it still switches on.
  EXPECT_EQ(list_.args[0].vt, VT_I1);
  ASSERT_TRUE(list_.Invoke());
  EXPECT_TRUE(gauge_->on);
  // A VARIANT parameter takes the value's own type; 64-bit values go whole.
  const VmValue wide[] = {Typed(VMT_INT64, uint64_t{1} << 40)};
  // Bit 40 lies outside the low 32 bits, so a value cut to an int on either way would come back as
  // 0.
  ASSERT_TRUE(list_.PrepareCall("Echo", wide, 1, 1, nullptr));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(list_.result.vt, VT_I8);
  EXPECT_EQ(list_.result.llVal, int64_t{1} << 40);
  const VmValue half[] = {Typed(VMT_DOUBLE, 0)};
  ASSERT_TRUE(list_.PrepareCall("Echo", half, 1, 1, nullptr));
  EXPECT_EQ(list_.args[0].vt, VT_R8);
}

TEST_F(Methods, RefusedPreparationsNeverCallTheControl) {
  // The gauge counts calls, and comparing before and after shows that each refusal came before the
  // control was reached.
  const int before = gauge_->invokes;
  const VmValue one[] = {Int(1)};
  EXPECT_FALSE(list_.PrepareCall("Add", one, 1, 1, nullptr));   // count mismatch
  EXPECT_FALSE(list_.Invoke());                                  // nothing prepared
  EXPECT_FALSE(list_.PrepareCall("Nope", one, 1, 1, nullptr));
  EXPECT_FALSE(list_.PrepareCall("Value", one, 1, 3, nullptr));  // no such kind
  EXPECT_FALSE(list_.PrepareCall("Count", one, 1, 4, nullptr));  // read-only
  // For a text parameter an int is taken as an address in script memory. The block covers only
  // 0x1000 to 0x1002, so 0x9999 finds nothing, and without any memory the same value is refused
  // too.
  const VmValue badText[] = {Typed(VMT_INT, 0x9999)};
  OneBlock mem("abc");
  EXPECT_FALSE(list_.PrepareCall("Label", badText, 1, 4, &mem));  // no block there
  EXPECT_FALSE(list_.PrepareCall("Label", badText, 1, 4, nullptr));
  EXPECT_EQ(gauge_->invokes, before);

  // The control's exception: false, with its description kept until the
  // next call (and freed then or with the list).
  ASSERT_TRUE(list_.PrepareCall("Fail", nullptr, 0, 1, nullptr));
  EXPECT_FALSE(list_.Invoke());
  EXPECT_EQ(list_.lastError, DISP_E_EXCEPTION);
  EXPECT_EQ(plat::GbkFromBstr(list_.excep.bstrDescription), "the gauge refuses");
  ASSERT_TRUE(list_.PrepareCall("Value", nullptr, 0, 2, nullptr));
  // Preparing is enough to clear the exception, so a caller that wants the description has to read
  // it before the next PrepareCall.
  EXPECT_EQ(list_.excep.bstrDescription, nullptr);
}

TEST_F(Methods, TextsGoThroughScriptMemoryBothWays) {
  // "泵1" with a NUL, then bytes of the next variable that must not be read.
  OneBlock mem(std::string("\xb1\xc3" "1\0zz", 6));
  // The array flag marks the value as an address; the plain int further down is read as one in the
  // same way, because the parameter is a text.
  const VmValue addr[] = {Typed(VMT_INT | kTypeArray, 0x1000)};
  ASSERT_TRUE(list_.PrepareCall("Label", addr, 1, 4, &mem));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(gauge_->label, "\xb1\xc3" "1");
  ASSERT_TRUE(list_.PrepareCall("Label", nullptr, 0, 2, &mem));
  ASSERT_TRUE(list_.Invoke());
  ASSERT_EQ(list_.result.vt, VT_BSTR);
  EXPECT_EQ(plat::GbkFromBstr(list_.result.bstrVal), "\xb1\xc3" "1");
  // A text that runs to the end of its block stops there.
  OneBlock open("abc");
  // 0x1001 leaves two bytes, 'b' and 'c', with no NUL among them, so the length given by Block is
  // what ends the text.
  const VmValue tail[] = {Typed(VMT_INT, 0x1001)};
  ASSERT_TRUE(list_.PrepareCall("Label", tail, 1, 4, &open));
  ASSERT_TRUE(list_.Invoke());
  EXPECT_EQ(gauge_->label, "bc");
}

// The built-ins' part after the object was found: member, arguments, call
// and the answer stored through the result address.
class OcxCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    ObjContext ctx{};
    ctx.view = view_;
    // Position and class id must be in place before Attach, which creates the control window from
    // them.
    ocx_.position = CFrect(0, 0, 100, 100);
    ocx_.SetClsid(test_gauge::kClsid);
    ocx_.Attach(&ctx, 1);
    ASSERT_NE(ocx_.ocxWnd, nullptr);
  }
  void TearDown() override {
    ocx_.ReleaseWindow();
    test_gauge::Forget();
    plat::DestroyWindow(view_);
  }
  // 16 bytes at 0x1000: a text at the start, destinations behind it.
  int Call(int kind, const char* name, std::vector<VmValue> values, uint8_t retType,
           uint32_t retAddr = 0x1008) {
    // The destination is passed as a script value too: its type says what to store and its bits
    // say where. The default 0x1008 leaves eight bytes, just enough for a 64-bit integer or a
    // double.
    return CallOcxMember(&ocx_, kind, name, values.data(), static_cast<int>(values.size()),
                         Typed(retType, retAddr), &mem_);
  }
  // addr needs four bytes behind it, so it may lie between 0x1000 and 0x100C; the pointer from
  // Block is used unchecked. memcpy makes alignment irrelevant.
  int32_t IntAt(uint32_t addr) {
    uint32_t left = 0;
    int32_t v = 0;
    std::memcpy(&v, mem_.Block(addr, &left), 4);
    return v;
  }
  HWND view_ = 0;
  CDrawCtrlOcx ocx_;
  // The text takes four bytes with its NUL and letters fill the rest. 0x1008 starts out as "efgh",
  // so a 0 read there later was really stored. The literal is split because "\xc31" would be read
  // as a single escape.
  OneBlock mem_{std::string("\xb1\xc3" "1\0" "abcdefghijkl", 16)};
};

TEST_F(OcxCalls, SetGetAndInvokeStoreTheirAnswers) {
  const uint8_t intPtr = VMT_INT | kTypePointer;
  EXPECT_EQ(Call(4, "Value", {Int(7)}, intPtr), 1);
  EXPECT_EQ(IntAt(0x1008), 0);  // a put answers nothing
  EXPECT_EQ(Call(2, "Value", {}, intPtr), 1);
  EXPECT_EQ(IntAt(0x1008), 7);
  EXPECT_EQ(Call(1, "Add", {Int(2), Int(3)}, intPtr), 1);
  EXPECT_EQ(IntAt(0x1008), 5);
  // A 64-bit destination gets the 32-bit answer widened; a double the value.
  EXPECT_EQ(Call(1, "Add", {Int(-2), Int(0)}, VMT_INT64 | kTypePointer), 1);
  uint32_t left = 0;
  int64_t wide = 0;
  std::memcpy(&wide, mem_.Block(0x1008, &left), 8);
  // The int -2 has to be sign-extended into the eight bytes; zero extension would give 4294967294.
  EXPECT_EQ(wide, -2);
  EXPECT_EQ(Call(1, "Scale", {Float(0.5f)}, VMT_DOUBLE | kTypePointer), 1);
  double d = 0;
  std::memcpy(&d, mem_.Block(0x1008, &left), 8);
  // Uses the 7 stored by the first put of this test: 0.5 * 7 = 3.5.
  EXPECT_EQ(d, 3.5);
}

TEST_F(OcxCalls, TextAnswersAreCopiedBoundedByTheirBlock) {
  EXPECT_EQ(Call(4, "Label", {Typed(VMT_CHAR | kTypeArray, 0x1000)}, VMT_INT | kTypePointer), 1);
  EXPECT_EQ(test_gauge::Last()->label, "\xb1\xc3" "1");
  // Three bytes left at 0x100D: two of the text and the terminator.
  EXPECT_EQ(Call(2, "Label", {}, VMT_CHAR | kTypeArray, 0x100D), 1);
  uint32_t left = 0;
  const uint8_t* p = mem_.Block(0x100D, &left);
  // The limit counts bytes, not characters. The two that fit happen to be one whole GBK character,
  // and the "1" after it is dropped.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), "\xb1\xc3");
  EXPECT_EQ(Call(2, "Label", {}, VMT_CHAR | kTypeArray, 0x1008), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem_.Block(0x1008, &left))),
            "\xb1\xc3" "1");
}

TEST_F(OcxCalls, ErrorNumbers) {
  const uint8_t intPtr = VMT_INT | kTypePointer;
  // An unknown member, a wrong argument count and an exception raised by the control share one
  // number, so a script cannot tell them apart by it.
  EXPECT_EQ(Call(2, "Nope", {}, intPtr), kOcxCallFailed);
  EXPECT_EQ(Call(1, "Add", {Int(1)}, intPtr), kOcxCallFailed);
  EXPECT_EQ(Call(1, "Fail", {}, intPtr), kOcxCallFailed);
  EXPECT_EQ(Call(2, "Value", {}, 9 | kTypePointer), kOcxStoreFailed);
  EXPECT_EQ(Call(2, "Value", {}, VMT_INT), kOcxStoreFailed);        // not an address
  EXPECT_EQ(Call(2, "Value", {}, intPtr, 0x100E), kOcxStoreFailed);  // two bytes left
  // Set directly on the gauge, so this case does not depend on a text passing through script
  // memory first.
  test_gauge::Last()->label = "abc";
  EXPECT_EQ(Call(2, "Label", {}, intPtr), kOcxFetchFailed);  // no number in the text

  CDrawObj plain;
  const VmValue ret = Typed(intPtr, 0x1008);
  EXPECT_EQ(CallOcxMember(&plain, 2, "Value", nullptr, 0, ret, &mem_), kOcxWrongObject);
  CDrawCtrlOcx unattached;
  EXPECT_EQ(CallOcxMember(&unattached, 2, "Value", nullptr, 0, ret, &mem_), kOcxNoWindow);
  // A missing object is not counted as an error: the answer is 0, neither the 1 of a success nor
  // one of the error numbers.
  EXPECT_EQ(CallOcxMember(nullptr, 2, "Value", nullptr, 0, ret, &mem_), 0);
}

TEST(MethodConversion, RowsOfTheTable) {
  // A row gives the declared type, the script value and the expected argument. bits is compared
  // for integer results and real for floating ones; the other field is left 0 and not looked at.
  struct Case {
    const char* what;
    VARTYPE declared;
    VmValue value;
    bool ok;
    VARTYPE vt;     // the argument's type afterwards
    uint64_t bits;  // its value bits (low bytes of the width)
    double real;    // for R4 / R8
  };
  // VT_EMPTY keeps the value's own type. Otherwise floats lose their fraction and then their upper
  // bits: 258.9 becomes 258, or 0x102, and 0x02 as UI1. Narrow unsigned values are widened with
  // their sign bit, so uchar 0x80 gives 0xFF80 as I2. A double overrides the declared type, and
  // the pattern 0x3FF8000000000000 arrives as 1.5.
  const Case cases[] = {
      {"empty char", VT_EMPTY, Typed(VMT_CHAR, 0xFF), true, VT_I1, 0xFF, 0},
      {"empty uchar", VT_EMPTY, Typed(VMT_UCHAR, 0xFF), true, VT_UI1, 0xFF, 0},
      {"empty short", VT_EMPTY, Typed(VMT_SHORT, 0x8001), true, VT_I2, 0x8001, 0},
      {"empty ushort", VT_EMPTY, Typed(VMT_USHORT, 0x8001), true, VT_UI2, 0x8001, 0},
      {"empty int", VT_EMPTY, Int(-5), true, VT_I4, 0xFFFFFFFB, 0},
      {"empty uint", VT_EMPTY, Typed(VMT_UINT, 0x80000000), true, VT_UI4, 0x80000000, 0},
      {"empty float", VT_EMPTY, Float(1.5f), true, VT_R4, 0, 1.5},
      {"empty int64", VT_EMPTY, Typed(VMT_INT64, 0x123456789), true, VT_I8, 0x123456789, 0},
      {"I2 int low 16 bits", VT_I2, Int(0x12345), true, VT_I2, 0x2345, 0},
      {"I2 uchar sign-extended", VT_I2, Typed(VMT_UCHAR, 0x80), true, VT_I2, 0xFF80, 0},
      {"UI2 float truncated", VT_UI2, Float(-2.7f), true, VT_UI2, 0xFFFE, 0},
      {"I4 short sign-extended", VT_I4, Typed(VMT_SHORT, 0xFFFE), true, VT_I4, 0xFFFFFFFE, 0},
      {"UI4 char sign-extended", VT_UI4, Typed(VMT_CHAR, 0x80), true, VT_UI4, 0xFFFFFF80, 0},
      {"I4 float truncated", VT_I4, Float(-7.9f), true, VT_I4, 0xFFFFFFF9, 0},
      {"I4 uint directly", VT_I4, Typed(VMT_UINT, 0xFFFFFFFF), true, VT_I4, 0xFFFFFFFF, 0},
      {"R4 uint taken signed", VT_R4, Typed(VMT_UINT, 0xFFFFFFFF), true, VT_R4, 0, -1},
      {"R4 ushort sign-extended", VT_R4, Typed(VMT_USHORT, 0xFFFF), true, VT_R4, 0, -1},
      {"R8 int widened", VT_R8, Int(3), true, VT_R8, 0, 3},
      {"R8 float", VT_R8, Float(0.25f), true, VT_R8, 0, 0.25},
      {"I1 int low byte", VT_I1, Int(0x1FF), true, VT_I1, 0xFF, 0},
      {"UI1 float truncated", VT_UI1, Float(258.9f), true, VT_UI1, 0x02, 0},
      {"BOOL becomes I1", VT_BOOL, Int(0x101), true, VT_I1, 0x01, 0},
      {"I8 declared: no row", VT_I8, Int(1), false, VT_I8, 0, 0},
      {"DISPATCH declared: no row", VT_DISPATCH, Int(1), false, VT_DISPATCH, 0, 0},
      {"double goes whole", VT_I4, Typed(VMT_DOUBLE, 0x3FF8000000000000), true, VT_R8, 0, 1.5},
      {"unknown base type", VT_I4, Typed(9, 1), false, VT_I4, 0, 0},
  };
  for (const Case& c : cases) {
    VARIANT v;
    // vt works both ways: the converter reads the declared type from it and leaves the argument's
    // actual type there. Nothing else in v is set beforehand.
    v.vt = c.declared;
    EXPECT_EQ(ConvertScriptValue(c.value, &v, nullptr), c.ok) << c.what;
    // After a refusal the contents of v are not checked, so the vt, bits and real of such rows
    // carry no expectation.
    if (!c.ok) continue;
    EXPECT_EQ(v.vt, c.vt) << c.what;
    switch (v.vt) {
      // Signed results are read through the unsigned member of the same width, so that 0xFF
      // compares as 255 and not as -1 against the 64-bit bits.
      case VT_I1: case VT_UI1: EXPECT_EQ(v.bVal, c.bits) << c.what; break;
      case VT_I2: case VT_UI2: EXPECT_EQ(v.uiVal, c.bits) << c.what; break;
      case VT_I4: case VT_UI4: EXPECT_EQ(v.ulVal, c.bits) << c.what; break;
      case VT_I8: EXPECT_EQ(v.ullVal, c.bits) << c.what; break;
      // Exact comparison works because the expected reals, such as -1, 0.25 and 1.5, have exact
      // binary forms.
      case VT_R4: EXPECT_EQ(v.fltVal, c.real) << c.what; break;
      case VT_R8: EXPECT_EQ(v.dblVal, c.real) << c.what; break;
      // A successful row whose type has no case above would otherwise pass without its value being
      // compared.
      default: ADD_FAILURE() << c.what;
    }
  }
}

}  // namespace
