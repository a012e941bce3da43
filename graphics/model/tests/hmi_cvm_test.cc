// The picture built-ins run from byte code on the real model (rectangles, a
// text, a group, buttons, an edit field, the test plug-in), with a view and
// a host window that answer from tables and keep a copy of every request.
#include "graphics/model/hmi_cvm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/value_records.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/doc/draw_group.h"
#include "graphics/model/draw_plugin.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_obj.h"
#include "script/tests/vm_test_util.h"
#include "script/vm_builtins.h"
#include "graphics/protocol/hmi_request.h"
#include "platform/dynlib/dynlib.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using vmtest::Call;
using vmtest::D;
using vmtest::G;
using vmtest::I;
using vmtest::P;
using vmtest::SameCell;
using vmtest::Str;

// One request as the partner saw it: the code, the argument slots and the
// texts and bytes they pointed to, copied while the request was on.
struct Seen {
  int32_t code = 0;
  // Filled for HSV_CTRL (11 slots) and PICN_POPUPPIC (6 slots) and empty for the other codes.
  // Slots that held pointers are kept as plain numbers: compare them, but don't follow them, as
  // the memory may be gone once the request is over.
  std::vector<uint64_t> slots;
  // In slot order. For HSV_CTRL these are the ip, device and tag, then the command data.
  std::vector<std::string> texts;
  // Set by HSV_WRITELOCALVAL alone, as var is by HSV_WRITELOCALVAR; for other codes both stay
  // zeroed.
  CBaseVal val{};
  CVarVal var{};
};

// A view or host window: answers tag and local values from its tables,
// accepts writes when told to, answers device control with fixed outputs.
class Partner : public plat::WndObject {
 public:
  // Tells the sender how it went in two ways: nResult carries the answer, and dwAck says that
  // somebody handled the request at all. Known codes are logged in seen even when the answer is a
  // refusal.
  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != WM_HMIREQUEST) return false;
    *result = 0;
    HmiRequest* rec = HmiRequestFrom(w, l);
    // The message is taken but nothing is logged, because there is no record to read or to answer
    // in.
    if (rec == nullptr) return true;
    Seen s;
    s.code = rec->nCode;
    const auto* block = reinterpret_cast<const HmiArgBlock*>(rec->pArg);
    const auto text = [](uint64_t slot) { return std::string(HmiSlotAsPtr<const char>(slot)); };
    // Refusal is the starting answer, so a name missing from the tables reports 1 without any code
    // of its own; the cases below set 0 on success.
    rec->nResult = 1;
    switch (rec->nCode) {
      case PIC_GETTAGVAL:
      case HSV_READLOCALVAL: {
        s.texts = {text(block->slot[0])};
        // A miss leaves the caller's value in slot 1 untouched, which lets the tests see that
        // nothing is written for an unknown tag.
        auto it = vals.find(s.texts[0]);
        if (it != vals.end()) {
          *HmiSlotAsPtr<CBaseVal>(block->slot[1]) = it->second;
          rec->nResult = 0;
        }
        break;
      }
      case PIC_GETTAGVARVAL:
      case HSV_READLOCALVAR: {
        s.texts = {text(block->slot[0])};
        auto it = vars.find(s.texts[0]);
        if (it != vars.end()) {
          *HmiSlotAsPtr<CVarVal>(block->slot[1]) = it->second;
          rec->nResult = 0;
        }
        break;
      }
      case HSV_WRITELOCALVAL:
        s.texts = {text(block->slot[0])};
        // Copied by value, because the test looks at it after the run, when the sender's record
        // may no longer exist.
        s.val = *HmiSlotAsPtr<const CBaseVal>(block->slot[1]);
        // A refused write is still logged below, so the size of seen tells whether a request was
        // sent, not whether it succeeded.
        rec->nResult = accept ? 0 : 1;
        break;
      case HSV_WRITELOCALVAR:
        s.texts = {text(block->slot[0])};
        s.var = *HmiSlotAsPtr<const CVarVal>(block->slot[1]);
        rec->nResult = accept ? 0 : 1;
        break;
      case HSV_CTRL: {
        s.slots.assign(block->slot, block->slot + 11);
        // The data text is built from a pointer and the count in slot 5, as command bytes may hold
        // zeros; the other three are read up to their terminator.
        s.texts = {text(block->slot[0]), text(block->slot[2]), text(block->slot[3]),
                   std::string(HmiSlotAsPtr<const char>(block->slot[6]), HmiSlotAsInt(block->slot[5]))};
        // The outputs at their protocol sizes, filled whole.
        *HmiSlotAsPtr<uint8_t>(block->slot[7]) = 0x5A;
        // 95 letters and a terminator fill 96 bytes, so the sender must offer a message buffer of
        // at least that size whatever the script's own block holds.
        std::memset(HmiSlotAsPtr<char>(block->slot[8]), 'e', 95);
        HmiSlotAsPtr<char>(block->slot[8])[95] = '\0';
        *HmiSlotAsPtr<int32_t>(block->slot[9]) = ctrlRetSize;
        // All 400 bytes are written whatever ctrlRetSize says, so a test can report a size that
        // differs from what was delivered.
        std::memset(HmiSlotAsPtr<uint8_t>(block->slot[10]), 0xAB, 400);
        rec->nResult = ctrlResult;
        break;
      }
      case PICN_GOTOPIC:
        // For this code pArg is the text itself and not an argument block, so block must not be
        // read here.
        s.texts = {std::string(reinterpret_cast<const char*>(rec->pArg))};
        rec->nResult = 0;
        break;
      case PICN_POPUPPIC:
        // Two text pointers followed by the four numbers of the popup, in the order the script
        // passed them.
        s.slots.assign(block->slot, block->slot + 6);
        s.texts = {text(block->slot[0]), text(block->slot[1])};
        rec->nResult = 0;
        break;
      default:
        // Leaves before the log and the acknowledgement, so an unexpected code looks to the sender
        // like a request nobody handled.
        return true;
    }
    seen.push_back(s);
    rec->dwAck = HMIREQ_ACK;
    return true;
  }
  // Answers both the tag and the local reads. Which of the two a test means is decided by whether
  // it fills the table of viewRx_ or of hostRx_.
  std::map<std::string, CBaseVal> vals;
  std::map<std::string, CVarVal> vars;
  std::vector<Seen> seen;
  bool accept = true;
  // Handed back as nResult of a device control request, which the script then finds in its
  // accumulator.
  int32_t ctrlResult = 0;
  int32_t ctrlRetSize = 3;
};

// The float types take their value from d, and the rest take it from i. The time is a fixed stamp
// that LocalWrites later uses as a lower bound for the stamps of written values.
CBaseVal Val(uint8_t type, double d, int64_t i = 0) {
  CBaseVal v{};
  v.time = 17000000000;
  v.type = type;
  if (type == VT_FLOAT32) v.value.f32 = static_cast<float>(d);
  else if (type == VT_FLOAT64) v.value.f64 = d;
  else if (type == VT_INT64) v.value.i64 = i;
  else v.value.i32 = static_cast<int32_t>(i);
  return v;
}

// The length is given apart from the bytes so that a test can claim more than the record holds,
// such as 60000 for 1000 stored bytes. The copy itself is bounded by the data field.
CVarVal Var(uint8_t type, const std::string& bytes, uint16_t claimedLength) {
  CVarVal v{};
  v.time = 17000000000;
  v.type = type;
  v.length = claimedLength;
  std::memcpy(v.data, bytes.data(), std::min<size_t>(bytes.size(), sizeof v.data));
  return v;
}

// Gives up ownership: the returned pointer must be handed to a list at once, as the fixture's add
// does, or the object leaks.
template <class T>
T* Named(std::unique_ptr<T> o, const char* name) {
  o->name = name;
  return o.release();
}

// Sets the corners and the position rectangle together, since the tests read the position while
// the object also keeps its corners; the two must describe the same box.
void Box(CDrawRect* r, double l, double t, double rt, double b) {
  r->corners[0] = {l, t};
  r->corners[1] = {rt, t};
  r->corners[2] = {rt, b};
  r->corners[3] = {l, b};
  r->position = CFrect(l, t, rt, b);
}

// Keeps one picture and two partners for the whole test, while Run builds a new machine for each
// script. Changes to objects, logged requests and ctx_ therefore carry over from one run to the
// next, but globals and the accumulator do not.
class HmiCvm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before any window is made, so TearDown can check that the objects, the view and the
    // host left none behind.
    base_ = plat::WindowCount();
    host_ = plat::CreatePlainWindow(0, RECT{0, 0, 10, 10});
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    plat::SetWindowObject(view_, &viewRx_);
    plat::SetWindowObject(host_, &hostRx_);
    pic_.EnsureLayer();
    CDrawObjList& objs = pic_.layers[0]->objects;
    // Passes the object to the layer's list and returns the same pointer for the fixture to keep.
    // List order matters: a search by name meets "dup" at the top level before the group.
    auto add = [&objs](CDrawObj* o) {
      objs.emplace_back(o);
      return o;
    };
    rect_ = static_cast<CDrawRect*>(add(Named(std::make_unique<CDrawRect>(), "r1")));
    Box(rect_, 10, 10, 50, 30);
    text_ = static_cast<CDrawText*>(add(Named(std::make_unique<CDrawText>(), "t1")));
    // The direction point starts one unit to the right of the anchor, so a new layout of the text
    // shows up as a change in its x.
    text_->anchor = {20, 100};
    text_->direction = {21, 100};
    // A top-level "dup" before the group: the picture-wide search finds it first.
    outer_ = static_cast<CDrawRect*>(add(Named(std::make_unique<CDrawRect>(), "dup")));
    Box(outer_, 200, 200, 220, 220);
    auto group = std::make_unique<CDrawGroup>();
    group->name = "g1";
    auto inner = std::make_unique<CDrawRect>();
    inner->name = "dup";
    Box(inner.get(), 100, 100, 120, 120);
    // Taken before the move below, which leaves inner empty.
    inner_ = inner.get();
    group->members.push_back(std::move(inner));
    group->RecalcLayout();
    group_ = static_cast<CDrawGroup*>(add(group.release()));
    check_ = static_cast<CDrawCheckBt*>(add(Named(std::make_unique<CDrawCheckBt>(), "cb")));
    check_->position = CFrect(300, 10, 380, 30);
    radio_ = static_cast<CDrawRadioBt*>(add(Named(std::make_unique<CDrawRadioBt>(), "rb")));
    radio_->position = CFrect(300, 100, 380, 120);
    push_ = static_cast<CDrawPushBt*>(add(Named(std::make_unique<CDrawPushBt>(), "pb")));
    push_->position = CFrect(300, 40, 380, 60);
    edit_ = static_cast<CDrawCtrlEdit*>(add(Named(std::make_unique<CDrawCtrlEdit>(), "ed")));
    edit_->position = CFrect(300, 70, 380, 90);
    plug_ = static_cast<CDrawPlugin*>(add(Named(std::make_unique<CDrawPlugin>(), "plug")));
    plug_->dllPath = "tplug_good.so";
    plug_->position = CFrect(400, 10, 500, 60);
    ctx_.picture = &pic_;
    // The owner is what an empty or null name stands for, so such calls act on r1 unless Run is
    // given another owner.
    ctx_.owner = rect_;
    ctx_.view = view_;
    ctx_.host = host_;
    // Attach receives the address of ctx_, so the picture, view and host have to be filled in
    // first. The rectangles, the text and the group are left out because the tests use no window
    // of theirs.
    for (CDrawObj* o : {static_cast<CDrawObj*>(check_), static_cast<CDrawObj*>(radio_), static_cast<CDrawObj*>(push_),
                        static_cast<CDrawObj*>(edit_), static_cast<CDrawObj*>(plug_)}) {
      o->Attach(&ctx_, kRunModeRun);
    }
  }
  // The objects give up their windows before they are destroyed, and the partners are unhooked
  // before the view and host go. The count comes last, when everything made in SetUp should be
  // gone.
  void TearDown() override {
    ReleaseWindows(pic_);
    pic_.layers.clear();
    plat::SetWindowObject(view_, nullptr);
    plat::SetWindowObject(host_, nullptr);
    plat::DestroyWindow(view_);
    plat::DestroyWindow(host_);
    EXPECT_EQ(plat::WindowCount(), base_);
  }

  // Loads code (then ret) with the records as globals into a fresh machine
  // bound to the context, and runs it.
  int Run(const std::string& code, const std::string& records = "", CDrawObj* owner = nullptr) {
    // Replaces the machine of the previous run, so Acc, GAddr and GBytes speak of the latest run,
    // and pointers into the older machine's memory are dead.
    vm_ = std::make_unique<CHmiCvm>();
    // A copy, so that an owner given for one run does not stay in ctx_ for the next.
    ObjContext c = ctx_;
    if (owner != nullptr) c.owner = owner;
    vm_->SetContext(c);
    // The ret is appended directly, so code has to end with a line break. The records follow it
    // and start again from their written contents on each run.
    EXPECT_EQ(vmtest::LoadText(*vm_, code + "ret\n" + records), 0) << code;
    // Clears what earlier runs or SetUp left to repaint, so Update afterwards shows the effect of
    // this run alone.
    plat::ValidateRect(view_, nullptr);
    return vm_->Run(0);
  }
  VmValue Acc() { return vm_->Accumulator(); }
  // For a block record the global's cell holds the address of its bytes. A scalar record keeps its
  // value in the cell itself and is read with Global directly.
  uint32_t GAddr(int i) {
    VmValue g{};
    EXPECT_TRUE(vm_->Global(static_cast<size_t>(i), &g));
    return g.u32;
  }
  // Returns everything from the address to the end of the block, terminator and leftover bytes
  // included, so the tests can also check what was not overwritten. An address in no block gives
  // an empty string.
  std::string GBytes(int i) {
    uint32_t left = 0;
    const uint8_t* p = vm_->BlockAt(GAddr(i), &left);
    return p ? std::string(reinterpret_cast<const char*>(p), left) : std::string();
  }
  // Stays an empty rectangle when nothing is due for repainting. FALSE leaves the erase state
  // alone, so it can still be asked for afterwards.
  RECT Update() {
    RECT r{};
    plat::GetUpdateRect(view_, &r, FALSE);
    return r;
  }

  size_t base_ = 0;
  HWND host_ = 0, view_ = 0;
  // Two separate partners show where a request went: database tags and picture changes go to the
  // view, local values and device control to the host.
  Partner viewRx_, hostRx_;
  CPicObj pic_;
  ObjContext ctx_{};
  // These pointers do not own their objects; the picture does, and they dangle once its layers are
  // cleared.
  CDrawRect* rect_ = nullptr;
  CDrawText* text_ = nullptr;
  CDrawGroup* group_ = nullptr;
  CDrawRect* inner_ = nullptr;
  CDrawRect* outer_ = nullptr;
  CDrawCheckBt* check_ = nullptr;
  CDrawRadioBt* radio_ = nullptr;
  CDrawPushBt* push_ = nullptr;
  CDrawCtrlEdit* edit_ = nullptr;
  CDrawPlugin* plug_ = nullptr;
  // Kept after the run so that the accumulator, the globals and the failure code can still be
  // read.
  std::unique_ptr<CHmiCvm> vm_;
};

VmValue Int(int32_t n) { return vmtest::Int(n); }

// ---- routing and the context ------------------------------------------------------

TEST_F(HmiCvm, UnassignedNumbersStopTheRunAndTheAccumulatorStartsCleared) {
  // These lie between and just past the numbers other tests call, for example 1102 after 1101,
  // 1203 after 1202 and 2102 after 2101.
  for (int n : {1000, 1049, 1099, 1102, 1203, 1300, 1499, 1509, 1602, 1700, 1999, 2000, 2050, 2102, 2200}) {
    // Three cells are pushed first, so the failure cannot come from an empty stack.
    EXPECT_EQ(Run(I(1) + "\n" + I(2) + "\n" + I(3) + "\nbif a=" + std::to_string(n) + "\n"), kRunBuiltinFailed) << n;
    EXPECT_EQ(vm_->LastBuiltinFailure(), kBiUnassigned) << n;
  }
  // The general built-ins answer below 1000; MakeTime's refused month
  // leaves the cleared accumulator as int64 0.
  EXPECT_EQ(Run("ldi t=int a=5\n" + Call(251, {I(2020), I(13), I(1), I(0), I(0), I(0)})), kRunEnded);
  // The accumulator held int 5 before the call, so both the type and the value show that it was
  // cleared rather than left as it was.
  EXPECT_TRUE(SameCell(Acc(), vmtest::Cell(VMT_INT64, 0)));
  EXPECT_EQ(Run(Call(50, {I(1), I(2), I(3)})), kRunEnded);
  // The first argument lands in the lowest byte: 1 + 2 * 256 + 3 * 65536 is 0x030201.
  EXPECT_TRUE(SameCell(Acc(), Int(0x030201)));
}

TEST_F(HmiCvm, WithoutAPictureOnlyTagsAndDevicesWork) {
  ctx_.picture = nullptr;
  hostRx_.vals["L1"] = Val(VT_INT32, 0, 42);
  EXPECT_EQ(Run(Call(1501, {G(0), "addr d=1 a=1\npush d=1"}, true), Str("L1", 3) + ".record 0x04 0\n"), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  VmValue g{};
  // The destination here is a scalar, so the value sits in the global's own cell and GBytes would
  // not find it.
  ASSERT_TRUE(vm_->Global(1, &g));
  EXPECT_EQ(g.i32, 42);
  // One number from each group that needs a picture. They fail exactly like unassigned numbers, so
  // a script cannot tell the two cases apart by the failure code.
  for (int n : {1050, 1100, 1205, 1600}) {
    EXPECT_EQ(Run(Call(n, {P(0)})), kRunBuiltinFailed) << n;
    EXPECT_EQ(vm_->LastBuiltinFailure(), kBiUnassigned) << n;
  }
}

// ---- objects ---------------------------------------------------------------------

TEST_F(HmiCvm, ViewFlags) {
  const ViewTransform vt;
  // Not just 0 or 1, so the result must be the stored field and not a yes or no made from it.
  rect_->visible = 7;
  EXPECT_EQ(Run(Call(1050, {G(0)}), Str("", 1)), kRunEnded);  // empty name: the owner
  EXPECT_TRUE(SameCell(Acc(), Int(7)));
  RECT inval;
  // With the default transform this gives the area the object itself asks for, which the repaint
  // has to match.
  rect_->GetInvalRect(vt, &inval);
  const RECT u = Update();
  EXPECT_EQ(u.left, inval.left);
  EXPECT_EQ(u.bottom, inval.bottom);
  EXPECT_TRUE(plat::UpdateNeedsErase(view_));
  EXPECT_EQ(Run(Call(1050, {P(0)})), kRunEnded);  // null name: the owner too
  EXPECT_TRUE(SameCell(Acc(), Int(7)));

  EXPECT_EQ(Run(Call(1051, {G(0), I(0)}), Str("dup", 4)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  EXPECT_EQ(outer_->visible, 0);
  // Still at its starting value: one call changes the first match and does not go on to further
  // objects of the same name.
  EXPECT_EQ(inner_->visible, 1);
  // Owned by the group, the group's own member is found first.
  EXPECT_EQ(Run(Call(1051, {G(0), I(0)}), Str("dup", 4), group_), kRunEnded);
  EXPECT_EQ(inner_->visible, 0);

  // A name no object bears: 0, nothing changes, nothing repainted.
  EXPECT_EQ(Run(Call(1051, {G(0), I(0)}), Str("nobody", 7)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
  EXPECT_EQ(rect_->visible, 7);
  // Run validated the view before starting, so a pending update here could only come from this
  // script.
  EXPECT_FALSE(plat::GetUpdateRect(view_, nullptr, FALSE));
  // A name at an address in no block.
  EXPECT_EQ(Run(Call(1050, {P(0x7FFFFF00)})), kRunBuiltinFailed);
  // Unlike an unknown name, which ends normally with 0, an unreadable name stops the run.
  EXPECT_EQ(vm_->LastBuiltinFailure(), kBiBadAddress);
}

TEST_F(HmiCvm, SetViewTextLaysOutATextAndRepaintsOthers) {
  // The number given with a text is the size of its block with the terminator, so ten letters need
  // 11.
  EXPECT_EQ(Run(Call(1052, {G(0), G(1)}), Str("t1", 3) + Str("abcdefghij", 11)), kRunEnded);
  EXPECT_EQ(text_->text, "abcdefghij");
  EXPECT_NEAR(text_->direction.x, 20 + 70, 1e-9);  // ten bytes of the fixed metrics' 7
  EXPECT_TRUE(plat::GetUpdateRect(view_, nullptr, FALSE));
  // The result is 0 although the text was set, so a script cannot use it to check for success.
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
  EXPECT_EQ(Run(Call(1052, {G(0), G(1)}), Str("ed", 3) + Str("typed", 6)), kRunEnded);
  std::string t;
  edit_->GetText(&t);
  // Read back through the control, since an edit field keeps its text there and has no layout to
  // compare.
  EXPECT_EQ(t, "typed");
}

TEST_F(HmiCvm, CentreAndMove) {
  const ViewTransform vt;
  // Two doubles of 8 bytes each, which receive the x and y of the centre.
  const std::string doubles = ".record 0x18 0\n.record 0x18 0\n";
  EXPECT_EQ(Run(Call(1053, {G(0), G(1), G(2)}), Str("r1", 3) + doubles), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  double x = 0, y = 0;
  std::memcpy(&x, GBytes(1).data(), 8);
  std::memcpy(&y, GBytes(2).data(), 8);
  // The box runs from 10 to 50 and from 10 to 30, so its centre is (30, 20).
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 20);
  // Not addresses: 16396.
  EXPECT_EQ(Run(Call(1053, {G(0), I(1), G(2)}), Str("r1", 3) + doubles), kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiNotAddress);
  EXPECT_EQ(Run(Call(1054, {I(0), D(0), D(0)})), kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiNotAddress);

  // MoveTo puts the centre of the position rectangle on the point.
  EXPECT_EQ(Run(Call(1054, {G(0), D(100.5), D(-4)}), Str("r1", 3)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  CFrect r;
  rect_->GetPosition(&r);
  // The box is 40 wide and 20 high, so half of each goes either side of the point: 100.5 - 20 is
  // 80.5, 100.5 + 20 is 120.5, -4 - 10 is -14 and -4 + 10 is 6.
  EXPECT_EQ(r.left, 80.5);
  EXPECT_EQ(r.right, 120.5);
  EXPECT_EQ(r.top, -14);
  EXPECT_EQ(r.bottom, 6);
  RECT now;
  rect_->GetInvalRect(vt, &now);
  const RECT u = Update();
  EXPECT_LE(u.left, now.left);
  EXPECT_GE(u.right, 50);  // the old area is in the repaint too
  EXPECT_EQ(Run(Call(1054, {G(0), D(0), D(0)}), Str("nobody", 7)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
}

// ---- pictures --------------------------------------------------------------------

TEST_F(HmiCvm, OpenPicAndPopUpsSendCopiesToTheView) {
  EXPECT_EQ(Run(Call(1100, {G(0)}), Str("main", 5)), kRunEnded);
  // Asserted, because the lines below index into the list and must not run when it is shorter.
  ASSERT_EQ(viewRx_.seen.size(), 1u);
  EXPECT_EQ(viewRx_.seen[0].code, PICN_GOTOPIC);
  EXPECT_EQ(viewRx_.seen[0].texts[0], "main");

  EXPECT_EQ(Run(Call(1101, {G(0), G(1), I(-5), I(10), I(300), I(200)}), Str("pop", 4) + Str("Title", 6)), kRunEnded);
  ASSERT_EQ(viewRx_.seen.size(), 2u);
  const Seen& s = viewRx_.seen[1];
  EXPECT_EQ(s.code, PICN_POPUPPIC);
  EXPECT_EQ(s.texts, (std::vector<std::string>{"pop", "Title"}));
  // The slots are 64 bits wide and the script's ints 32, so -5 has to fill the upper half with
  // ones to stay negative.
  EXPECT_EQ(s.slots[2], 0xFFFFFFFFFFFFFFFBull);  // widened with sign
  EXPECT_EQ(s.slots[3], 10u);
  EXPECT_EQ(s.slots[4], 300u);
  EXPECT_EQ(s.slots[5], 200u);
  // The texts the view saw are the machine's copies, not its memory.
  uint32_t left = 0;
  const uint8_t* arena = vm_->BlockAt(GAddr(0), &left);
  // The addresses are compared and nothing is read through the slot, as the copy need not outlive
  // the request.
  EXPECT_NE(HmiSlotAsPtr<const uint8_t>(s.slots[0]), arena);

  // A title held in an int: 16693, nothing sent.
  EXPECT_EQ(Run(Call(1101, {G(0), I(5), I(0), I(0), I(1), I(1)}), Str("pop", 4)), kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiNotAddressTag);
  EXPECT_EQ(viewRx_.seen.size(), 2u);
  // Without a view: nothing sent, no failure.
  ctx_.view = 0;
  // Changing ctx_ is enough, because the next Run copies it into a new machine.
  EXPECT_EQ(Run(Call(1100, {G(0)}), Str("main", 5)), kRunEnded);
  EXPECT_EQ(viewRx_.seen.size(), 2u);
}

// ---- ActiveX and plug-in objects ------------------------------------------------------

TEST_F(HmiCvm, ActiveXCallsCheckTheirCellsAndFindNoControl) {
  // Record 0 is the object, 1 the member name, 2 the result and 3 a name no object bears. The cell
  // counts in the cases include the count cell: three arguments make four cells, which suits
  // GetVal, while SetVal needs five and Invoke at least four.
  const std::string recs = Str("r1", 3) + Str("Caption", 8) + ".record 0x14 1\n" + Str("nobody", 7);
  struct Case {
    const char* what;
    std::string code;
    int want;  // 0: the run ends, the result 0
  } cases[] = {
      {"GetVal on a rectangle", Call(1200, {G(0), G(1), G(2)}, true), kHmiWrongObject},
      {"SetVal on a rectangle", Call(1201, {G(0), G(1), G(2), I(4)}, true), kHmiWrongObject},
      {"Invoke on a rectangle", Call(1202, {G(0), G(1), G(2), I(1), I(2)}, true), kHmiWrongObject},
      {"GetVal of nobody", Call(1200, {G(3), G(1), G(2)}, true), 0},
      {"GetVal with 5 cells", Call(1200, {G(0), G(1), G(2), I(1)}, true), kHmiBadOcxCount},
      {"SetVal with 4 cells", Call(1201, {G(0), G(1), G(2)}, true), kHmiBadOcxCount},
      {"Invoke with 3 cells", Call(1202, {G(0), G(1)}, true), kHmiBadOcxCount},
      {"a name not an address", Call(1200, {I(0), G(1), G(2)}, true), kHmiNotAddress},
      {"a result not an address", Call(1202, {G(0), G(1), I(2)}, true), kHmiNotAddress},
      {"no count cell", "bif a=1200\n", kHmiNoCountCell},
      {"cell 2 missing", G(0) + "\n" + I(4) + "\nbif a=1200\n", kHmiNoCountCell + 2},
      {"cell 1 missing", I(4) + "\nbif a=1202\n", kHmiNoCountCell + 1},
  };
  // The missing-cell cases push the count by hand, so it promises four cells that are not there.
  // The failure code is kHmiNoCountCell plus the number of the first absent cell: with the count
  // and one name on the stack it is 2, with the count alone 1.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.code, recs), c.want == 0 ? kRunEnded : kRunBuiltinFailed) << c.what;
    EXPECT_EQ(vm_->LastBuiltinFailure(), c.want) << c.what;
    if (c.want == 0) {
      EXPECT_TRUE(SameCell(Acc(), Int(0))) << c.what;
    }
  }
}

TEST_F(HmiCvm, MoreThan32CellsGive16692) {
  for (int n : {1202, 1205}) {
    // The first three arguments name a real object, a method and a result, and the filler brings
    // the list to 32. The count cell makes it one too many.
    std::vector<std::string> args = {G(0), G(1), G(2)};
    while (args.size() < 32) args.push_back(I(1));  // 33 cells with the count
    EXPECT_EQ(Run(Call(n, args, true), Str("plug", 5) + Str("Sum3", 5) + ".record 0x14 1\n"), kRunBuiltinFailed);
    EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiBadOcxCount) << n;
  }
}

TEST_F(HmiCvm, PluginInvokeWithAStringAndAResult) {
  // SetName writes "ok" through its text parameter; the return slot is
  // what the plug-in was told to give back.
  const plat::HMODULE lib = plat::LoadLibrary(plat::InProgramFolder("tplug_good.so").c_str());
  // This is the same library file that the fixture's plug object names, so a return value set
  // through this handle is what the object's method gives back.
  ASSERT_NE(lib, nullptr);
  auto setReturn = reinterpret_cast<void (*)(const AdnValue*)>(plat::GetProcAddress(lib, "TPlug_SetReturn"));
  ASSERT_NE(setReturn, nullptr);
  AdnValue ret{};
  ret.type = ADN_INT;
  ret.i32 = 77;
  setReturn(&ret);
  const std::string recs = Str("plug", 5) + Str("SetName", 8) + ".record 0x14 1\n" + Str("name", 8);
  EXPECT_EQ(Run(Call(1205, {G(0), G(1), G(2), G(3)}, true), recs), kRunEnded);
  // The accumulator says whether the call worked; the plug-in's own return value goes to the
  // result record instead.
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  int32_t got = 0;
  std::memcpy(&got, GBytes(2).data(), 4);
  EXPECT_EQ(got, 77);
  // The block held "name" and four zeros. Writing "ok" with its terminator replaces three bytes,
  // so the old "e" stays at index 3 and the rest of the block is as before.
  EXPECT_EQ(GBytes(3), std::string("ok\0e\0\0\0\0", 8));
  // An unknown method fails the call; a rectangle is the wrong object.
  EXPECT_EQ(Run(Call(1205, {G(0), G(1), G(2)}, true), Str("plug", 5) + Str("Nope", 5) + ".record 0x14 1\n"),
            kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiCallFailed);
  EXPECT_EQ(Run(Call(1205, {G(0), G(1), G(2)}, true), Str("r1", 3) + Str("Sum3", 5) + ".record 0x14 1\n"),
            kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kHmiWrongObject);
  plat::FreeLibrary(lib);
}

// ---- tags ------------------------------------------------------------------------

TEST_F(HmiCvm, TagValuesGoToTheirDestinationByType) {
  // One value of each stored type, so the cases below can pair a source type with different
  // destination types.
  viewRx_.vals["F"] = Val(VT_FLOAT32, 2.5);
  viewRx_.vals["D"] = Val(VT_FLOAT64, -1234.75);
  viewRx_.vals["I"] = Val(VT_INT32, 0, 0x12345678);
  viewRx_.vals["L"] = Val(VT_INT64, 0, -5000000000);
  viewRx_.vals["S"] = Val(VT_STRING, 0, 0);
  struct Case {
    const char* tag;
    const char* record;  // the destination
    // The whole block is compared. For 0x10 the second number is the last index, so 9 means ten
    // bytes and 4 means five.
    std::string want;    // its bytes afterwards
  } cases[] = {
      {"F", ".record 0x10 9", std::string("2.500\0\0\0\0\0", 10)},
      {"D", ".record 0x10 4", std::string("-123\0", 5)},  // cut at the block
      {"L", ".record 0x10 15", std::string("-5000000000\0\0\0\0\0", 16)},
      {"S", ".record 0x10 3", std::string("\0\0\0\0", 4)},
      {"I", ".record 0x11 0", std::string("\x78\0\0\0", 4)},
      {"I", ".record 0x12 0", std::string("\x78\x56\0\0", 4)},
      {"D", ".record 0x14 0", std::string("\x2E\xFB\xFF\xFF", 4)},  // -1234 truncated
      {"F", ".record 0x16 0", std::string("\0\0\x20\x40", 4)},
      {"L", ".record 0x17 0", std::string("\0\x0E\xFA\xD5\xFE\xFF\xFF\xFF", 8)},
      {"I", ".record 0x18 0", std::string("\0\0\0\x78\x56\x34\xB2\x41", 8)},
  };
  // The destination decides the conversion. For text, -1234.75 in a five-byte block leaves four
  // characters and a terminator, "-123". For integers the low bytes are kept, so 0x12345678 gives
  // 0x78 in one byte and 0x5678 in two, stored low byte first.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(Call(1500, {G(0), G(1)}, true), Str(c.tag, 2) + c.record + "\n"), kRunEnded) << c.tag << c.record;
    EXPECT_TRUE(SameCell(Acc(), Int(1))) << c.tag << c.record;
    EXPECT_EQ(GBytes(1), c.want) << c.tag << c.record;
  }
  // Not found: 0, nothing written; no view: 0.
  EXPECT_EQ(Run(Call(1500, {G(0), G(1)}, true), Str("X", 2) + ".record 0x10 3\n"), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
  // "F" is still in the view's table, so the 0 that follows comes from the absent view and not
  // from an unknown tag.
  ctx_.view = 0;
  EXPECT_EQ(Run(Call(1500, {G(0), G(1)}, true), Str("F", 2) + ".record 0x10 3\n"), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
}

TEST_F(HmiCvm, CountedTagCallsAndAddresses) {
  const std::string recs = Str("F", 2) + ".record 0x10 3\n";
  struct Case {
    const char* what;
    std::string code;
    int want;
  } cases[] = {
      {"no count cell", "bif a=1500\n", kHmiNoCountCell},
      {"count 4", Call(1500, {G(0), G(1), I(1)}, true), kHmiBadCell},
      {"count 2", Call(1501, {G(0)}, true), kHmiBadCell},
      {"a missing cell", G(0) + "\n" + I(3) + "\nbif a=1504\n", kHmiBadCell},
      {"name not an address", Call(1500, {I(1), G(1)}, true), kHmiNotAddressTag},
      {"data not an address", Call(1501, {G(0), I(1)}, true), kHmiNotAddressTag},
      {"buffer not an address", Call(1502, {G(0), I(1), I(3)}), kHmiNotAddressTag},
      {"name in no block", Call(1505, {P(0x7FFFFF00), G(1)}), kBiBadAddress},
      {"fixed call short of cells", G(0) + "\nbif a=1507\n", kPopArgsDry},
  };
  // 1500 and 1501 want a count of exactly 3, the two arguments and the count itself. Calls without
  // a count cell report a short stack with a different code, kPopArgsDry.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.code, recs), kRunBuiltinFailed) << c.what;
    EXPECT_EQ(vm_->LastBuiltinFailure(), c.want) << c.what;
  }
}

TEST_F(HmiCvm, StringsAndBlobsAreCopiedIntoTheirBuffers) {
  hostRx_.vars["s"] = Var(VT_STRING, "hello", 5);
  hostRx_.vars["huge"] = Var(VT_BLOB, std::string(1000, 'x'), 60000);  // a length the record cannot hold
  // Stored with the view where the two above are with the host: 1507 and 1508 read from here, 1502
  // and 1503 from there.
  viewRx_.vars["db"] = Var(VT_STRING, "from the view", 13);
  struct Case {
    int n;
    const char* tag;
    // The size the script claims for its buffer, which may be larger or smaller than the real
    // block.
    int32_t size;
    // The buffer starts as seven question marks and a terminator, so the marks that remain show
    // where writing stopped.
    std::string want;  // the 8-byte buffer afterwards
    int32_t result;
  } cases[] = {
      {1502, "s", 8, std::string("hello\0?\0", 8), 5},
      {1502, "s", 4, std::string("hel\0???\0", 8), 3},
      {1502, "s", 100, std::string("hello\0?\0", 8), 5},    // size past the block
      {1503, "huge", 100, std::string("xxxxxxx\0", 8), 7},  // length clamped, cut at the block
      {1502, "s", 0, std::string("???????\0", 8), 0},
      {1502, "s", -3, std::string("???????\0", 8), 0},
      {1502, "none", 8, std::string("???????\0", 8), 0},
      {1507, "db", 8, std::string("from th\0", 8), 7},
      {1508, "db", 3, std::string("fr\0????\0", 8), 2},
  };
  // The room is the smaller of the claimed size and the block, with one byte kept for the
  // terminator. Size 4 gives "hel" and result 3; size 100 on the 8-byte block leaves room for 7. A
  // size of 0 or less, or an unknown tag, writes nothing, not even a terminator.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(Call(c.n, {G(0), G(1), I(c.size)}), Str(c.tag, 5) + Str("???????", 8)), kRunEnded) << c.n << c.tag;
    EXPECT_EQ(GBytes(1), c.want) << c.n << " " << c.tag << " " << c.size;
    EXPECT_TRUE(SameCell(Acc(), Int(c.result))) << c.n << " " << c.tag << " " << c.size;
  }
}

TEST_F(HmiCvm, ObjectTextsAreCopiedIntoTheirBuffers) {
  text_->SetText("abcde");
  struct Case {
    int32_t size;
    std::string want;
    int32_t result;
  } cases[] = {
      {4, std::string("abc\0???\0", 8), 3},  // 5 bytes into 4
      {6, std::string("abcde\0?\0", 8), 5},
      {5, std::string("abcd\0??\0", 8), 4},
      {50, std::string("abcde\0?\0", 8), 5},
      {0, std::string("???????\0", 8), 0},
      {-1, std::string("???????\0", 8), 0},
  };
  // The result counts the copied bytes without the terminator, so five letters need a size of 6 to
  // come through whole: 5 gives four letters and 4 gives three.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(Call(1605, {G(0), G(1), I(c.size)}), Str("t1", 3) + Str("???????", 8)), kRunEnded) << c.size;
    EXPECT_EQ(GBytes(1), c.want) << c.size;
    EXPECT_TRUE(SameCell(Acc(), Int(c.result))) << c.size;
  }
  EXPECT_EQ(Run(Call(1605, {G(0), I(0), I(4)}), Str("t1", 3)), kRunBuiltinFailed);
  // A cell that is not an address is reported here as kBiUnassigned, not with the kHmiNotAddress
  // codes that the calls tested above use.
  EXPECT_EQ(vm_->LastBuiltinFailure(), kBiUnassigned);
  EXPECT_EQ(Run(Call(1606, {G(0), G(1)}), Str("t1", 3) + Str("new", 4)), kRunEnded);
  EXPECT_EQ(text_->text, "new");
  EXPECT_EQ(Run(Call(1606, {I(0), G(1)}), Str("t1", 3) + Str("new", 4)), kRunBuiltinFailed);
  EXPECT_EQ(vm_->LastBuiltinFailure(), kBiUnassigned);
}

TEST_F(HmiCvm, LocalWrites) {
  struct Case {
    std::string push;
    uint8_t type;
    // Small types are widened by their own sign: 255 as char becomes -1 and as uchar stays 255,
    // and 65535 behaves the same way for short and ushort.
    int64_t payload;  // the value's 8 bytes
  } cases[] = {
      {"pushi t=char a=255", VT_INT32, -1},
      {"pushi t=uchar a=255", VT_INT32, 255},
      {"pushi t=short a=65535", VT_INT32, -1},
      {"pushi t=ushort a=65535", VT_INT32, 65535},
      {"pushi t=uint a=4294967295", VT_INT32, 0xFFFFFFFF},
      {"pushi t=int64 i64=-5000000000", VT_INT64, -5000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(Call(1504, {G(0), c.push}, true), Str("L1", 3)), kRunEnded) << c.push;
    EXPECT_TRUE(SameCell(Acc(), Int(1))) << c.push;
    // back() on an empty list is undefined, so the test has to stop here if no request arrived.
    ASSERT_FALSE(hostRx_.seen.empty());
    const Seen& s = hostRx_.seen.back();
    EXPECT_EQ(s.code, HSV_WRITELOCALVAL);
    EXPECT_EQ(s.texts[0], "L1");
    EXPECT_EQ(s.val.type, c.type) << c.push;
    // For int32 both sides are cut to their low 32 bits, so -1 and 4294967295 compare by their
    // bits and sign extension plays no part.
    EXPECT_EQ(c.type == VT_INT64 ? s.val.value.i64 : int64_t{s.val.value.i32} & 0xFFFFFFFF,
              c.type == VT_INT64 ? c.payload : c.payload & 0xFFFFFFFF)
        << c.push;
    // Later than the fixed stamp used in the tables, so the write puts its own time on the value.
    EXPECT_GT(s.val.time, 17000000000);
  }
  EXPECT_EQ(Run(Call(1504, {G(0), "pushi t=float f32=1.5"}, true), Str("L1", 3)), kRunEnded);
  EXPECT_EQ(hostRx_.seen.back().val.type, VT_FLOAT32);
  EXPECT_EQ(hostRx_.seen.back().val.value.f32, 1.5f);
  EXPECT_EQ(Run(Call(1504, {G(0), D(2.25)}, true), Str("L1", 3)), kRunEnded);
  EXPECT_EQ(hostRx_.seen.back().val.value.f64, 2.25);
  // An address is no value: nothing sent.
  const size_t before = hostRx_.seen.size();
  EXPECT_EQ(Run(Call(1504, {G(0), G(0)}, true), Str("L1", 3)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
  EXPECT_EQ(hostRx_.seen.size(), before);
  // The host refuses: 0.
  hostRx_.accept = false;
  EXPECT_EQ(Run(Call(1504, {G(0), I(3)}, true), Str("L1", 3)), kRunEnded);
  // The refusal ends as a result of 0 and does not fail the run, so a script has to look at the
  // accumulator.
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
}

TEST_F(HmiCvm, LocalStringsAndBlobs) {
  const std::string big(1200, 'q');
  EXPECT_EQ(Run(Call(1505, {G(0), G(1)}), Str("S1", 3) + Str(big, 1201)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  // A reference into the log, good until the next request is added, since that may move the
  // entries.
  const Seen& s = hostRx_.seen.back();
  EXPECT_EQ(s.code, HSV_WRITELOCALVAR);
  EXPECT_EQ(s.var.type, VT_STRING);
  // The text of 1200 letters is cut to 999 so that the terminator still fits at index 999; the
  // length does not count it.
  EXPECT_EQ(s.var.length, 999);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.var.data), 999), std::string(999, 'q'));
  EXPECT_EQ(s.var.data[999], 0);

  struct Case {
    int32_t size;
    int sent;  // -1: nothing sent
  } cases[] = {{3, 3}, {0, 0}, {5000, 8}, {-1, -1}};
  // A size of 0 still sends an empty blob, while a negative one sends nothing and gives 0. The
  // size 5000 is cut to the block, which is 8 bytes: the seven written out and the terminator.
  for (const Case& c : cases) {
    const size_t before = hostRx_.seen.size();
    EXPECT_EQ(Run(Call(1506, {G(0), G(1), I(c.size)}), Str("B1", 3) + Str("\\x01\\x02\\x03\\x04\\x05\\x06\\x07", 8)),
              kRunEnded);
    if (c.sent < 0) {
      EXPECT_EQ(hostRx_.seen.size(), before);
      EXPECT_TRUE(SameCell(Acc(), Int(0)));
      // The checks below read the newest entry, which in this case would belong to an earlier
      // size.
      continue;
    }
    ASSERT_EQ(hostRx_.seen.size(), before + 1) << c.size;
    EXPECT_EQ(hostRx_.seen.back().var.type, VT_BLOB);
    EXPECT_EQ(hostRx_.seen.back().var.length, c.sent) << c.size;
    EXPECT_EQ(hostRx_.seen.back().var.data[0], c.sent > 0 ? 1 : 0);
    EXPECT_TRUE(SameCell(Acc(), Int(1)));
  }
}

// ---- controls --------------------------------------------------------------------

TEST_F(HmiCvm, CheckStatesOnlyOnCheckBoxesAndRadioButtons) {
  EXPECT_EQ(Run(Call(1601, {G(0), I(2)}), Str("cb", 3)), kRunEnded);
  EXPECT_EQ(check_->button.GetCheck(), 2);
  EXPECT_EQ(Run(Call(1600, {G(0)}), Str("cb", 3)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(2)));
  EXPECT_EQ(Run(Call(1601, {G(0), I(1)}), Str("rb", 3)), kRunEnded);
  EXPECT_EQ(radio_->button.GetCheck(), 1);
  EXPECT_EQ(Run(Call(1600, {G(0)}), Str("rb", 3)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
  // Set directly on the button, so that both calls below have something to get wrong: the write
  // must leave the 1 in place, and the read must answer 0 in spite of it.
  push_->button.checkState = 1;
  EXPECT_EQ(Run(Call(1601, {G(0), I(0)}), Str("pb", 3)), kRunEnded);
  EXPECT_EQ(push_->button.GetCheck(), 1);
  EXPECT_EQ(Run(Call(1600, {G(0)}), Str("pb", 3)), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
}

TEST_F(HmiCvm, EnableWindowOnlyOnWindowControls) {
  // The window comes from the Attach in SetUp, without which there would be nothing to enable.
  const HWND e = edit_->GetWindow();
  ASSERT_NE(e, 0u);
  ASSERT_TRUE(plat::IsWindowEnabled(e));
  EXPECT_EQ(Run(Call(1680, {G(0), I(0)}), Str("ed", 3)), kRunEnded);
  EXPECT_FALSE(plat::IsWindowEnabled(e));
  EXPECT_EQ(Run(Call(1680, {G(0), I(1)}), Str("ed", 3)), kRunEnded);
  EXPECT_TRUE(plat::IsWindowEnabled(e));
  EXPECT_EQ(Run(Call(1680, {G(0), I(0)}), Str("r1", 3)), kRunEnded);
  // An object of another kind gives 0 and the run goes on, as with the check states on a push
  // button.
  EXPECT_TRUE(SameCell(Acc(), Int(0)));
}

// ---- device control ------------------------------------------------------------

TEST_F(HmiCvm, DeviceControlSendsCopiesAndCopiesTheOutputsBack) {
  hostRx_.ctrlResult = 9;
  hostRx_.ctrlRetSize = 500;  // more than the protocol's 400
  // 0 ip, 1 device, 2 tag, 3 data (5 bytes), 4 ret code (1), 5 message (10),
  // 6 ret size (int array), 7 ret data (6)
  const std::string recs = Str("10.0.0.1", 9) + Str("dev", 4) + Str("tag", 4) + Str("\\x01\\x02\\x03\\x04\\x05", 6) +
                           Str("?", 2) + Str("?????????", 10) + ".record 0x14 0\n" + Str("?????", 6);
  // The port is given as 0x101F6, more than 16 bits hold, so the upper part has to be dropped:
  // 0x01F6 is what the host must see.
  const std::string code =
      Call(2100, {G(0), "pushi t=int a=0x101F6", G(1), G(2), I(7), I(5), G(3), G(4), G(5), G(6), G(7)});
  EXPECT_EQ(Run(code, recs), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(9)));
  ASSERT_EQ(hostRx_.seen.size(), 1u);
  const Seen& s = hostRx_.seen[0];
  EXPECT_EQ(s.code, HSV_CTRL);
  // The data block has a sixth byte, its terminator, but the size of 5 decides what is sent.
  EXPECT_EQ(s.texts, (std::vector<std::string>{"10.0.0.1", "dev", "tag", "\x01\x02\x03\x04\x05"}));
  EXPECT_EQ(s.slots[1], 0x01F6u);  // the port as 16 bits
  EXPECT_EQ(s.slots[4], 7u);
  EXPECT_EQ(s.slots[5], 5u);
  // The return code is a single byte; the second byte of the block is its old terminator.
  EXPECT_EQ(GBytes(4), std::string("\x5A\0", 2));
  // The host wrote 95 letters, which are cut to the script's 10-byte block: nine letters and a
  // terminator.
  EXPECT_EQ(GBytes(5), std::string("eeeeeeeee\0", 10));
  int32_t size = 0;
  std::memcpy(&size, GBytes(6).data(), 4);
  // The size is passed on as the host reported it, even above 400, so a script must not take it
  // for the number of bytes it received.
  EXPECT_EQ(size, 500);
  // Raw data fills the block to its last byte, with no room kept for a terminator as there is for
  // the message.
  EXPECT_EQ(GBytes(7), std::string(6, '\xAB'));

  // The simple form: outputs into the machine's scratch only.
  EXPECT_EQ(Run(Call(2101, {G(0), I(502), G(1), G(2), I(1), I(2), G(3)}), recs), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(9)));
  EXPECT_EQ(GBytes(5), std::string("?????????\0", 10));
  // Without a host: 1 (nothing answered), not a failure.
  ctx_.host = 0;
  EXPECT_EQ(Run(Call(2101, {G(0), I(502), G(1), G(2), I(1), I(2), G(3)}), recs), kRunEnded);
  EXPECT_TRUE(SameCell(Acc(), Int(1)));
}

TEST_F(HmiCvm, DeviceControlRefusesBadCellsAndCutCommands) {
  // Record 3 has a block of 6 bytes and record 4 one of 501. A size of 7 on the first fails on the
  // block, and 401 on the second fits the block and fails on the protocol's limit of 400.
  const std::string recs = Str("ip", 3) + Str("d", 2) + Str("t", 2) + Str("12345", 6) + ".record 0x10 500\n";
  struct Case {
    const char* what;
    std::string code;
    int want;
  } cases[] = {
      {"data longer than its block", Call(2101, {G(0), I(1), G(1), G(2), I(1), I(7), G(3)}), kHmiBadCell},
      {"data longer than 400", Call(2101, {G(0), I(1), G(1), G(2), I(1), I(401), G(4)}), kHmiBadCell},
      {"negative data size", Call(2101, {G(0), I(1), G(1), G(2), I(1), I(-1), G(3)}), kHmiBadCell},
      {"ip not an address", Call(2101, {I(0), I(1), G(1), G(2), I(1), I(1), G(3)}), kHmiBadCell},
      {"an output not an address",
       Call(2100, {G(0), I(1), G(1), G(2), I(1), I(1), G(3), G(3), G(3), I(0), G(3)}), kHmiBadCell},
      {"a missing cell", G(0) + "\nbif a=2101\n", kHmiBadCell},
      {"ip in no block", Call(2101, {P(0x7FFFFF00), I(1), G(1), G(2), I(1), I(1), G(3)}), kBiBadAddress},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.code, recs), kRunBuiltinFailed) << c.what;
    EXPECT_EQ(vm_->LastBuiltinFailure(), c.want) << c.what;
  }
  // The cells are checked before anything is sent, so a refused command does not reach the device
  // in part.
  EXPECT_TRUE(hostRx_.seen.empty());
  // Exactly 400 bytes go.
  EXPECT_EQ(Run(Call(2101, {G(0), I(1), G(1), G(2), I(1), I(400), G(4)}), recs), kRunEnded);
  ASSERT_EQ(hostRx_.seen.size(), 1u);
  // Exactly at the limit the whole command goes, not cut short or refused.
  EXPECT_EQ(hostRx_.seen[0].texts[3].size(), 400u);
}

}  // namespace
