// Limits and hostile input: too many messages, deep nesting, oversized
// sources and macro explosions end with a message, never a crash; mutated
// sources only ever give clean messages.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "script/compiler/qc_frontend.h"
#include "script/compiler/qc_lexer.h"
#include "script/compiler/tests/qc_test_util.h"
#include "common/gbk.h"

namespace quill {
namespace {

TEST(QuillLimits, HundredAndOneErrorsGiveHundredLinesAndTheStopLine) {
  std::string src = "int main() {\n";
  for (int i = 0; i < 101; ++i) src += "u" + std::to_string(i) + " = 1;\n";
  src += "return 0;\n}\n";
  auto r = RunFrontEnd(src);
  EXPECT_EQ(r->diags.Count(), 100u);
  EXPECT_TRUE(r->diags.Stopped());
  EXPECT_EQ(r->diags.List().back().line, 101u);
  std::string file = plat::GbkToUtf8(r->diags.Render());
  size_t lines = 0;
  for (size_t p = 0; (p = file.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  // Render adds the stop line to the 100 messages, which makes 101 CR LF endings although Count
  // stays at 100.
  EXPECT_EQ(lines, 101u);
  EXPECT_EQ(file.substr(file.size() - std::strlen(kTooManyErrorsText) - 2),
            std::string(kTooManyErrorsText) + "\r\n");
  // Exactly 100 faults: no stop line.
  std::string hundred = "int main() {\n";
  // Reaching the limit does not stop the compile; it takes one fault more.
  for (int i = 0; i < 100; ++i) hundred += "u" + std::to_string(i) + " = 1;\n";
  hundred += "return 0;\n}\n";
  auto r100 = RunFrontEnd(hundred);
  EXPECT_EQ(r100->diags.Count(), 100u);
  EXPECT_FALSE(r100->diags.Stopped());
}

TEST(QuillLimits, DeepNestingGivesOneMessage) {
  // Each source below reaches its depth through a different construct, so a depth check in one
  // parsing routine alone would not pass them all.
  const int kDeep = 10000;
  std::string parens = "int main() { return " + std::string(kDeep, '(') + "1" + std::string(kDeep, ')') + "; }";
  std::string blocks = "int main() " + std::string(kDeep, '{') + std::string(kDeep, '}') + "\n";
  std::string unary = "int main() { return " + std::string(kDeep, '-') + std::string(" 1; }");
  std::string casts = "int main() { int a; return ";
  for (int i = 0; i < kDeep; ++i) casts += "(int)";
  casts += "a; }";
  std::string ifs = "int main() { int a; ";
  for (int i = 0; i < kDeep; ++i) ifs += "if (a) ";
  ifs += "a = 1; return 0; }";
  std::string sum = "int main() { return 1";
  // The source of this sum nests nothing, but a left-associative chain builds a tree one level
  // deeper with each +, so tree depth has to be bounded as well as bracket depth.
  for (int i = 0; i < 100000; ++i) sum += "+1";
  sum += "; }";
  for (const std::string* src : {&parens, &blocks, &unary, &casts, &ifs, &sum}) {
    auto r = RunFrontEnd(*src);
    // Exactly one message means the front end gives up at the limit and does not report again for
    // the levels still open.
    ASSERT_EQ(r->diags.Count(), 1u) << src->substr(0, 40);
    EXPECT_EQ(r->diags.List()[0].code, Err::kTooDeep);
  }
  // Just inside the limit compiles.
  std::string ok = "int main() { return " + std::string(250, '(') + "1" + std::string(250, ')') + "; }";
  EXPECT_TRUE(RunFrontEnd(ok)->Ok());
  // The 250 braces include the function body's own, so 249 blocks are nested inside it.
  std::string okBlocks = "int main() " + std::string(250, '{') + "return 0;" + std::string(250, '}');
  EXPECT_TRUE(RunFrontEnd(okBlocks)->Ok());
}

TEST(QuillLimits, OversizedSourcesAndMacroExplosionsStopWithOneMessage) {
  // The program is valid and 25 bytes long, newline included. The padding fills the whole
  // allowance, so size is the one fault.
  std::string big = "int main() { return 0; }\n" + std::string(kMaxSourceBytes, ' ');
  auto r = RunFrontEnd(big);
  ASSERT_EQ(r->diags.Count(), 1u);
  EXPECT_EQ(r->diags.List()[0].code, Err::kSourceTooLarge);
  // Each macro doubles the one before: 2^30 tokens if nothing stopped it.
  std::string boom = "#define M0 1+\n";
  // M1 expands to 1+ 1+, M2 to four copies of 1+, and M30 to 2^30 copies. The chain is only 31
  // macros deep, so it is the expanded size that must trip, with the same code as an oversized
  // file.
  for (int i = 1; i <= 30; ++i)
    boom += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + " M" + std::to_string(i - 1) + "\n";
  // The final 1 completes the sum, so the text would be a valid expression if expansion ran to its
  // end.
  boom += "int main() { return M30 1; }\n";
  auto b = RunFrontEnd(boom);
  ASSERT_EQ(b->diags.Count(), 1u);
  EXPECT_EQ(b->diags.List()[0].code, Err::kSourceTooLarge);
  // A macro naming itself stays a name.
  auto self = RunFrontEnd("#define X X\nint main() { int X = 1; return X; }");
  EXPECT_TRUE(self->Ok());
}

TEST(QuillLimits, CellLimitsAndMacroDepthStopWithOneMessage) {
  CellLimits small;
  small.globals = 3;
  small.locals = 4;
  // String literals take global cells too.
  auto g = RunFrontEnd("int a, b;\nint main() {\nchar* s = \"x\";\ns = \"y\";\nreturn 0; }", small);
  ASSERT_EQ(g->diags.Count(), 1u);
  EXPECT_EQ(g->diags.List()[0].code, Err::kTooManyGlobals);
  EXPECT_EQ(g->diags.List()[0].line, 4u);
  auto l = RunFrontEnd("int f(int p) {\nint a, b, c;\nint d;\nreturn 0; }\nint main() { return 0; }", small);
  ASSERT_EQ(l->diags.Count(), 1u);
  EXPECT_EQ(l->diags.List()[0].code, Err::kTooManyLocals);
  EXPECT_EQ(l->diags.List()[0].line, 3u);
  // 300 macros, each naming the next.
  std::string chain;
  for (int i = 0; i < 300; ++i) chain += "#define C" + std::to_string(i) + " C" + std::to_string(i + 1) + "\n";
  chain += "#define C300 1\nint main() {\nreturn C0; }\n";
  auto c = RunFrontEnd(chain);
  ASSERT_EQ(c->diags.Count(), 1u);
  EXPECT_EQ(c->diags.List()[0].code, Err::kMacroTooDeep);
  EXPECT_EQ(c->diags.List()[0].line, 303u);
}

// The text must stay valid, since the mutation test first requires each seed to compile. It is
// converted to GBK, so a byte edit can split a two-byte character.
std::string SampleScript() {
  return test::ToGbkCrLf(
      "#define LIMIT 100\n"
      "#define NAME \"Pump1\"\n"
      "int counter = 0, table[4] = {1, 2, 3, 4};\n"
      "char text[] = \"温度\\x41\\101\\n\";\n"
      "const double k = 2.5e-1;\n"
      "/* block\n comment */\n"
      "int sum(int* p, int n) { int s = 0; for (int i = 0; i < n; ++i) s += p[i]; return s; }\n"
      "double scale(double v) { return v * k; }\n"
      "int OnObjectInit() { SetViewFlag(NAME, 1); return 0; }\n"
      "int main() {\n"
      "  double v = 0; char buf[64]; int r;\n"
      "  if (dbr_GetDbVal(\"T101\", &v) && v > LIMIT) { sprintf(buf, \"%.3f\", scale(v)); SetViewText(\"L1\", buf); }\n"
      "  else SetViewFlag(NAME, !GetViewFlag(NAME));\n"
      "  switch (counter++ % 3) { case 0: r = RGB(255, 0, 0); break; case 1: r = 'x'; default: r = ~0u >> 2; }\n"
      "  while (counter > 10) { counter -= sum(table, 4); if (counter < 0) break; }\n"
      "  do { r <<= 1; } while (r && r < 0x1000);\n"
      "  pin_Invoke(\"Trend1\", \"SetRange\", &r, 0.0, 100.0f);\n"
      "  int64 t = time(); int y, m, d, h, mi, s;\n"
      "  LocalTime(t, &y, &m, &d, &h, &mi, &s);\n"
      "  char* p = strstr(text, \"A\"); if (p != 0) *p = 'a';\n"
      "  r = (int)(p - text) + sizeof(buf) + (v ? 1 : 0);\n"
      "  goto done;\n"
      "done:\n"
      "  return r;\n"
      "}\n");
}

// Every message names a known code and a line of the source (or the line
// after it), the stop line comes only after 100 messages, and the message
// file is GBK lines ending in CR LF.
void ExpectClean(const std::string& src, const FrontEndResult& r) {
  // Counting starts at 1, so a source ending in a newline also allows the line number just past
  // its last line.
  uint32_t lines = 1;
  for (char c : src) lines += c == '\n';
  ASSERT_LE(r.diags.Count(), static_cast<size_t>(kMaxErrors));
  if (r.diags.Stopped()) {
    ASSERT_EQ(r.diags.Count(), static_cast<size_t>(kMaxErrors));
  }
  for (const Diagnostic& d : r.diags.List()) {
    ASSERT_GE(d.line, 1u);
    ASSERT_LE(d.line, lines);
    // ErrText answers "?" for a code without a text.
    ASSERT_STRNE(ErrText(d.code), "?");
  }
  std::string file = plat::GbkToUtf8(r.diags.Render());
  size_t lineCount = 0;
  for (size_t p = 0; (p = file.find("\r\n", p)) != std::string::npos; p += 2) ++lineCount;
  ASSERT_EQ(lineCount, r.diags.Count() + (r.diags.Stopped() ? 1 : 0));
  // The first LF must come right after a CR: in "ab\r\n" the CR is at 2 and the LF at 3. An empty
  // file has neither, so both sides are npos.
  ASSERT_EQ(file.find('\n'), file.empty() ? std::string::npos : file.find("\r\n") + 1);
}

TEST(QuillLimits, MutatedSourcesOnlyGiveCleanMessages) {
  const std::string seeds[] = {SampleScript(), test::OrdinaryTemplate(), test::PlugEventTemplate()};
  for (const std::string& s : seeds) {
    auto r = RunFrontEnd(s);
    ASSERT_TRUE(r->Ok()) << Diagnostics::Format(r->diags.List()[0]);
  }
  // The last entries include a whole GBK character and one whose second byte is 0x5C, the
  // backslash, which a lexer reading single bytes would take for an escape. Each piece must fit 8
  // bytes with its terminator.
  static const char kPieces[][8] = {"(", ")", "{", "}", "[", "]", ";", ",", "*", "&", "\"", "'", "/*", "//",
                                    "#", "\\", "0x", "1e", "int", "char*", "case", "\xB0\xA1", "\x81\x5C", "\n"};
  // The seed is fixed so that a failing iteration can be run again in the same build.
  std::mt19937 rng(20261217);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src = seeds[iter % 3];
    int edits = 1 + static_cast<int>(rng() % 8);
    // An erase can leave the source empty, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !src.empty(); ++e) {
      size_t at = rng() % src.size();
      switch (rng() % 5) {
        case 0: src[at] = static_cast<char>(rng()); break;
        case 1: src.erase(at, 1 + rng() % 16); break;
        case 2: src.insert(at, kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])]); break;
        case 3: {  // repeat a stretch
          // The length is cut to what remains after the chosen position.
          size_t len = std::min<size_t>(1 + rng() % 64, src.size() - at);
          std::string piece = src.substr(at, len);
          src.insert(at, piece);
          break;
        }
        // A run of up to 300 equal characters can go deeper than the 250 levels accepted above.
        default: src.insert(at, std::string(1 + rng() % 300, "({-*"[rng() % 4])); break;
      }
    }
    auto r = RunFrontEnd(src);
    ExpectClean(src, *r);
    // A failed ASSERT returns from ExpectClean only, so the loop has to check for it and stop at
    // the first bad source.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << iter;
      return;
    }
  }
}

}  // namespace
}  // namespace quill
