// Chart plug-ins with real test libraries: binding and its refusals, the
// plug-in folder policy, the object's window, host and state hand-over,
// its stored form, the configuration exchange and script method calls.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "graphics/model/draw_plugin.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "script/tests/vm_test_util.h"
#include "graphics/doc/tests/model_fixture.h"
#include "graphics/protocol/hmi_request.h"
#include "common/mem_file.h"
#include "platform/dynlib/dynlib.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;

std::string Lib(const char* variant) { return plat::InProgramFolder(std::string("tplug_") + variant + ".so"); }

// The test library's own exports, for looking inside it.
struct Probe {
  // Opens the same library file that the code under test loads and relies on both sharing one
  // loaded instance; only then do the recorded messages and the settings made here concern the
  // plug-in being tested.
  explicit Probe(const char* variant) {
    plat::HMODULE m = plat::LoadLibrary(Lib(variant).c_str());
    EXPECT_NE(m, nullptr) << plat::LastLoadError();
    codes = reinterpret_cast<int (*)(int*, int)>(plat::GetProcAddress(m, "TPlug_Codes"));
    reset = reinterpret_cast<void (*)()>(plat::GetProcAddress(m, "TPlug_Reset"));
    setDialog = reinterpret_cast<void (*)(int, int)>(plat::GetProcAddress(m, "TPlug_SetDialog"));
    setCfgLength = reinterpret_cast<void (*)(int)>(plat::GetProcAddress(m, "TPlug_SetCfgLength"));
    cfg = reinterpret_cast<void (*)(char*, int)>(plat::GetProcAddress(m, "TPlug_Cfg"));
    lastCall = reinterpret_cast<void (*)(AdnCallBlock*)>(plat::GetProcAddress(m, "TPlug_LastCall"));
    setReturn = reinterpret_cast<void (*)(const AdnValue*)>(plat::GetProcAddress(m, "TPlug_SetReturn"));
    hosts = reinterpret_cast<void (*)(HWND*, HWND*)>(plat::GetProcAddress(m, "TPlug_Hosts"));
    fire = reinterpret_cast<int (*)(HWND, int, int)>(plat::GetProcAddress(m, "TPlug_FireEvent"));
    // Has to come last, once the pointers are filled in. It also drops whatever earlier tests, or
    // an Attach made before this probe, have left in the library's record.
    reset();
  }
  std::vector<int> Codes() {
    int buf[64];
    int n = codes(buf, 64);
    // The library may report more codes than the buffer holds, so the count is capped at 64 before
    // it is used as the end of the range.
    return std::vector<int>(buf, buf + std::min(n, 64));
  }
  std::string Cfg() {
    char buf[256];
    cfg(buf, sizeof buf);
    return buf;
  }
  int (*codes)(int*, int);
  void (*reset)();
  void (*setDialog)(int, int);
  void (*setCfgLength)(int);
  void (*cfg)(char*, int);
  void (*lastCall)(AdnCallBlock*);
  void (*setReturn)(const AdnValue*);
  void (*hosts)(HWND*, HWND*);
  int (*fire)(HWND, int, int);
};

// Two kinds of refusal are kept apart: -1 when no library could be loaded from the path, -2 when
// one was loaded but did not pass as a plug-in. After a -2 the object must be as if nothing had
// been loaded, with no function pointers and no table rows.
TEST(PlugInDll, LoadRefusesWhatIsNotASoundPlugin) {
  PlugInDll dll;
  EXPECT_EQ(dll.Load(nullptr), -1);
  EXPECT_EQ(dll.Load(""), -1);
  const std::string missing = plat::InProgramFolder("tplug_missing.so");
  EXPECT_EQ(dll.Load(missing.c_str()), -1);
  // 256 characters: longer than a path may be, whatever it names.
  std::string longPath = "/" + std::string(250, 'a') + "/x.so";
  // 1 + 250 + 5 characters; the check guards the test itself, so that the refusal is really tried
  // at the limit.
  ASSERT_EQ(longPath.size(), 256u);
  EXPECT_EQ(dll.Load(longPath.c_str()), -1);

  EXPECT_EQ(dll.Load(Lib("noenum").c_str()), -2);
  EXPECT_FALSE(dll.IsBound());
  EXPECT_EQ(dll.getPlugInfo, nullptr);
  EXPECT_EQ(dll.Load(Lib("badcheck").c_str()), -2);
  EXPECT_FALSE(dll.IsBound());
  EXPECT_EQ(dll.interfaces.size(), 0u);
}

uint64_t g_clockCalls = 0;
// Gives 1000, 1001 and so on, a different value at each call, and counts the calls so that a test
// can tell whether the clock was read.
uint64_t CountingClock() { return 1000 + g_clockCalls++; }

TEST(PlugInDll, TablesTakeTheReturnedCountWithinWhatWasAsked) {
  // The clock is shared by every PlugInDll, which is why the test ends by setting it back to null;
  // otherwise later tests would go on using the counter.
  PlugInDll::SetClock(&CountingClock);
  PlugInDll dll;
  ASSERT_EQ(dll.Load(Lib("good").c_str()), 0);
  EXPECT_EQ(g_clockCalls, 1u);  // the challenge came from the clock
  EXPECT_EQ(dll.interfaces.size(), 4u);
  EXPECT_EQ(dll.events.size(), 1u);
  EXPECT_EQ(dll.enums.size(), 1u);
  EXPECT_EQ(dll.ObjectName(), "tplug_good_4.0");
  EXPECT_EQ(dll.path, Lib("good"));
  // Method names match without regard to case but only in full: "getVALUE" is found, "GetValu" is
  // not.
  ASSERT_NE(dll.FindMethod("getVALUE"), nullptr);
  EXPECT_EQ(dll.FindMethod("GetValue")->item[0].first, 1);
  EXPECT_EQ(dll.FindMethod("ret")->item[0].first, 4);
  EXPECT_EQ(dll.FindMethod("GetValu"), nullptr);

  // Loading into an object that is already bound replaces the old tables; the four rows of the
  // previous library must not show through. The smaller of the reported and the returned count
  // wins, here 1.
  ASSERT_EQ(dll.Load(Lib("short").c_str()), 0);  // reports 2, returns 1
  EXPECT_EQ(dll.info.nInterfaces, 1);
  EXPECT_EQ(dll.interfaces.size(), 1u);
  ASSERT_EQ(dll.Load(Lib("over").c_str()), 0);  // 5 returned for 2 asked
  EXPECT_EQ(dll.info.nInterfaces, 2);
  EXPECT_EQ(dll.interfaces.size(), 2u);
  // A name that fills its field is read within 31 bytes.
  EXPECT_NE(dll.FindMethod(std::string(31, 'n').c_str()), nullptr);
  // A query longer than the field is not cut to fit, or 32 letters would match the 31-letter name.
  EXPECT_EQ(dll.FindMethod(std::string(32, 'N').c_str()), nullptr);
  dll.Unload();
  EXPECT_FALSE(dll.IsBound());
  EXPECT_EQ(dll.interfaces.size(), 0u);
  PlugInDll::SetClock(nullptr);
}

TEST(PluginPath, OnlyBareNamesFromThePluginFolder) {
  struct Case {
    const char* stored;
    const char* want;  // "" refused
  } cases[] = {
      {"C:\\p\\ym_trend.dll", "/plug/ym_trend.so"},
      {"/opt/x/ym_trend.so", "/plug/ym_trend.so"},
      {"ym_bar_r.DLL", "/plug/ym_bar_r.so"},
      {"ym-pie.r.so", "/plug/ym-pie.r.so"},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
      {"", ""},
      {"C:\\p\\", ""},
      {"a b.so", ""},
      {"\xB2\xE5\xBC\xFE.so", ""},  // not ASCII
      {"x;rm.so", ""},
  };
  // The stored path is cut after its last slash or backslash, a .dll ending in either case becomes
  // .so, and the rest is put behind the plug-in folder. The check comes after the cut: "a/.." is
  // reduced to ".." and refused, while the inner dot of "ym-pie.r.so" is kept.
  for (const Case& c : cases) EXPECT_EQ(PluginPathFor(c.stored, "/plug/"), c.want) << c.stored;
  // A missing slash after the folder is added, but an empty folder refuses the name instead of
  // leaving it to be looked up elsewhere.
  EXPECT_EQ(PluginPathFor("a.so", "/plug"), "/plug/a.so");
  EXPECT_EQ(PluginPathFor("a.so", ""), "");
}

TEST(PluginArchive, PathThenStateLengthThenBytes) {
  CDrawPlugin p;
  p.dllPath = "C:\\p\\ym_trend.dll";
  // The fields of a default object, written by hand: two empty texts, four zero coordinates,
  // eleven 32-bit values, another empty text and a zero action count. The plug-in's own part
  // follows them.
  Builder base;
  base.text("").text("").f64(0).f64(0).f64(0).f64(0);
  base.u32(0).u32(0).u32(1).u32(0).u32(0).u32(0xFFFFFF).u32(0).u32(1).u32(0).u32(0).u32(0);
  base.text("").u16(0);
  auto store = [](CDrawObj& o) { return modelfix::StoreFields(o); };
  Builder empty = base;
  empty.text("C:\\p\\ym_trend.dll").u32(0);
  EXPECT_EQ(store(p), empty.b);
  // stateLength is not set here, yet 3 is expected: the length written is the size of the buffer.
  p.state.Write("abc", 3);
  Builder three = base;
  three.text("C:\\p\\ym_trend.dll").u32(3).raw({'a', 'b', 'c'});
  EXPECT_EQ(store(p), three.b);

  // Round trip, and a state above 1024 bytes.
  std::string big(3000, 'z');
  // Write appends to the three bytes already there, hence 3003 after loading and not 3000.
  p.state.Write(big.data(), big.size());
  const Bytes first = modelfix::StoreList(p);
  auto back = modelfix::LoadOne(first);
  ASSERT_NE(back, nullptr);
  auto* q = static_cast<CDrawPlugin*>(back.get());
  EXPECT_EQ(q->dllPath, p.dllPath);
  EXPECT_EQ(q->stateLength, 3003);
  EXPECT_EQ(modelfix::StoreList(*q), first);

  // A negative length, or one beyond the stream, is an archive error.
  for (uint32_t bad : {0x80000000u, 0xFFFFFFFFu, 4u}) {
    Builder b = base;
    b.text("x.so").u32(bad).raw({1, 2, 3});
    CDrawPlugin r;
    plat::Archive ar(b.b, ModelClassTable());
    EXPECT_THROW(r.Serialize(ar), plat::ArchiveError) << bad;
  }
}

// A view window that routes plug-in events to the picture's objects.
class View : public plat::WndObject {
 public:
  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != WM_HMIREQUEST) return false;
    *result = 0;
    HmiRequest* rec = HmiRequestFrom(w, l);
    // Other requests count as handled but get no acknowledgement, so their sender can tell that
    // nobody took them.
    if (rec == nullptr || rec->nCode != PLG_EVENT) return true;
    routed = pic->FindPlugin(rec->nSenderId);
    eventWord = reinterpret_cast<const AdnEventBlock*>(rec->pArg)->value.i32;
    rec->dwAck = HMIREQ_ACK;
    return true;
  }
  CPicObj* pic = nullptr;
  CDrawObj* routed = nullptr;
  int32_t eventWord = 0;
};

class PluginObject : public ::testing::Test {
 protected:
  // Builds the surroundings an Attach needs: a host window, and a view inside a parent. The view
  // gets its picture before it starts to receive messages, and the picture gets a first layer
  // because Add puts its objects there.
  void SetUp() override {
    base_ = plat::WindowCount();
    host_ = plat::CreatePlainWindow(0, RECT{0, 0, 10, 10});
    parent_ = plat::CreatePlainWindow(0, RECT{0, 0, 1000, 800});
    view_ = plat::CreateWindowExA(0, "#plain", "", plat::WS_CHILD, 0, 0, 800, 600, parent_, 1000, nullptr);
    ASSERT_NE(view_, 0u);
    viewObj_.pic = &pic_;
    plat::SetWindowObject(view_, &viewObj_);
    pic_.EnsureLayer();
    ctx_.picture = &pic_;
    ctx_.view = view_;
    ctx_.host = host_;
  }
  // The order matters. Plug-in windows go while their view still exists, then the objects; the
  // view's message handler is detached before the parent takes the view down with it, so no late
  // message reaches the fixture's members.
  void TearDown() override {
    ReleaseWindows(pic_);
    pic_.layers.clear();
    plat::SetWindowObject(view_, nullptr);
    plat::DestroyWindow(parent_);
    plat::DestroyWindow(host_);
    EXPECT_EQ(plat::WindowCount(), base_);
  }
  // The picture owns the new object. The returned pointer stays good while further objects are
  // added, since only the owning pointers move, and ends when the layers are cleared.
  CDrawPlugin* Add(const char* dllPath, CFrect pos = CFrect(10, 10, 110, 60)) {
    auto p = std::make_unique<CDrawPlugin>();
    p->dllPath = dllPath;
    p->position = pos;
    CDrawPlugin* raw = p.get();
    pic_.layers[0]->objects.push_back(std::move(p));
    return raw;
  }
  size_t base_ = 0;
  HWND host_ = 0, parent_ = 0, view_ = 0;
  View viewObj_;
  CPicObj pic_;
  ObjContext ctx_{};
};

TEST_F(PluginObject, AttachCreatesNumberedWindowsAndHandsOverHostAndState) {
  Probe probe("good");
  // Neither folder has to exist: only the file name counts, so this Windows path and the other one
  // below lead to the same test library.
  CDrawPlugin* a = Add("C:\\Program Files\\sceno\\tplug_good.dll");
  CDrawPlugin* b = Add("/elsewhere/tplug_good.so", CFrect(200, 10, 300, 60));
  b->state.Write("saved", 5);
  b->stateLength = 5;
  EXPECT_EQ(a->Attach(&ctx_, kRunModeRun), 0);
  EXPECT_EQ(b->Attach(&ctx_, kRunModeEdit), 0);
  HWND wa = a->plugWnd.Handle();
  HWND wb = b->plugWnd.Handle();
  ASSERT_NE(wa, 0u);
  ASSERT_NE(wb, 0u);
  // Window numbers start at 1 and follow the order of attaching, whatever the mode; nextPluginId
  // is the next free one.
  EXPECT_EQ(plat::GetDlgCtrlID(wa), 1);
  EXPECT_EQ(plat::GetDlgCtrlID(wb), 2);
  EXPECT_EQ(pic_.nextPluginId, 3);
  EXPECT_EQ(plat::GetClassName(wa), "tplug_good_4.0");
  EXPECT_TRUE(plat::IsWindowEnabled(wa));
  EXPECT_FALSE(plat::IsWindowEnabled(wb));  // the editor's plug-ins take no input
  // A repeated Attach answers 1 and leaves the plug-in alone: the list below holds one PLG_SETHOST
  // for each window, not a third.
  EXPECT_EQ(a->Attach(&ctx_, kRunModeRun), 1);
  // No state: no PLG_LOADCFG; stored state: sent after the host.
  EXPECT_EQ(probe.Codes(), (std::vector<int>{PLG_SETHOST, PLG_SETHOST, PLG_LOADCFG}));
  EXPECT_EQ(probe.Cfg(), "saved");
  HWND host = 0, ctrl = 0;
  probe.hosts(&host, &ctrl);
  EXPECT_EQ(host, host_);
  EXPECT_EQ(ctrl, view_);

  // Each window's event reaches its own object.
  EXPECT_EQ(probe.fire(wb, 1, 77), 1);
  EXPECT_EQ(viewObj_.routed, b);
  EXPECT_EQ(viewObj_.eventWord, 77);
  probe.fire(wa, 1, 5);
  EXPECT_EQ(viewObj_.routed, a);
  // Only the low 16 bits of a sender's number select the object: 0x10002 is window 2. Number 3 is
  // still unused.
  EXPECT_EQ(pic_.FindPlugin(0x10002), b);
  EXPECT_EQ(pic_.FindPlugin(3), nullptr);

  size_t windows = plat::WindowCount();
  ReleaseWindows(pic_);
  // Both plug-in windows are gone while the parent, the view and the host remain.
  EXPECT_EQ(plat::WindowCount(), windows - 2);
  EXPECT_EQ(a->window, nullptr);
}

TEST_F(PluginObject, NoLibraryNoWindowAndNothingStored) {
  // The first three names are turned down as names, the fourth has no file, and the last is a
  // library that fails the check; the object must look the same after each.
  for (const char* path : {"", "..", "a b.so", "tplug_missing.so", "tplug_badcheck.so"}) {
    CDrawPlugin* p = Add(path);
    EXPECT_EQ(p->Attach(&ctx_, kRunModeRun), 0) << path;
    EXPECT_EQ(p->window, nullptr);
    EXPECT_EQ(p->context.view, 0u);  // the context is not kept either
    // The stored path is kept, so saving the picture does not lose a plug-in that this machine
    // lacks.
    EXPECT_EQ(p->dllPath, path);
    EXPECT_EQ(p->ShowPropPage(view_), 0);
  }
  // Five failed attempts have used up no number.
  EXPECT_EQ(pic_.nextPluginId, 1);
}

// The exchange takes three messages: show the dialog, ask for the length, fetch the bytes. A
// failure at any step has to leave the state as it was, and only a complete answer gives 1.
TEST_F(PluginObject, ConfigurationExchangeKeepsStateOnlyOnASoundAnswer) {
  Probe probe("good");
  CDrawPlugin* p = Add("tplug_good.so");
  ASSERT_EQ(p->Attach(&ctx_, kRunModeEdit), 0);
  auto stateText = [&] { return std::string(p->state.Bytes().begin(), p->state.Bytes().end()); };

  // The first argument is the dialog's result, where 1 means cancelled; the second says whether
  // the plug-in acknowledges the request at all.
  probe.setDialog(1, 1);  // cancelled
  EXPECT_EQ(p->ShowPropPage(view_), 0);
  probe.setDialog(0, 0);  // not acknowledged
  EXPECT_EQ(p->ShowPropPage(view_), 0);
  probe.setDialog(0, 1);
  for (int lie : {-1, 1000}) {  // a length the buffer cannot hold
    probe.setCfgLength(lie);
    EXPECT_EQ(p->ShowPropPage(view_), 0) << lie;
    EXPECT_EQ(stateText(), "");
  }
  // Ends the false lengths, so the library reports its real one again: "edited configuration" is
  // 20 bytes.
  probe.setCfgLength(INT_MIN);
  EXPECT_EQ(p->ShowPropPage(view_), 1);
  EXPECT_EQ(stateText(), "edited configuration");
  EXPECT_EQ(p->stateLength, 20);
  std::vector<int> codes = probe.Codes();
  ASSERT_GE(codes.size(), 4u);
  // Only the tail is compared, because the failed attempts above have left codes of their own in
  // front of it.
  EXPECT_EQ(std::vector<int>(codes.end() - 3, codes.end()),
            (std::vector<int>{PLG_CONFIGDLG, PLG_GETCFGSIZE, PLG_GETCFG}));

  ActItem rows[kMaxActItems];
  ActList acts{0, rows};
  ASSERT_EQ(p->GetActionList(&acts), 2);
  EXPECT_EQ(rows[0].kind, kEventPlugin);
  EXPECT_EQ(rows[0].flags, 0x200u);
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  ASSERT_EQ(p->GetPropList(&list), 8);
  EXPECT_EQ(items[3].id, kPropPage);
  EXPECT_EQ(items[3].kind, 10u);
  // Row 6 is the width, 110 - 10 = 100, with a minimum of 4.
  EXPECT_EQ(items[6].kind, 0x100u);
  EXPECT_EQ(items[6].min, 4);
  EXPECT_EQ(items[6].value, 100);
}

// Blocks of a real script machine for the calls: every Alloc defines one
// more global text of that size (a second load keeps the earlier globals).
class BlockMachine {
 public:
  // Assembles all records so far into one program and loads it again; the newest global is the
  // last one, and its value is the script address of the block. `size` must be at least 1, since
  // size - 1 would wrap around at 0.
  uint32_t Alloc(size_t size) {
    records_ += ".record 0x10 " + std::to_string(size - 1) + "\n";
    const std::vector<uint8_t> b = vmtest::Asm("ret\n" + records_);
    EXPECT_EQ(vm.Load(b.data(), b.size()), 0);
    VmValue g{};
    EXPECT_TRUE(vm.Global(vm.GlobalCount() - 1, &g));
    return g.u32;
  }
  // Host bytes of `width` at addr inside one block, else null.
  uint8_t* At(uint32_t addr, uint32_t width) {
    uint32_t left = 0;
    uint8_t* p = vm.BlockAt(addr, &left);
    return p != nullptr && width <= left ? p : nullptr;
  }
  CHmiCvm vm;

 private:
  std::string records_;
};

VmValue Val(uint8_t type) {
  VmValue v;
  // Clears the whole value, so setting a narrow member later leaves zeros in the bytes around it.
  std::memset(&v, 0, sizeof v);
  v.type = type;
  return v;
}

class PluginCall : public PluginObject {
 protected:
  // The probe is made after Attach on purpose: its reset drops the PLG_SETHOST, and each test
  // starts with an empty list of codes.
  void SetUp() override {
    PluginObject::SetUp();
    p_ = Add("tplug_good.so");
    ASSERT_EQ(p_->Attach(&ctx_, kRunModeRun), 0);
    probe_.emplace("good");
  }
  uint32_t Text(const char* s) {
    uint32_t a = arena_.Alloc(std::strlen(s) + 1);
    std::memcpy(arena_.At(a, std::strlen(s) + 1), s, std::strlen(s) + 1);
    return a;
  }
  // Lays the values out as CallMethod expects them: first the address of the method's name, then
  // the wanted type with the address for the result, then the parameters. A call with three
  // parameters thus passes five values.
  int Call(const char* method, uint8_t wanted, uint32_t resultAddr, std::vector<VmValue> params = {}) {
    std::vector<VmValue> v{Val(0x10), Val(wanted)};
    v[0].u32 = Text(method);
    v[1].u32 = resultAddr;
    v.insert(v.end(), params.begin(), params.end());
    return p_->CallMethod(v.data(), static_cast<int>(v.size()), &arena_.vm);
  }
  CDrawPlugin* p_ = nullptr;
  std::optional<Probe> probe_;
  BlockMachine arena_;
};

TEST_F(PluginCall, UnknownNamesSendNothingAndNamesMatchWithoutCase) {
  uint32_t out = arena_.Alloc(8);
  EXPECT_EQ(Call("NoSuchMethod", VMT_INT, out), 0);
  EXPECT_TRUE(probe_->Codes().empty());
  AdnValue ret{};
  ret.type = ADN_DOUBLE;
  ret.f64 = 3.9;
  probe_->setReturn(&ret);
  ASSERT_EQ(Call("GETvalue", VMT_INT, out), 1);
  int32_t i = 0;
  // The result is read back through the script address, which shows that it was written into the
  // machine's own memory. 3.9 arrives as 3 because the conversion to an integer cuts the fraction.
  std::memcpy(&i, arena_.At(out, 4), 4);
  EXPECT_EQ(i, 3);
  ASSERT_EQ(Call("getvalue", VMT_FLOAT, out), 1);
  float f = 0;
  std::memcpy(&f, arena_.At(out, 4), 4);
  EXPECT_EQ(f, 3.9f);
  // Two codes for three calls: the unknown method never reached the plug-in.
  EXPECT_EQ(probe_->Codes(), (std::vector<int>{PLG_INVOKE, PLG_INVOKE}));

  // Addresses the arena cannot map: nothing sent, nothing written.
  EXPECT_EQ(Call("GetValue", VMT_INT, 0xDEAD0000u), 0);
  uint32_t tiny = arena_.Alloc(2);
  EXPECT_EQ(Call("GetValue", VMT_INT, tiny), 0);  // 4 bytes wanted
  // A reference parameter is checked like the result: address 12 lies in no block, so the call is
  // dropped before the plug-in could be handed a bad pointer.
  VmValue badRef = Val(0x20 | VMT_INT);
  badRef.u32 = 12;
  EXPECT_EQ(Call("GetValue", VMT_INT, out, {badRef}), 0);
  EXPECT_EQ(Call("GetValue", 12, out), 0);  // no such type
  std::vector<VmValue> one{Val(0x10)};
  one[0].u32 = Text("GetValue");
  // A name without a result entry is too short to be a call.
  EXPECT_EQ(p_->CallMethod(one.data(), 1, &arena_.vm), 0);
  // The five refused calls have added nothing to the two good ones.
  EXPECT_EQ(probe_->Codes().size(), 2u);
}

TEST_F(PluginCall, ThreeParametersFillTheBlockAndReferencesBecomePointers) {
  uint32_t out = arena_.Alloc(8);
  VmValue a = Val(VMT_INT);
  a.i32 = 7;
  VmValue b = Val(VMT_DOUBLE);
  b.f64 = 1.5;
  VmValue c = Val(VMT_SHORT);
  c.i16 = -2;
  ASSERT_EQ(Call("Sum3", VMT_INT, out, {a, b, c}), 1);
  AdnCallBlock got;
  probe_->lastCall(&got);
  // The block's second word is its count, the three parameters plus one. Slots of 16 bytes begin
  // at offset 16, and slot 0 stays zero, so the parameters start at 32. Each slot has its type
  // first and its value at offset 8: 7, then 1.5 as 0x3FF8000000000000, then -2 as FE FF without
  // sign extension.
  uint8_t want[512] = {0x03, 0x00, 0x04, 0x00};
  const uint8_t slot1[16] = {0x04, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t slot2[16] = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  const uint8_t slot3[16] = {0x02, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0};
  std::memcpy(want + 32, slot1, 16);
  std::memcpy(want + 48, slot2, 16);
  std::memcpy(want + 64, slot3, 16);
  // All 512 bytes are compared, so the padding and the unused slots have to be zero as well.
  EXPECT_EQ(std::memcmp(&got, want, 512), 0);

  // A reference parameter reaches the plug-in as a pointer into the arena.
  uint32_t buf = arena_.Alloc(8);
  VmValue ref = Val(0x10 | VMT_CHAR);
  ref.u32 = buf;
  ASSERT_EQ(Call("SetName", VMT_INT, out, {ref}), 1);
  probe_->lastCall(&got);
  EXPECT_EQ(got.slot[1].type, 0x10);
  EXPECT_EQ(got.slot[1].ptr, arena_.At(buf, 1));
  // The plug-in has written "ok" through that pointer, straight into the script's buffer; nothing
  // is copied back after the call.
  EXPECT_STREQ(reinterpret_cast<const char*>(arena_.At(buf, 3)), "ok");

  // 31 values fit the block, 32 do not.
  std::vector<VmValue> many(29, a);
  EXPECT_EQ(Call("Ret", VMT_INT, out, many), 1);
  probe_->lastCall(&got);
  EXPECT_EQ(got.count, 30);
  many.push_back(a);
  size_t sent = probe_->Codes().size();
  EXPECT_EQ(Call("Ret", VMT_INT, out, many), 0);
  EXPECT_EQ(probe_->Codes().size(), sent);
}

TEST(PluginResult, OneRowPerConversion) {
  // Copies just the bytes of `v` into a zeroed slot, so the type of each literal matters: it must
  // have the width its type code stands for.
  auto slot = [](uint16_t type, auto v) {
    AdnValue s{};
    s.type = type;
    std::memcpy(s.raw, &v, sizeof v);
    return s;
  };
  struct Case {
    AdnValue from;
    unsigned wanted;
    int width;
    uint64_t bits;  // what lands in the result, little-endian
  };
  auto f32 = [](float f) { uint32_t u; std::memcpy(&u, &f, 4); return uint64_t{u}; };
  auto f64 = [](double d) { uint64_t u; std::memcpy(&u, &d, 8); return u; };
  // Wide integers keep their low bytes: 300 becomes 44 as one byte and 70000 becomes 4464 as two.
  // Doubles cut toward zero, -3.9 to -3, and stop at the limits of the type. A float of 5e9 goes
  // through 64 bits first, so as an unsigned 32-bit result it wraps to 705032704 instead of
  // stopping at the largest value.
  const Case cases[] = {
      {slot(ADN_DOUBLE, 3.9), ADN_INT, 4, 3},
      {slot(ADN_DOUBLE, -3.9), ADN_INT, 4, 0xFFFFFFFD},
      {slot(ADN_DOUBLE, 3.9), ADN_FLOAT, 4, f32(3.9f)},
      {slot(ADN_DOUBLE, 1e300), ADN_INT, 4, 0x7FFFFFFF},  // saturates
      {slot(ADN_DOUBLE, std::nan("")), ADN_INT, 4, 0},
      {slot(ADN_FLOAT, 5e9f), ADN_UINT, 4, static_cast<uint32_t>(5000000000ll)},  // through 64 bits
      {slot(ADN_DOUBLE, 300.7), ADN_UCHAR, 1, 300 & 0xFF},
      {slot(ADN_INT, 0x12345678), ADN_CHAR, 1, 0x78},
      {slot(ADN_CHAR, int8_t{-5}), ADN_SHORT, 2, 0xFFFB},
      {slot(ADN_UCHAR, uint8_t{250}), ADN_SHORT, 2, 250},
      {slot(ADN_DOUBLE, 70000.2), ADN_USHORT, 2, 70000 & 0xFFFF},
      {slot(ADN_SHORT, int16_t{-2}), ADN_INT, 4, 0xFFFFFFFE},
      {slot(ADN_USHORT, uint16_t{65535}), ADN_INT, 4, 65535},
      {slot(ADN_INT64, int64_t{0x100000005}), ADN_INT, 4, 5},
      {slot(ADN_INT, -7), ADN_FLOAT, 4, f32(-7.0f)},
      {slot(ADN_UINT, 4000000000u), ADN_FLOAT, 4, f32(4000000000.0f)},
      {slot(ADN_INT64, int64_t{1} << 40), ADN_DOUBLE, 8, f64(1099511627776.0)},
      {slot(ADN_FLOAT, 2.5f), ADN_DOUBLE, 8, f64(2.5)},
      {slot(ADN_DOUBLE, 2.25), ADN_DOUBLE, 8, f64(2.25)},
      {slot(ADN_SHORT, int16_t{-3}), ADN_INT64, 8, static_cast<uint64_t>(int64_t{-3})},
      {slot(ADN_DOUBLE, -1e300), ADN_INT64, 8, static_cast<uint64_t>(INT64_MIN)},
      {slot(ADN_INT64, int64_t{-9}), ADN_INT64, 8, static_cast<uint64_t>(int64_t{-9})},
      {slot(0x14, 0xFFFFFFFFu), ADN_INT64, 8, 0xFFFFFFFF},  // a pointer type: its unsigned word
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    int w = ConvertAdnResult(c.from, c.wanted, out);
    EXPECT_EQ(w, c.width) << c.from.type << "->" << c.wanted;
    // Starts from zero so that only the returned width is compared; the rest of `out` is never
    // filled.
    uint64_t got = 0;
    std::memcpy(&got, out, static_cast<size_t>(w));
    EXPECT_EQ(got, c.bits) << c.from.type << "->" << c.wanted;
  }
  uint8_t out[8];
  // A result type that does not exist gives width 0, which tells the caller that there is nothing
  // to store.
  EXPECT_EQ(ConvertAdnResult(slot(ADN_INT, 1), 9, out), 0);
}

}  // namespace
