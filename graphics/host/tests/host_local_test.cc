// The local-tag services of the data requests against a project, and the
// requests the routine leaves alone (unknown codes, a bad guard, no
// wrapper), sent to a plain host window; no daemon, no library loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphics/host/host_dispatch.h"
#include "graphics/host/tests/host_window.h"

namespace host_local_test {
namespace {

namespace ext = apiwrap::ext;
using host_test::HostWindow;
using host_test::P;
using host_test::Send;

t_localtag LocalRow(const char* name, uint8_t type, const char* init) {
  t_localtag r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, name);
  strcpy(r.initValue, init);
  r.valueType = type;
  r.system = 1;
  return r;
}

class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    prj_.tags.Add(LocalRow("@suser", VT_STRING, "op1"));
    prj_.tags.Add(LocalRow("@dwpower", VT_INT32, "5"));
    prj_.values.Build(prj_.tags);
    host_.ctx = {&api_, &prj_};
  }
  ext::CQelApi api_;  // no library: only the local services work
  CPrjData prj_;
  HostWindow host_;
};

TEST_F(Local, ValuesReadBackOnlyForDefinedNames) {
  CHostLink link(host_.Hwnd());
  CBaseVal v;
  memset(&v, 0, sizeof(v));
  ASSERT_EQ(link.ReadLocalVal("@dwpower", &v), 0);
  EXPECT_EQ(v.value.i32, 5);
  EXPECT_EQ(v.type, VT_INT32);
  v.value.i32 = 42;
  v.quality = 3;
  ASSERT_EQ(link.WriteLocalVal("@dwpower", &v), 0);
  CBaseVal back;
  memset(&back, 0, sizeof(back));
  ASSERT_EQ(link.ReadLocalVal("@dwpower", &back), 0);
  EXPECT_EQ(0, memcmp(&back, &v, sizeof(v)));

  CVarVal s;
  memset(&s, 0, sizeof(s));
  ASSERT_EQ(link.ReadLocalVar("@suser", &s), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.length), "op1");
  s.length = 5;
  memcpy(s.data, "admin", 6);
  ASSERT_EQ(link.WriteLocalVar("@suser", &s), 0);
  CVarVal sb;
  ASSERT_EQ(link.ReadLocalVar("@suser", &sb), 0);
  EXPECT_EQ(0, memcmp(&sb, &s, sizeof(s)));

  // Names not defined, or in the other map: 1, nothing added.
  EXPECT_EQ(link.WriteLocalVal("nobody", &v), 1);
  EXPECT_EQ(link.ReadLocalVal("nobody", &back), 1);
  EXPECT_EQ(link.ReadLocalVal("@suser", &back), 1);
  EXPECT_EQ(link.WriteLocalVar("@dwpower", &s), 1);
  EXPECT_EQ(link.ReadLocalVal("@dwpower", nullptr), 1);
  EXPECT_EQ(prj_.values.NumCount(), 1u);

  // A host without a project answers 1 to each, acknowledged.
  host_.ctx.prj = nullptr;
  EXPECT_EQ(Send(host_.Hwnd(), HSV_READLOCALVAL, {P("@dwpower"), P(&back)}).dwAck, HMIREQ_ACK);
  EXPECT_EQ(link.ReadLocalVal("@dwpower", &back), 1);
}

TEST_F(Local, TagDefinitionEdges) {
  t_localtag out;
  memset(&out, 0x5A, sizeof(out));
  const t_localtag untouched = out;
  struct Case {
    int32_t index;
    bool null_out;
    int expected;
  };
  for (const Case c : {Case{-1, false, 1}, Case{2, false, 1}, Case{0, true, 1}, Case{1, false, 0}}) {
    SCOPED_TRACE(c.index);
    CHostLink link(host_.Hwnd());
    EXPECT_EQ(link.LocalTagDef(c.index, c.null_out ? nullptr : &out), c.expected);
  }
  EXPECT_EQ(0, memcmp(&out, prj_.tags.Row(1), sizeof(out)));
  t_localtag second = untouched;
  EXPECT_EQ(CHostLink(host_.Hwnd()).LocalTagDef(2, &second), 1);
  EXPECT_EQ(0, memcmp(&second, &untouched, sizeof(second)));
}

TEST_F(Local, UnservedRequestsAreLeftAlone) {
  EXPECT_TRUE(IsHostServiceCode(HSV_TAGGETATTR) && IsHostServiceCode(HSV_READLOCALVAR));
  EXPECT_FALSE(IsHostServiceCode(2896) || IsHostServiceCode(2925));

  // Codes outside the services: not acknowledged, the result kept.
  for (int32_t code : {2896, 2925, static_cast<int32_t>(PIC_GETTAGVAL), static_cast<int32_t>(PICN_GOTOPIC)}) {
    const HmiRequest rec = Send(host_.Hwnd(), code, {}, 55);
    EXPECT_EQ(rec.dwAck, 0u) << code;
    EXPECT_EQ(rec.nResult, 55) << code;
  }

  // No wrapper, or a guard that does not match: the record untouched.
  HmiArgBlock block{};
  CBaseVal v{};
  block.slot[0] = P("@dwpower");
  block.slot[1] = P(&v);
  HmiRequest rec{};
  rec.nCode = HSV_READLOCALVAL;
  rec.dwAck = 0x1234;
  rec.nResult = 66;
  rec.pArg = reinterpret_cast<intptr_t>(&block);
  const HmiRequest before = rec;
  plat::SendMessageA(host_.Hwnd(), WM_HMIREQUEST, HmiGuardOf(&rec) ^ 1, reinterpret_cast<LPARAM>(&rec));
  EXPECT_EQ(0, memcmp(&rec, &before, sizeof(rec))) << "bad guard";
  EXPECT_EQ(v.type, 0);
  host_.ctx.api = nullptr;
  plat::SendMessageA(host_.Hwnd(), WM_HMIREQUEST, HmiGuardOf(&rec), reinterpret_cast<LPARAM>(&rec));
  EXPECT_EQ(0, memcmp(&rec, &before, sizeof(rec))) << "no wrapper";
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(DispatchHostRequest(HostContext{&api_, &prj_}, 0, 0), 0) << "no record at all";

  // The same request, guarded and with a wrapper: served.
  host_.ctx.api = &api_;
  plat::SendMessageA(host_.Hwnd(), WM_HMIREQUEST, HmiGuardOf(&rec), reinterpret_cast<LPARAM>(&rec));
  EXPECT_EQ(rec.dwAck, HMIREQ_ACK);
  EXPECT_EQ(rec.nResult, 0);
  EXPECT_EQ(v.value.i32, 5);

  // A request that needs arguments but carries no block: acknowledged, 1.
  HmiRequest bare{};
  bare.nCode = HSV_READREAL;
  bare.nResult = 9;
  ASSERT_TRUE(CHostLink::SendRecord(&bare, host_.Hwnd()));
  EXPECT_EQ(bare.nResult, 1);
}

}  // namespace
}  // namespace host_local_test
