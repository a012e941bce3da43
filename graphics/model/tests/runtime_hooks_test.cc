// Actions through what the run time installs. Scripts through the script
// host: the machine it makes gets the object's context and the block, and
// runs as the script asks; without a host no machine is made and a compile
// fails with one line of ours. Expressions and effects through the action
// run time: without one no expression binds and only script mode runs.
#include "graphics/doc/action_runtime.h"
#include "graphics/doc/script_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/doc/action.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_obj.h"
#include "script/vm_format.h"

namespace runtime_hooks_test {
namespace {

struct Calls {
  int inits = 0;
  int mains = 0;
  int events = 0;
};

class CountingMachine final : public ScriptMachine {
 public:
  explicit CountingMachine(Calls* c) : calls(c) {}
  Calls* calls;
  void StartInit() override { ++calls->inits; }
  void StartMain() override { ++calls->mains; }
  int StartPlugEvent(int32_t, uint32_t) override { return ++calls->events; }
  bool IsRunning() const override { return false; }
};

class RecordingHost final : public ScriptHost {
 public:
  Calls calls;
  std::vector<uint8_t> madeWith;
  ObjContext context{};
  std::string compiled;
  std::unique_ptr<ScriptMachine> MakeMachine(const ObjContext& ctx,
                                             std::span<const uint8_t> code) override {
    context = ctx;
    madeWith.assign(code.begin(), code.end());
    return std::make_unique<CountingMachine>(&calls);
  }
  int Compile(const std::string& source, const std::string&, std::vector<uint8_t>* block,
              std::string*) override {
    compiled = source;
    *block = {1, 2, 3};
    return 0;
  }
};

// Installs a host for one test and puts the run time's back afterwards.
class ScriptHostTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = CurrentScriptHost(); }
  void TearDown() override { SetScriptHost(before_); }
  ScriptHost* before_ = nullptr;
};

TEST_F(ScriptHostTest, TheHostsMachineRunsTheScript) {
  RecordingHost host;
  SetScriptHost(&host);
  CScript s;
  s.code.bytes = {7, 8, 9};
  ObjContext ctx{};
  ctx.view = 5;
  s.PrepareVm(ctx);
  ASSERT_TRUE(s.HasMachine());
  EXPECT_EQ(host.madeWith, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(host.context.view, 5u);
  s.RunInit();
  s.RunInit();  // once per machine
  s.RunMain();
  EXPECT_EQ(s.RunPlugEvent(1, 0), 1);
  EXPECT_EQ(host.calls.inits, 1);
  EXPECT_EQ(host.calls.mains, 1);

  s.source = "main() {}";
  std::string message;
  EXPECT_EQ(s.Compile("/x/quillc", &message), 0);
  EXPECT_EQ(host.compiled, "main() {}");
  EXPECT_EQ(s.code.bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ScriptHostTest, WithoutAHostNoMachineAndNoCompile) {
  SetScriptHost(nullptr);
  CScript s;
  s.code.bytes = {7, 8, 9};
  s.PrepareVm(ObjContext{});
  EXPECT_FALSE(s.HasMachine());
  s.RunMain();  // nothing to run
  EXPECT_EQ(s.RunPlugEvent(1, 0), kRunNoEntry);

  std::string message;
  EXPECT_EQ(s.Compile("/x/quillc", &message), 0);  // empty source: skipped
  EXPECT_TRUE(message.empty());
  s.source = "main() {}";
  EXPECT_EQ(s.Compile("/x/quillc", &message), 1);
  EXPECT_EQ(message, "no script compiler in this program\n");
  EXPECT_EQ(s.code.bytes, (std::vector<uint8_t>{7, 8, 9}));  // kept
}

TEST(ActionRuntimeHook, ExpressionsBindAndRunOnlyWithTheRunTime) {
  ActionRuntime* before = CurrentActionRuntime();
  ASSERT_NE(before, nullptr);  // the run time is linked
  CDrawObj owner;
  ObjContext ctx{};
  ctx.owner = &owner;
  CActTagVal a;
  a.expressionText = "1+2";

  SetActionRuntime(nullptr);
  a.Bind(ctx);
  EXPECT_FALSE(a.binding.valid);
  EXPECT_EQ(a.Execute(0), 0);
  EXPECT_TRUE(owner.tipText.empty());
  a.linkMode = kLinkScript;
  EXPECT_EQ(a.Execute(0), 1);  // script mode answers 1 even without a machine

  SetActionRuntime(before);
  a.linkMode = kLinkExpression;
  a.Bind(ctx);
  EXPECT_TRUE(a.binding.valid);
  EXPECT_EQ(a.Execute(0), 1);
  EXPECT_EQ(owner.tipText, "1+2\nval = 3\n");
}

}  // namespace
}  // namespace runtime_hooks_test
