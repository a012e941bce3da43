// The corpus: every corpus/*.sc program is compiled by spawning the real
// quillc in a work folder as the editor does, loaded into a machine and
// run; the program states what must come out in a leading comment:
//
//   /* expect
//   reply <built-in> <cell>          the recorded built-in's result from now on
//   run main|init -> <status> [acc <cell>]
//   run plug <nEvent> <pargs>|"<bytes>" -> <status> [acc <cell>]
//   global <name> <cell>             a global after the runs so far
//   global <name>[<i>] <cell>        an element of a global array
//   global <name> "<text>"           the text in a global char array
//   call <built-in> <arg>, <arg>...  the built-in calls of all runs, in order;
//                                    an argument is a cell ("int 5"), "ptr"
//                                    (any address) or "<text>" (an address
//                                    holding that text)
//   */
//
// Cells are written as the machine holds them: "int 5", "double 2.5",
// "uint 4294967295", "int64 5000000000", "char -1".
//
// Every program runs twice. The recording machine shows each built-in call
// as the callee receives it (its cells, the count cell, the anytype
// types), which the picture machine performs instead. The picture machine
// (the one pictures run) gets the block from the editor's compile step and
// runs in a picture with a view and a host window that answer from tables
// and keep every request:
//
//   request view|host <code> "<name>" [<value cell>]   a request, in order
//   object <name> visible <0|1>                        an object's flag
//
// "call" and "reply" lines concern the recording machine only, "request"
// and "object" lines the picture machine only; a line may be kept to one
// of them by a leading "recorded" or "real".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "script/compiler/qc_frontend.h"
#include "apps/quillc/tests/qc_spawn.h"
#include "script/compiler/tests/qc_test_util.h"
#include "script/compiler/tests/qc_vm_util.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/model/hmi_cvm.h"
#include "graphics/doc/pic_obj.h"
#include "script/vm_builtins.h"
#include "graphics/model/script_compiler.h"
#include "graphics/model/tests/tag_windows.h"

namespace quill::test {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(QUILLC_CORPUS_DIR)) {
    if (e.path().extension() == ".sc") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b);
}

// The expectation lines of a program.
std::vector<std::string> Expectations(const std::string& src) {
  std::vector<std::string> lines;
  size_t b = src.find("/* expect");
  if (b == std::string::npos) return lines;
  size_t e = src.find("*/", b);
  std::istringstream in(src.substr(b, e - b));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "a, "x, y", b" -> {a, "x, y", b}
std::vector<std::string> SplitArgs(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

std::string Unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

std::string CallText(const RecordedCall& c) {
  const VmBuiltin* b = FindVmBuiltin(c.number);
  std::string s = b ? b->name : std::to_string(c.number);
  for (size_t i = 0; i < c.cells.size(); ++i) {
    s += i == 0 ? " " : ", ";
    s += CellText(c.cells[i]);
    if (c.cells[i].type & kTypeRef) s += "\"" + c.texts[i] + "\"";
  }
  return s;
}

// Does a recorded argument match its expectation?
bool ArgMatches(const VmValue& cell, const std::string& text, const std::string& want) {
  if (want == "ptr") return (cell.type & kTypeRef) != 0;
  if (!want.empty() && want[0] == '"') return (cell.type & kTypeRef) != 0 && text == Unquote(want);
  return CellText(cell) == want;
}

std::string RequestName(int32_t code) {
  static const std::map<int32_t, std::string> kNames = {
      {PICN_GOTOPIC, "PICN_GOTOPIC"},         {PICN_POPUPPIC, "PICN_POPUPPIC"},
      {PIC_GETTAGVAL, "PIC_GETTAGVAL"},       {PIC_GETTAGVARVAL, "PIC_GETTAGVARVAL"},
      {HSV_READLOCALVAL, "HSV_READLOCALVAL"}, {HSV_READLOCALVAR, "HSV_READLOCALVAR"},
      {HSV_WRITELOCALVAL, "HSV_WRITELOCALVAL"}, {HSV_WRITELOCALVAR, "HSV_WRITELOCALVAR"}};
  auto it = kNames.find(code);
  return it != kNames.end() ? it->second : std::to_string(code);
}

// A view or host window that also keeps every request it saw, with the
// name it carried, and takes local value writes.
class KeepingWindow : public tagwin::TableWindow {
 public:
  struct Request {
    int32_t code;
    std::string name;
    std::string value;  // the cell written, for value writes
  };
  bool OnMessage(HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != WM_HMIREQUEST) return false;
    HmiRequest* rec = HmiRequestFrom(w, l);
    if (rec == nullptr) return TableWindow::OnMessage(h, msg, w, l, result);
    const auto* block = reinterpret_cast<const HmiArgBlock*>(rec->pArg);
    Request r{rec->nCode, "", ""};
    if (rec->nCode == PICN_GOTOPIC) {
      r.name = reinterpret_cast<const char*>(rec->pArg);
    } else if (rec->nCode != HSV_TAGGETATTR) {
      r.name = HmiSlotAsPtr<const char>(block->slot[0]);
    }
    if (rec->nCode == HSV_WRITELOCALVAL) {
      const CBaseVal& v = *HmiSlotAsPtr<const CBaseVal>(block->slot[1]);
      VmValue c{};
      switch (v.type) {
        case VT_FLOAT32: c.type = VMT_FLOAT; c.f32 = v.value.f32; break;
        case VT_FLOAT64: c.type = VMT_DOUBLE; c.f64 = v.value.f64; break;
        case VT_INT64: c.type = VMT_INT64; c.i64 = v.value.i64; break;
        default: c.type = VMT_INT; c.i32 = v.value.i32; break;
      }
      r.value = CellText(c);
      requests.push_back(r);
      *result = 0;
      rec->nResult = 0;
      rec->dwAck = HMIREQ_ACK;
      return true;
    }
    requests.push_back(r);
    return TableWindow::OnMessage(h, msg, w, l, result);
  }
  std::vector<Request> requests;
};

// The picture a corpus program runs in on the picture machine: the owner,
// a flagged object, an edit field; local values on the host.
struct PictureRun {
  PictureRun() {
    pic.EnsureLayer();
    auto owner = std::make_unique<CDrawRect>();
    owner->name = "Self";
    auto pump = std::make_unique<CDrawRect>();
    pump->name = "Pump1";
    auto edit = std::make_unique<CDrawCtrlEdit>();
    edit->name = "Edit1";
    edit->SetText("setpoint 40");
    ctx.owner = owner.get();
    pump_ = pump.get();
    pic.layers[0]->objects.emplace_back(owner.release());
    pic.layers[0]->objects.emplace_back(pump.release());
    pic.layers[0]->objects.emplace_back(edit.release());
    host.locals["T101"] = tagwin::F64(12.5);
    ctx.picture = &pic;
    ctx.view = view.hwnd;
    ctx.host = host.hwnd;
    vm.SetContext(ctx);
  }
  CDrawObj* Object(const std::string& name) { return pic.FindByName(name.c_str()); }

  KeepingWindow view, host;
  CPicObj pic;
  ObjContext ctx{};
  CHmiCvm vm;
  CDrawObj* pump_ = nullptr;
};

struct CorpusCase {
  std::string file;
  bool real;  // the picture machine, else the recording one
};

void PrintTo(const CorpusCase& c, std::ostream* os) {
  *os << c.file << (c.real ? " on the picture machine" : " recorded");
}

class Corpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, RunsAsItsHeaderSays) {
  const bool real = GetParam().real;
  std::string src;
  {
    std::ifstream f(std::string(QUILLC_CORPUS_DIR) + "/" + GetParam().file, std::ios::binary);
    src.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(src.empty());
  std::string block;
  if (real) {
    // As the editor compiles: the compile step runs the program in a
    // private folder of its own.
    CScriptCompiler job(src, QUILLC_PATH);
    std::vector<uint8_t> code;
    ASSERT_EQ(job.Compile(&code), 1) << job.errorText;
    EXPECT_EQ(job.errorText, "");
    block.assign(code.begin(), code.end());
  } else {
    TempDir dir;
    dir.Write("csstmp.sc", src);
    ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", "csstmp.sc"}), 0);
    std::string err;
    ASSERT_TRUE(dir.Read("cscerr.txt", &err));
    ASSERT_EQ(err, "");
    ASSERT_TRUE(dir.Read("csstmp.so", &block));
  }
  // The globals' names: their records follow declaration order.
  auto front = RunFrontEnd(src);
  ASSERT_TRUE(front->Ok());

  RecordingVm recorder;
  std::unique_ptr<PictureRun> picture;
  if (real) picture = std::make_unique<PictureRun>();
  CCvm& vm = real ? static_cast<CCvm&>(picture->vm) : static_cast<CCvm&>(recorder);
  ASSERT_EQ(vm.Load(block.data(), block.size()), 0);
  std::vector<std::string> wantCalls, wantRequests;
  const std::vector<std::string> lines = Expectations(src);
  ASSERT_FALSE(lines.empty()) << "no expectations";
  for (std::string line : lines) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "real" || what == "recorded") {
      if ((what == "real") != real) continue;
      in >> what;
    }
    std::string rest;
    std::getline(in, rest);
    rest = Trim(rest);
    if (what == "call" || what == "reply") {
      if (real) continue;
    } else if (what == "request" || what == "object") {
      if (!real) continue;
    }
    if (what == "reply") {
      size_t sp = rest.find(' ');
      const VmBuiltin* b = FindVmBuiltin(rest.substr(0, sp));
      ASSERT_NE(b, nullptr);
      std::string cell = rest.substr(sp + 1);
      VmValue v{};
      std::istringstream cs(cell);
      std::string type;
      cs >> type;
      if (type == "int") {
        v.type = VMT_INT;
        cs >> v.i32;
      } else if (type == "double") {
        v.type = VMT_DOUBLE;
        cs >> v.f64;
      } else {
        FAIL() << "reply type " << type;
      }
      recorder.replies.emplace_back(b->number, v);
    } else if (what == "run") {
      size_t arrow = rest.find("->");
      ASSERT_NE(arrow, std::string::npos);
      std::istringstream head(rest.substr(0, arrow));
      std::istringstream tail(rest.substr(arrow + 2));
      std::string entry;
      head >> entry;
      int status;
      if (entry == "main") {
        status = vm.Run(vm.MainEntry());
      } else if (entry == "init") {
        status = vm.RunInit();
      } else {
        ASSERT_EQ(entry, "plug");
        int32_t ev;
        head >> ev;
        std::string arg;
        std::getline(head, arg);
        arg = Trim(arg);
        if (!arg.empty() && arg[0] == '"') {
          std::string bytes = Unquote(arg);
          bytes.push_back('\0');
          status = vm.RunPlugEvent(ev, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                bytes.size()));
        } else {
          status = vm.RunPlugEvent(ev, static_cast<uint32_t>(std::stoul(arg)));
        }
      }
      int want;
      tail >> want;
      EXPECT_EQ(status, want);
      std::string acc;
      tail >> acc;
      if (acc == "acc") {
        std::string cell;
        std::getline(tail, cell);
        EXPECT_EQ(CellText(vm.Accumulator()), Trim(cell));
      }
    } else if (what == "global") {
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string want = rest.substr(sp + 1);
      int index = -1;
      size_t br = name.find('[');
      if (br != std::string::npos) {
        index = std::stoi(name.substr(br + 1));
        name.resize(br);
      }
      int g = GlobalIndex(front->program, name);
      ASSERT_GE(g, 0) << name;
      VmValue cell;
      ASSERT_TRUE(vm.Global(static_cast<size_t>(g), &cell));
      if (!want.empty() && want[0] == '"') {
        std::string text;
        ASSERT_TRUE(vm.ReadText(cell.u32, &text));
        EXPECT_EQ(text, Unquote(want));
      } else if (index >= 0) {
        const unsigned base = cell.type & kTypeBaseMask;
        const unsigned w = BaseWidth(base);
        uint32_t left = 0;
        const uint8_t* p = vm.BlockAt(cell.u32 + static_cast<uint32_t>(index) * w, &left);
        ASSERT_TRUE(p != nullptr && left >= w);
        VmValue v{};
        v.type = static_cast<uint8_t>(base);
        std::memcpy(v.raw, p, w);
        EXPECT_EQ(CellText(v), want);
      } else {
        cell.type &= 0x3F;
        EXPECT_EQ(CellText(cell), want);
      }
    } else if (what == "call") {
      wantCalls.push_back(rest);
    } else if (what == "request") {
      wantRequests.push_back(rest);
    } else if (what == "object") {
      std::istringstream os(rest);
      std::string name, flag;
      int want = -1;
      os >> name >> flag >> want;
      ASSERT_EQ(flag, "visible");
      CDrawObj* o = picture->Object(name);
      ASSERT_NE(o, nullptr) << name;
      EXPECT_EQ(o->visible, want);
    } else {
      FAIL() << "unknown expectation";
    }
  }
  if (real) {
    // Both windows' requests, the view's first.
    std::vector<std::string> seen;
    for (const auto& [side, w] : {std::pair<std::string, const KeepingWindow*>{"view", &picture->view},
                                  std::pair<std::string, const KeepingWindow*>{"host", &picture->host}}) {
      for (const KeepingWindow::Request& r : w->requests) {
        std::string t = side + " " + RequestName(r.code) + " \"" + r.name + "\"";
        if (!r.value.empty()) t += " " + r.value;
        seen.push_back(t);
      }
    }
    EXPECT_EQ(seen, wantRequests);
  }
  EXPECT_FALSE(recorder.badCall);
  ASSERT_EQ(recorder.calls.size(), wantCalls.size())
      << (recorder.calls.empty() ? "" : CallText(recorder.calls.back()));
  for (size_t i = 0; i < wantCalls.size(); ++i) {
    SCOPED_TRACE(wantCalls[i]);
    const RecordedCall& c = recorder.calls[i];
    std::string want = wantCalls[i];
    size_t sp = want.find(' ');
    const VmBuiltin* b = FindVmBuiltin(want.substr(0, sp));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c.number, b->number) << CallText(c);
    std::vector<std::string> args = sp == std::string::npos ? std::vector<std::string>{}
                                                            : SplitArgs(want.substr(sp + 1));
    ASSERT_EQ(c.cells.size(), args.size()) << CallText(c);
    for (size_t k = 0; k < args.size(); ++k) {
      EXPECT_TRUE(ArgMatches(c.cells[k], c.texts[k], args[k])) << CallText(c) << " / argument " << k;
    }
  }
}

// The editor's two templates, as GBK text with CR LF exactly as it writes
// them, compiled by the program and run through their entries on both
// machines.
TEST(CorpusTemplates, BothTemplatesCompileAndRun) {
  struct Case {
    std::string src;
    bool plug;
  };
  const Case kCases[] = {{OrdinaryTemplate(), false}, {PlugEventTemplate(), true}};
  for (const Case& c : kCases) {
    TempDir dir;
    dir.Write("csstmp.sc", c.src);
    ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", "csstmp.sc"}), 0);
    std::string err, block;
    ASSERT_TRUE(dir.Read("cscerr.txt", &err));
    EXPECT_EQ(err, "");
    ASSERT_TRUE(dir.Read("csstmp.so", &block));
    RecordingVm recorder;
    PictureRun picture;
    for (CCvm* vm : {static_cast<CCvm*>(&recorder), static_cast<CCvm*>(&picture.vm)}) {
      ASSERT_EQ(vm->Load(block.data(), block.size()), 0);
      EXPECT_GT(vm->InitEntry(), 0);
      EXPECT_EQ(vm->PlugEventEntry() > 0, c.plug);
      EXPECT_EQ(vm->RunInit(), kRunEnded);
      EXPECT_EQ(CellText(vm->Accumulator()), "int 0");
      if (c.plug) {
        EXPECT_EQ(vm->RunPlugEvent(110, 0u), kRunEnded);
      } else {
        EXPECT_EQ(vm->Run(vm->MainEntry()), kRunEnded);
      }
      EXPECT_EQ(CellText(vm->Accumulator()), "int 0");
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(picture.view.requests.empty());
    EXPECT_TRUE(picture.host.requests.empty());
  }
}

std::vector<CorpusCase> CorpusCases() {
  std::vector<CorpusCase> cases;
  for (const std::string& f : CorpusFiles()) {
    cases.push_back({f, false});
    cases.push_back({f, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, Corpus, ::testing::ValuesIn(CorpusCases()),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string n = info.param.file.substr(0, info.param.file.size() - 3);
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n + (info.param.real ? "_OnThePictureMachine" : "_Recorded");
                         });

}  // namespace
}  // namespace quill::test
