// Scripts of drawing objects on their own machines: prepared at run start,
// the initialisation entry once, the main entry per trigger, the plug-in
// event entry with its two arguments, and code the machine refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/action.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_obj.h"
#include "script/tests/vm_test_util.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"

namespace {

constexpr const char* kLocal0 = "4194304";  // variable reference: local slot 0
constexpr const char* kLocal1 = "4194305";

// Globals: 0 counts OnObjectInit, 1 counts main, 2 the event number, 3 the
// event's argument address. main also hides its owner (null name) through
// the picture built-in, which only works with the object's context.
std::string ScriptText(bool withInit) {
  return std::string(".main 2\n") + (withInit ? ".init I\n" : "") + ".plug P\n" +
         "ref d=1 a=1\nai.st d=1 t=int a=100\n"  // 0-1: initialiser: main's count starts at 100
         "ref d=1 a=1\nai.add d=1 t=int a=1\n"   // 2: main
         + vmtest::Call(1051, {vmtest::P(0), vmtest::I(0)}) +
         "ref d=0\nret\n"
         "I:\nref d=1 a=0\nai.add d=1 t=int a=1\nref d=0\nret\n"
         "P:\npop\npop\n"
         "ldv d=1 a=" + kLocal0 + "\nref d=2 a=2\na.st d=2 s=1\n"
         "ldv d=1 a=" + kLocal1 + "\nref d=2 a=3\na.st d=2 s=1\n"
         "ref d=0\nret\n"
         ".record 0x04 0\n.record 0x04 0\n.record 0x04 0\n.record 0x24 0\n";
}

class ScriptRun : public ::testing::Test {
 protected:
  // A rectangle on the picture with one script action per block.
  CDrawRect* AddObject(const std::vector<std::vector<uint8_t>>& blocks, uint32_t trigger = kTriggerCycle) {
    pic_.EnsureLayer();
    auto rect = std::make_unique<CDrawRect>();
    rect->position = CFrect(0, 0, 10, 10);
    for (const auto& b : blocks) {
      auto a = std::make_unique<CAction>();
      a->linkMode = kLinkScript;
      a->trigger = trigger;
      a->script->code.bytes = b;
      rect->actions.push_back(std::move(a));
    }
    CDrawRect* raw = rect.get();
    pic_.layers[0]->objects.emplace_back(rect.release());
    return raw;
  }
  void Start() {
    ObjContext ctx{};
    ctx.picture = &pic_;
    for (auto& o : pic_.layers[0]->objects) {
      o->InitRun(&ctx);
      o->RunInitScripts();
    }
  }
  static int32_t GlobalInt(const CScript& s, size_t i) {
    VmValue v{};
    EXPECT_TRUE(s.Machine()->Global(i, &v));
    return v.i32;
  }
  CPicObj pic_;
};

TEST_F(ScriptRun, InitOnceThenMainPerTick) {
  CDrawRect* obj = AddObject({vmtest::Asm(ScriptText(true))});
  CScript& s = *obj->actions[0]->script;
  EXPECT_FALSE(s.HasMachine());
  Start();
  ASSERT_TRUE(s.HasMachine());
  EXPECT_EQ(s.Machine()->Context().owner, obj);
  EXPECT_EQ(s.Machine()->Context().picture, &pic_);
  EXPECT_EQ(GlobalInt(s, 0), 1);
  EXPECT_EQ(GlobalInt(s, 1), 100);  // the initialisers ran with the first entry
  EXPECT_EQ(obj->visible, 1);
  // Run start again changes nothing: one machine, one init.
  obj->RunInitScripts();
  Start();
  EXPECT_EQ(GlobalInt(s, 0), 1);

  pic_.cycle = 100;  // the cycle event on every tick; no action takes the tick event
  EXPECT_EQ(pic_.FireTick(1), 1);
  EXPECT_EQ(pic_.FireTick(2), 1);
  EXPECT_EQ(GlobalInt(s, 1), 102);
  EXPECT_EQ(obj->visible, 0);
  EXPECT_EQ(GlobalInt(s, 0), 1);
}

TEST_F(ScriptRun, WithoutAnInitEntryTheFirstMainRunsTheInitialisers) {
  CDrawRect* obj = AddObject({vmtest::Asm(ScriptText(false))});
  Start();
  CScript& s = *obj->actions[0]->script;
  ASSERT_TRUE(s.HasMachine());
  EXPECT_TRUE(s.Machine()->FirstRun());
  EXPECT_EQ(GlobalInt(s, 1), 0);
  EXPECT_EQ(obj->actions[0]->Execute(0), 1);
  EXPECT_EQ(GlobalInt(s, 1), 101);
  EXPECT_EQ(GlobalInt(s, 0), 0);
}

TEST_F(ScriptRun, RefusedOrMissingCodeRunsNothing) {
  std::vector<uint8_t> bad = vmtest::Asm(ScriptText(true));
  bad[0] ^= 0xFF;  // the magic
  CDrawRect* obj = AddObject({bad, {}});
  obj->actions.push_back(std::make_unique<CAction>());
  obj->actions.back()->linkMode = kLinkExpression;
  Start();
  CScript& refused = *obj->actions[0]->script;
  ASSERT_TRUE(refused.HasMachine());
  EXPECT_FALSE(refused.Machine()->HasCode());
  EXPECT_FALSE(obj->actions[1]->script->HasMachine());
  EXPECT_FALSE(obj->actions[2]->script->HasMachine());
  // Script mode still answers 1; nothing ran, so the owner stays visible.
  EXPECT_EQ(obj->actions[0]->Execute(0), 1);
  EXPECT_EQ(obj->actions[1]->Execute(0), 1);
  EXPECT_EQ(obj->actions[2]->Execute(0), 0);
  EXPECT_EQ(refused.RunPlugEvent(3, 0x10000u), kRunNoCode);
  EXPECT_EQ(obj->actions[1]->script->RunPlugEvent(3, 0x10000u), kRunNoEntry);
  EXPECT_EQ(refused.Machine()->LastRunInstructions(), 0u);
  EXPECT_EQ(obj->visible, 1);
}

TEST_F(ScriptRun, PlugEventReceivesTheEventNumberAndItsArgument) {
  CDrawRect* obj = AddObject({vmtest::Asm(ScriptText(true))}, kEventPlugin);
  Start();
  CScript& s = *obj->actions[0]->script;
  EXPECT_EQ(s.RunPlugEvent(7, 0x12340u), kRunEnded);
  EXPECT_EQ(GlobalInt(s, 2), 7);
  EXPECT_EQ(GlobalInt(s, 3), 0x12340);
  EXPECT_EQ(GlobalInt(s, 1), 100);  // main did not run
  // A script without the entry answers 2.
  const std::string noPlug = ".main 0\nret\n";
  CDrawRect* other = AddObject({vmtest::Asm(noPlug)});
  Start();
  EXPECT_EQ(other->actions[0]->script->RunPlugEvent(7, 0u), kRunNoEntry);
}

TEST_F(ScriptRun, LoadingAScriptDropsItsMachine) {
  CDrawRect* obj = AddObject({vmtest::Asm(ScriptText(true))});
  Start();
  CScript& s = *obj->actions[0]->script;
  ASSERT_TRUE(s.HasMachine());
  plat::MemFile file;
  {
    plat::Archive out(file, ModelClassTable());
    s.Serialize(out);
  }
  const auto b = file.Bytes();
  const std::vector<uint8_t> bytes(b.begin(), b.end());
  plat::Archive in(bytes, ModelClassTable());
  s.Serialize(in);
  EXPECT_FALSE(s.HasMachine());
  EXPECT_EQ(s.code.bytes, vmtest::Asm(ScriptText(true)));
}

}  // namespace
