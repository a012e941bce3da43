// A picture's scripts compiled as the editor compiles them: the compile
// step runs the built quillc on each object's scripts; failed scripts keep
// their old code and report the compiler's CR LF lines to the host; the
// new code runs on the picture machine, also after the script was stored
// and loaded again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/compiler/tests/qc_vm_util.h"
#include "graphics/doc/action.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_obj.h"
#include "script/vm_format.h"
#include "graphics/model/script_compiler.h"
#include "graphics/model/tests/tag_windows.h"
#include "graphics/protocol/hmi_request.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "common/mem_file.h"

namespace quill::test {
namespace {

// Counts its runs in a global and shows its own object's flag through a
// picture built-in.
const char kGood[] =
    "int runs;\r\n"
    "int main()\r\n"
    "{\r\n"
    "\truns++;\r\n"
    "\treturn runs * 10 + GetViewFlag(\"\") + strlen(\"abc\") * 100;\r\n"
    "}\r\n";
// Two errors, on lines 3 and 4.
const char kBad[] =
    "int main()\r\n"
    "{\r\n"
    "\tx = 1;\r\n"
    "\treturn y;\r\n"
    "}\r\n";

// Loads the code into a fresh picture machine for the object and runs main
// `times` times; the accumulators.
std::vector<std::string> RunMain(const std::vector<uint8_t>& code, CPicObj* pic, CDrawObj* owner, int times) {
  CHmiCvm vm;
  ObjContext ctx{};
  ctx.picture = pic;
  ctx.owner = owner;
  vm.SetContext(ctx);
  std::vector<std::string> out;
  if (vm.Load(code.data(), code.size()) != 0) return out;
  for (int i = 0; i < times; ++i) {
    const int rc = vm.Run(vm.MainEntry());
    out.push_back(std::to_string(rc) + " " + CellText(vm.Accumulator()));
  }
  return out;
}

TEST(ScriptCompile, ThePictureCompilesThroughTheProgramAndRunsOnTheMachine) {
  // The compile step itself: the compiler's lines come back as they are.
  {
    CScriptCompiler job(kBad, QUILLC_PATH);
    std::vector<uint8_t> block = {1, 2, 3};
    EXPECT_EQ(job.Compile(&block), 0);
    EXPECT_EQ(block, (std::vector<uint8_t>{1, 2, 3}));
    const std::string text = plat::GbkToUtf8(job.errorText);
    EXPECT_EQ(text.rfind("第3行 E", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n第4行 E"), std::string::npos) << text;
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    size_t lf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lf;
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    EXPECT_EQ(lf, 2u);
  }

  tagwin::NoteWindow rx;

  CPicObj pic;
  pic.EnsureLayer();
  auto owned = std::make_unique<CDrawRect>();
  CDrawRect* obj = owned.get();
  obj->name = "Pump1";
  obj->visible = 1;
  pic.layers[0]->objects.emplace_back(owned.release());
  const std::vector<uint8_t> old = {0xEE, 0xEE};
  for (const char* source : {kGood, kBad}) {
    auto a = std::make_unique<CAction>();
    a->script->source = source;
    a->script->code.bytes = old;
    obj->actions.push_back(std::move(a));
  }
  int errors = 0;
  obj->CompileScripts(rx.hwnd, QUILLC_PATH, &errors);

  // The failing script counts its two lines, keeps its code and tells the
  // host which object failed and why.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(obj->actions[1]->script->code.bytes, old);
  ASSERT_EQ(rx.texts.size(), 1u);
  EXPECT_EQ(rx.codes[0], PICN_COMPILEMSG);
  const std::string shown = plat::GbkToUtf8(rx.texts[0]);
  EXPECT_NE(shown.find("(Pump1@LEFT="), std::string::npos) << shown;
  EXPECT_NE(shown.find("第3行 E"), std::string::npos) << shown;
  EXPECT_NE(shown.find("第4行 E"), std::string::npos) << shown;

  // The good one runs, keeping its global between runs.
  CScript& good = *obj->actions[0]->script;
  ASSERT_NE(good.code.bytes, old);
  EXPECT_EQ(RunMain(good.code.bytes, &pic, obj, 2),
            (std::vector<std::string>{"1005 int 311", "1005 int 321"}));

  // Stored with the picture and loaded again, the code runs alike.
  plat::MemFile file;
  {
    plat::Archive ar(file, ModelClassTable());
    good.Serialize(ar);
  }
  const auto stored = file.Bytes();
  const std::vector<uint8_t> bytes(stored.begin(), stored.end());
  CScript back;
  {
    plat::Archive ar(bytes, ModelClassTable());
    back.Serialize(ar);
    EXPECT_EQ(ar.Remaining(), 0u);
  }
  EXPECT_EQ(back.source, kGood);
  EXPECT_EQ(back.code.bytes, good.code.bytes);
  obj->visible = 0;
  EXPECT_EQ(RunMain(back.code.bytes, &pic, obj, 1), (std::vector<std::string>{"1005 int 310"}));
}

}  // namespace
}  // namespace quill::test
