// Scripts calling an ActiveX control of their picture: byte code on the
// picture's script machine reaches the test control through the built-ins
// that read, write and call its members.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graphics/model/draw_ocx.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/model/method_list.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/pic_obj.h"
#include "script/tests/vm_test_util.h"
#include "platform/com/tests/test_gauge.h"
#include "platform/wnd/wnd.h"

namespace {

using vmtest::Call;
using vmtest::G;
using vmtest::I;
using vmtest::SameCell;
using vmtest::Str;

class OcxScript : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    pic_.EnsureLayer();
    auto add = [this](CDrawObj* o, const char* name) {
      o->name = name;
      o->position = CFrect(0, 0, 100, 100);
      pic_.layers[0]->objects.emplace_back(o);
    };
    gauge_ = new CDrawCtrlOcx;
    gauge_->SetClsid(test_gauge::kClsid);
    add(gauge_, "g1");
    auto* cold = new CDrawCtrlOcx;  // never attached: no control window
    cold->SetClsid(test_gauge::kClsid);
    add(cold, "cold");
    add(new CDrawRect, "r1");
    ctx_.picture = &pic_;
    ctx_.owner = pic_.layers[0]->objects.back().get();
    ctx_.view = view_;
    gauge_->Attach(&ctx_, kRunModeRun);
    ASSERT_NE(gauge_->ocxWnd, nullptr);
    control_ = test_gauge::Last();
    ASSERT_NE(control_, nullptr);
  }
  void TearDown() override {
    ReleaseWindows(pic_);
    pic_.layers.clear();
    test_gauge::Forget();
    plat::DestroyWindow(view_);
  }
  // Loads code (then ret) with the records as globals into a fresh machine
  // of the picture and runs it.
  int Run(const std::string& code, const std::string& records) {
    vm_ = std::make_unique<CHmiCvm>();
    vm_->SetContext(ctx_);
    EXPECT_EQ(vmtest::LoadText(*vm_, code + "ret\n" + records), 0) << code;
    return vm_->Run(0);
  }
  std::string GBytes(int i) {
    VmValue g{};
    EXPECT_TRUE(vm_->Global(static_cast<size_t>(i), &g));
    uint32_t left = 0;
    const uint8_t* p = vm_->BlockAt(g.u32, &left);
    return p ? std::string(reinterpret_cast<const char*>(p), left) : std::string();
  }
  int32_t GInt(int i) {
    const std::string b = GBytes(i);
    int32_t v = 0;
    if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
    return v;
  }

  HWND view_ = 0;
  CPicObj pic_;
  CDrawCtrlOcx* gauge_ = nullptr;
  test_gauge::Gauge* control_ = nullptr;
  ObjContext ctx_{};
  std::unique_ptr<CHmiCvm> vm_;
};

TEST_F(OcxScript, SetThenGetAProperty) {
  // SetVal Value 7 into g2's answer, then GetVal Value into g3.
  const std::string code = Call(1201, {G(0), G(1), G(2), I(7)}, true) + Call(1200, {G(0), G(1), G(3)}, true);
  const std::string recs = Str("g1", 3) + Str("Value", 6) + ".record 0x14 1\n.record 0x14 1\n";
  ASSERT_EQ(Run(code, recs), kRunEnded);
  EXPECT_TRUE(SameCell(vm_->Accumulator(), vmtest::Int(1)));
  EXPECT_EQ(control_->value, 7);
  EXPECT_EQ(GInt(3), 7);
}

TEST_F(OcxScript, InvokeAMethodWithItsArguments) {
  const std::string recs = Str("g1", 3) + Str("Add", 4) + ".record 0x14 1\n";
  ASSERT_EQ(Run(Call(1202, {G(0), G(1), G(2), I(2), I(3)}, true), recs), kRunEnded);
  EXPECT_TRUE(SameCell(vm_->Accumulator(), vmtest::Int(1)));
  EXPECT_EQ(GInt(2), 5);
  EXPECT_EQ(control_->count, 1);
}

TEST_F(OcxScript, ATextAnswerIsCopiedBoundedIntoACharArray) {
  control_->label = "\xb1\xc3" "1";  // 泵1 in GBK
  const std::string code = Call(1200, {G(0), G(1), G(2)}, true) + Call(1200, {G(0), G(1), G(3)}, true);
  // g2 holds the text whole; g3 has room for two bytes and the terminator.
  const std::string recs = Str("g1", 3) + Str("Label", 6) + Str("zzzzzzz", 8) + Str("zz", 3);
  ASSERT_EQ(Run(code, recs), kRunEnded);
  EXPECT_EQ(GBytes(2), std::string("\xb1\xc3" "1\0zzz\0", 8));
  EXPECT_EQ(GBytes(3), std::string("\xb1\xc3\0", 3));
}

TEST_F(OcxScript, FailuresStopTheRunWithTheirNumbers) {
  struct Case {
    const char* what;
    std::string code;
    std::string records;
    int want;
  };
  const std::string ret = ".record 0x14 1\n";
  const Case cases[] = {
      {"not an ActiveX object", Call(1200, {G(0), G(1), G(2)}, true), Str("r1", 3) + Str("Value", 6) + ret,
       kOcxWrongObject},
      {"a control without a window", Call(1200, {G(0), G(1), G(2)}, true),
       Str("cold", 5) + Str("Value", 6) + ret, kOcxNoWindow},
      {"an unknown member", Call(1200, {G(0), G(1), G(2)}, true), Str("g1", 3) + Str("Nope", 5) + ret,
       kOcxCallFailed},
      {"a wrong argument count", Call(1202, {G(0), G(1), G(2), I(2)}, true), Str("g1", 3) + Str("Add", 4) + ret,
       kOcxCallFailed},
      {"an answer type above 8", Call(1200, {G(0), G(1), "pushi t=0x29 a=4"}, true),
       Str("g1", 3) + Str("Value", 6), kOcxStoreFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.code, c.records), kRunBuiltinFailed) << c.what;
    EXPECT_EQ(vm_->LastBuiltinFailure(), c.want) << c.what;
  }
  // None of these reached the control's Add.
  EXPECT_EQ(control_->count, 0);
  // An object nobody bears answers 0 and the run goes on.
  ASSERT_EQ(Run(Call(1200, {G(0), G(1), G(2)}, true), Str("nobody", 7) + Str("Value", 6) + ret), kRunEnded);
  EXPECT_TRUE(SameCell(vm_->Accumulator(), vmtest::Int(0)));
}

}  // namespace
