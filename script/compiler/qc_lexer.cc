/*
 * Turns GBK source text into the token list the parser reads. Preprocess checks the size and hands
 * the text to a Preprocessor, which pulls tokens one at a time from a Lexer, obeys lines that
 * begin with '#' and passes the rest through Emit. Emit expands macros, and only then turns names
 * into keywords and joins neighbouring strings. The Lexer therefore yields keywords as plain
 * names, and macro bodies are stored in that raw form. Faults in the text are reported and lexing
 * goes on; exceeding the source, token or macro depth limit is fatal.
 */
#include "script/compiler/qc_lexer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace quill {

namespace {

// Tokens after macro expansion; a larger list means a macro explosion.
constexpr size_t kMaxTokens = size_t{1} << 21;

// One spelling of a keyword. Several rows may share a Tok; TokSpelling then shows the first of
// them, so int64 stands before __int64 and true before TRUE.
struct KeywordRow {
  const char* name;
  Tok tok;
};
constexpr KeywordRow kKeywords[] = {
    {"void", Tok::kVoid},         {"char", Tok::kChar_},       {"short", Tok::kShort},
    {"int", Tok::kInt_},          {"long", Tok::kLong},        {"unsigned", Tok::kUnsigned},
    {"signed", Tok::kSigned},     {"bool", Tok::kBool},        {"float", Tok::kFloat_},
    {"double", Tok::kDouble},     {"int64", Tok::kInt64},      {"__int64", Tok::kInt64},
    {"const", Tok::kConst},       {"if", Tok::kIf},            {"else", Tok::kElse},
    {"while", Tok::kWhile},       {"do", Tok::kDo},            {"for", Tok::kFor},
    {"switch", Tok::kSwitch},     {"case", Tok::kCase},        {"default", Tok::kDefault},
    {"break", Tok::kBreak},       {"continue", Tok::kContinue}, {"return", Tok::kReturn},
    {"goto", Tok::kGoto},         {"sizeof", Tok::kSizeof},    {"true", Tok::kTrue},
    {"false", Tok::kFalse},       {"TRUE", Tok::kTrue},        {"FALSE", Tok::kFalse},
    {"catch", Tok::kCatch},       {"struct", Tok::kStruct},    {"union", Tok::kUnion},
    {"enum", Tok::kEnum},         {"typedef", Tok::kTypedef},
};

// Built on the first call and kept. The string_view keys point at the literals in kKeywords, which
// live as long as the program, so no key can dangle.
const std::unordered_map<std::string_view, Tok>& KeywordMap() {
  static const std::unordered_map<std::string_view, Tok> map = [] {
    std::unordered_map<std::string_view, Tok> m;
    for (const KeywordRow& k : kKeywords) m.emplace(k.name, k.tok);
    return m;
  }();
  return map;
}

// The template header's type macros, known before the first line.
constexpr const char* kPredefined[][2] = {
    {"CHAR", "char"},          {"BYTE", "unsigned char"},       {"SHORT", "short int"},
    {"WORD", "unsigned short int"}, {"INT", "int"},             {"LONG", "int"},
    {"DWORD", "unsigned int"}, {"BOOL", "bool"},                {"FLOAT", "float"},
    {"LONGLONG", "int64"},     {"DOUBLE", "double"},            {"VOID", "void"},
};

// ASCII ranges are tested by hand, so the result does not depend on the locale and no byte above
// 0x7F can be part of a name.
bool IsIdentStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// First byte of a double-byte GBK character. The byte after it may look like ASCII, so code that
// meets a lead byte has to take both together.
bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

std::string HexByte(unsigned char c) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", c);
  return b;
}

// One lexer over one text: the source, or a macro's body.
class Lexer {
 public:
  Lexer(std::string_view src, Diagnostics& diags) : s_(src), diags_(diags) {}

  // The next token; bol: first token of its line; space: blank before it.
  Token Next(bool* bol, bool* space) {
    *space = false;
    *bol = false;
    for (;;) {
      // At the end each further call gives kEnd again, with bol set, which also ends a directive
      // on the last line.
      if (pos_ >= s_.size()) {
        Token t;
        t.kind = Tok::kEnd;
        t.line = line_;
        *bol = true;
        return t;
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\n') {
        ++line_;
        ++pos_;
        sawNewline_ = true;
        *space = true;
        continue;
      }
      // '\r' counts as a plain blank, which is how CR LF line ends work: the '\n' after it does
      // the line counting.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
        *space = true;
        continue;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        *space = true;
        continue;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        uint32_t start = line_;
        pos_ += 2;
        bool closed = false;
        // Bytes are scanned without regard to GBK pairs. Trail bytes start at 0x40, above both '*'
        // (0x2A) and '/' (0x2F), so none can pose as the end of the comment.
        while (pos_ < s_.size()) {
          if (s_[pos_] == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
            pos_ += 2;
            closed = true;
            break;
          }
          if (s_[pos_] == '\n') {
            ++line_;
            // A line end inside a block comment counts like any other: the next token is the first
            // of its line, so it may start a directive and it ends one that is being read.
            sawNewline_ = true;
          }
          ++pos_;
        }
        // Uses the line of the opening, as line_ by now stands at the end of the text.
        if (!closed) diags_.Report(start, Err::kUnterminatedComment, "");
        *space = true;
        continue;
      }
      break;
    }
    *bol = sawNewline_ || first_;
    // Both flags are used up by this token, whatever its kind; the next one starts a line only if
    // a line end is crossed first.
    sawNewline_ = false;
    first_ = false;
    Token t;
    t.line = line_;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (IsIdentStart(c)) {
      size_t b = pos_;
      while (pos_ < s_.size() && IsIdentChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      t.kind = Tok::kIdent;
      t.text.assign(s_.substr(b, pos_ - b));
      // The name is kept whole, so later uses still match it; only the message is cut to 20 bytes.
      if (t.text.size() > kMaxNameBytes) diags_.Report(t.line, Err::kNameTooLong, t.text.substr(0, 20) + "...");
      return t;
    }
    // .5 is a number, while "..." goes on to LexPunct.
    if (IsDigit(c) || (c == '.' && pos_ + 1 < s_.size() && IsDigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      LexNumber(&t);
      return t;
    }
    if (c == '"') {
      LexString(&t);
      return t;
    }
    if (c == '\'') {
      LexChar(&t);
      return t;
    }
    LexPunct(&t);
    return t;
  }

  uint32_t Line() const { return line_; }

 private:
  bool Peek(size_t off, char want) const { return pos_ + off < s_.size() && s_[pos_ + off] == want; }

  // Takes the first row that matches. If "<<" stood before "<<=", a<<=1 would split into '<<' and
  // '='. A byte that matches no row is reported and the token after it is returned in its place,
  // so the caller never sees the bad byte.
  void LexPunct(Token* t) {
    struct P {
      const char* s;
      Tok t;
    };
    // Longest first.
    static constexpr P kPuncts[] = {
        {"<<=", Tok::kShlAssign}, {">>=", Tok::kShrAssign}, {"...", Tok::kEllipsis},
        {"*=", Tok::kMulAssign},  {"/=", Tok::kDivAssign},  {"%=", Tok::kModAssign},
        {"+=", Tok::kAddAssign},  {"-=", Tok::kSubAssign},  {"&=", Tok::kAndAssign},
        {"^=", Tok::kXorAssign},  {"|=", Tok::kOrAssign},   {"||", Tok::kOrOr},
        {"&&", Tok::kAndAnd},     {"==", Tok::kEq},         {"!=", Tok::kNe},
        {"<=", Tok::kLe},         {">=", Tok::kGe},         {"<<", Tok::kShl},
        {">>", Tok::kShr},        {"++", Tok::kInc},        {"--", Tok::kDec},
        {"(", Tok::kLParen},      {")", Tok::kRParen},      {"{", Tok::kLBrace},
        {"}", Tok::kRBrace},      {"[", Tok::kLBracket},    {"]", Tok::kRBracket},
        {";", Tok::kSemi},        {",", Tok::kComma},       {"?", Tok::kQuestion},
        {":", Tok::kColon},       {"=", Tok::kAssign},      {"|", Tok::kOr},
        {"^", Tok::kXor},         {"&", Tok::kAnd},         {"<", Tok::kLt},
        {">", Tok::kGt},          {"+", Tok::kPlus},        {"-", Tok::kMinus},
        {"*", Tok::kStar},        {"/", Tok::kSlash},       {"%", Tok::kPercent},
        {"!", Tok::kNot},         {"~", Tok::kTilde},       {"#", Tok::kHash},
    };
    std::string_view rest = s_.substr(pos_);
    for (const P& p : kPuncts) {
      std::string_view ps(p.s);
      // Near the end of the text substr gives fewer bytes than asked for, which then simply do not
      // match.
      if (rest.substr(0, ps.size()) == ps) {
        pos_ += ps.size();
        t->kind = p.t;
        return;
      }
    }
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    diags_.Report(line_, Err::kBadChar, HexByte(c));
    // A double-byte character is one fault, not two.
    pos_ += (IsGbkLead(c) && pos_ + 1 < s_.size() && s_[pos_ + 1] != '\n') ? 2 : 1;
    bool b, sp;
    *t = Next(&b, &sp);
    pendingBol_ = b;
  }

  // Works in two passes: first it takes everything that could belong to the number, then it judges
  // the whole. So 12ab is one bad number and not a number followed by a name. After a fault the
  // token keeps its number kind with the value 0, and the parser can go on.
  void LexNumber(Token* t) {
    size_t b = pos_;
    bool hex = s_[pos_] == '0' && (Peek(1, 'x') || Peek(1, 'X'));
    if (hex) pos_ += 2;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (IsIdentChar(c) || c == '.') {
        ++pos_;
        // The sign belongs to a decimal exponent, as in 1e+5. In hex, e is a digit, so 0xE+1 stays
        // a sum of two numbers.
        if (!hex && (c == 'e' || c == 'E') && (Peek(0, '+') || Peek(0, '-'))) ++pos_;
        continue;
      }
      break;
    }
    std::string text(s_.substr(b, pos_ - b));
    t->line = line_;
    bool isFloat = !hex && text.find_first_of(".eE") != std::string::npos;
    if (isFloat) {
      t->kind = Tok::kFloat;
      std::string body = text;
      // The suffix is looked at only once a '.' or an exponent has made the text floating; 1f goes
      // the integer way and is a bad number there.
      if (!body.empty() && (body.back() == 'f' || body.back() == 'F')) {
        t->isFloat = true;
        body.pop_back();
      }
      errno = 0;
      char* end = nullptr;
      double v = std::strtod(body.c_str(), &end);
      // strtod has to use up the whole text, so 1.2.3 and 1.5L are refused.
      if (end != body.c_str() + body.size() || body.empty() || body.back() == '+' || body.back() == '-' ||
          body.find_first_of("xXpP") != std::string::npos) {
        diags_.Report(line_, Err::kBadNumber, text);
        return;
      }
      // 1e400 is too large for a double; 1e39f fits a double but not a float.
      if (!std::isfinite(v) || (t->isFloat && std::fabs(v) > std::numeric_limits<float>::max())) {
        diags_.Report(line_, Err::kNumberTooLarge, text);
        return;
      }
      t->fval = v;
      return;
    }
    t->kind = Tok::kInt;
    // Digits and suffix.
    size_t i = hex ? 2 : 0;
    // A leading 0 means octal: 017 is 15, and 08 is a bad number because 8 is no octal digit.
    unsigned radix = hex ? 16 : (text.size() > 1 && text[0] == '0') ? 8 : 10;
    uint64_t v = 0;
    bool overflow = false;
    size_t digits = 0;
    for (; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      unsigned d;
      if (IsDigit(c)) d = c - '0';
      else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      if (d >= radix) {
        diags_.Report(line_, Err::kBadNumber, text);
        return;
      }
      // Tested before the multiplication, which may wrap. For radix 10 and digit 5 the bound is
      // 1844674407370955161, whose next step gives exactly UINT64_MAX. An overflow is only noted
      // here, so that a bad suffix is still found and reported first.
      if (v > (UINT64_MAX - d) / radix) overflow = true;
      v = v * radix + d;
      ++digits;
    }
    if (hex && digits == 0) {
      diags_.Report(line_, Err::kBadNumber, text);
      return;
    }
    std::string suf;
    for (; i < text.size(); ++i) suf += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    bool u = false, wide = false;
    size_t k = 0;
    // u may stand before or after the width, as in 10ui64 or 10i64u. "ll" is tried before "l",
    // since "l" alone would leave a letter over. A single l is accepted and changes nothing.
    if (k < suf.size() && suf[k] == 'u') u = true, ++k;
    if (suf.compare(k, 3, "i64") == 0) wide = true, k += 3;
    else if (suf.compare(k, 2, "ll") == 0) wide = true, k += 2;
    else if (suf.compare(k, 1, "l") == 0) k += 1;
    if (!u && k < suf.size() && suf[k] == 'u') u = true, ++k;
    if (k != suf.size()) {
      diags_.Report(line_, Err::kBadNumber, text);
      return;
    }
    // The bound is the signed 64-bit maximum whatever the suffix; 0x8000000000000000 is refused
    // even with u.
    if (overflow || v > static_cast<uint64_t>(INT64_MAX)) {
      diags_.Report(line_, Err::kNumberTooLarge, text);
      return;
    }
    t->ival = v;
    // 2147483647 is kInt and 2147483648 is kInt64, but 0x80000000 is kUInt, since only hex and
    // octal may turn unsigned without a suffix. With u, 4294967295 is kUInt and 4294967296 is
    // kInt64.
    if (wide) t->itype = IntLitType::kInt64;
    else if (u) t->itype = v <= UINT32_MAX ? IntLitType::kUInt : IntLitType::kInt64;
    else if (v <= INT32_MAX) t->itype = IntLitType::kInt;
    else if (radix != 10 && v <= UINT32_MAX) t->itype = IntLitType::kUInt;
    else t->itype = IntLitType::kInt64;
  }

  // One character of a literal at pos_ (after the opening quote): appends
  // its bytes; false at the end of the line or text.
  bool LexLiteralChar(std::string* out, char quote) {
    // The '\n' is left in place, so that Next counts the line and notes the line start.
    if (pos_ >= s_.size() || s_[pos_] == '\n') return false;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (IsGbkLead(c) && pos_ + 1 < s_.size() && s_[pos_ + 1] != '\n') {
      // The trail byte may be 0x5C; it is part of the character, no escape.
      out->append(s_.substr(pos_, 2));
      pos_ += 2;
      return true;
    }
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      ++pos_;
      return true;
    }
    ++pos_;
    if (pos_ >= s_.size() || s_[pos_] == '\n') return false;
    char e = s_[pos_++];
    switch (e) {
      case 'n': out->push_back('\n'); return true;
      case 't': out->push_back('\t'); return true;
      case 'r': out->push_back('\r'); return true;
      case '\\': out->push_back('\\'); return true;
      case '"': out->push_back('"'); return true;
      case '\'': out->push_back('\''); return true;
      case 'x': {
        unsigned v = 0, n = 0;
        // At most two digits belong to the escape: \x414 is 'A' followed by '4'.
        while (n < 2 && pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
          char h = s_[pos_++];
          v = v * 16 + (IsDigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
          ++n;
        }
        if (n == 0) diags_.Report(line_, Err::kBadEscape, "\\x");
        out->push_back(static_cast<char>(v));
        return true;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0'), n = 1;
          // Three octal digits can reach 511, more than a byte holds: \377 is 255 and passes, \400
          // is 256 and is reported.
          while (n < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7') {
            v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            ++n;
          }
          if (v > 255) diags_.Report(line_, Err::kBadEscape, "\\" + std::to_string(v));
          out->push_back(static_cast<char>(v));
          return true;
        }
        // An unknown escape adds no byte; returning true keeps the literal going to its closing
        // quote.
        diags_.Report(line_, Err::kBadEscape,
                      (static_cast<unsigned char>(e) < 0x80 && e >= 0x20) ? std::string("\\") + e : "\\");
        return true;
    }
    (void)quote;
  }

  // The closing quote is tested before LexLiteralChar is called. An escaped quote never gets to
  // this test, because the backslash in front of it sends both through the escape code. On an
  // unterminated string the bytes read so far stay in the token.
  void LexString(Token* t) {
    t->kind = Tok::kString;
    ++pos_;
    for (;;) {
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        return;
      }
      if (!LexLiteralChar(&t->text, '"')) {
        diags_.Report(t->line, Err::kUnterminatedString, "");
        return;
      }
    }
  }

  void LexChar(Token* t) {
    t->kind = Tok::kChar;
    ++pos_;
    std::string bytes;
    for (;;) {
      if (pos_ < s_.size() && s_[pos_] == '\'') {
        ++pos_;
        break;
      }
      if (!LexLiteralChar(&bytes, '\'')) {
        diags_.Report(t->line, Err::kUnterminatedChar, "");
        return;
      }
    }
    // Counts bytes, not characters, so a double-byte character is as much a fault here as an empty
    // literal.
    if (bytes.size() != 1) {
      diags_.Report(t->line, Err::kBadCharLiteral, "");
      return;
    }
    // char is signed: '\xFF' is -1.
    t->ival = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bytes[0])));
  }

 public:
  // Carries the line-start flag out of the nested Next call in LexPunct, where bol is only a
  // local. The preprocessor reads and clears it.
  bool pendingBol_ = false;

 private:
  // A view, not a copy: the text must outlive the lexer.
  std::string_view s_;
  Diagnostics& diags_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  bool sawNewline_ = false;
  bool first_ = true;
};

// Decides whether a second #define repeats the first. Lines are not compared, and numbers go by
// value and type, so bodies 16 and 0x10 count as the same.
bool SameTokens(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Token& x = a[i];
    const Token& y = b[i];
    if (x.kind != y.kind || x.text != y.text || x.ival != y.ival || x.itype != y.itype || x.isFloat != y.isFloat ||
        !(x.fval == y.fval || (std::isnan(x.fval) && std::isnan(y.fval))))
      return false;
  }
  return true;
}

// Holds the macro table and the output list for one source. Run is meant for a single call, as it
// moves out_ away at the end.
class Preprocessor {
 public:
  // The predefined bodies go through the same Lexer as a script's own, so BYTE is stored as the
  // two names "unsigned" and "char" and becomes keywords only when Emit reaches them.
  explicit Preprocessor(Diagnostics& diags) : diags_(diags) {
    for (const auto& p : kPredefined) {
      Lexer lx(p[1], diags_);
      std::vector<Token> body;
      bool bol, sp;
      for (Token t = lx.Next(&bol, &sp); t.kind != Tok::kEnd; t = lx.Next(&bol, &sp)) body.push_back(t);
      macros_[p[0]] = std::move(body);
    }
  }

  std::vector<Token> Run(std::string_view src) {
    // About one token per four bytes of script; growing by copies costs more
    // than the whole parse.
    out_.reserve(std::min(kMaxTokens, src.size() / 4 + 16));
    Lexer lx(src, diags_);
    bool bol, space;
    Token t = lx.Next(&bol, &space);
    while (t.kind != Tok::kEnd) {
      if (lx.pendingBol_) {
        bol = true;
        lx.pendingBol_ = false;
      }
      if (t.kind == Tok::kHash && bol) {
        // bol is still true from this '#', and that suits the token returned, which is the first
        // of a later line or kEnd. Two directives in a row depend on it.
        t = Directive(lx, t.line);
        continue;
      }
      if (t.kind == Tok::kHash) {
        diags_.Report(t.line, Err::kBadChar, "#");
        t = lx.Next(&bol, &space);
        continue;
      }
      // Copied out first, because t is moved in the same call that needs the line.
      const uint32_t line = t.line;
      Emit(std::move(t), line, 0);
      t = lx.Next(&bol, &space);
    }
    // Takes the last line reached; the parser reports a missing main there.
    Token end;
    end.kind = Tok::kEnd;
    end.line = lx.Line();
    out_.push_back(end);
    return std::move(out_);
  }

 private:
  // Reads a directive's tokens up to the end of its line; returns the first
  // token after it.
  Token Directive(Lexer& lx, uint32_t line) {
    bool bol, space;
    std::vector<Token> toks;
    std::vector<bool> spaces;
    Token t = lx.Next(&bol, &space);
    // spaces[i] says whether a blank stood before toks[i], so both lists must grow together.
    while (t.kind != Tok::kEnd && !bol && !lx.pendingBol_) {
      toks.push_back(std::move(t));
      spaces.push_back(space);
      t = lx.Next(&bol, &space);
    }
    if (lx.pendingBol_) {
      lx.pendingBol_ = false;
    }
    if (toks.empty()) return t;  // a lone '#' line does nothing
    const Token& name = toks[0];
    if (name.kind != Tok::kIdent) {
      diags_.Report(line, Err::kBadDirective, "#");
      return t;
    }
    if (name.text == "define") {
      if (toks.size() < 2 || toks[1].kind != Tok::kIdent) {
        diags_.Report(line, Err::kBadDefine, "#define");
        return t;
      }
      const std::string& mname = toks[1].text;
      // Only a '(' that touches the name makes a function-like macro. "#define N (1+2)" has a
      // blank there and is an ordinary body.
      if (toks.size() > 2 && toks[2].kind == Tok::kLParen && !spaces[2]) {
        diags_.Report(line, Err::kFunctionMacro, mname);
        return t;
      }
      // The move starts at the third token, so mname, a reference into the second, stays valid.
      std::vector<Token> body(std::make_move_iterator(toks.begin() + 2), std::make_move_iterator(toks.end()));
      auto it = macros_.find(mname);
      if (it != macros_.end()) {
        // The first definition stays in force either way. Predefined names follow the same rule:
        // "#define INT int" passes, "#define LONG long" is reported.
        if (!SameTokens(it->second, body)) diags_.Report(line, Err::kMacroRedefined, mname);
        return t;
      }
      macros_.emplace(mname, std::move(body));
      return t;
    }
    if (name.text == "undef") {
      if (toks.size() < 2 || toks[1].kind != Tok::kIdent) {
        diags_.Report(line, Err::kBadDefine, "#undef");
        return t;
      }
      // Erasing an unknown name does nothing, so #undef needs no earlier #define. Predefined
      // macros can be removed too.
      macros_.erase(toks[1].text);
      return t;
    }
    diags_.Report(line, Err::kBadDirective, "#" + name.text.substr(0, 20));
    return t;
  }

  // Appends a token, expanding macros; macro tokens take the line of use.
  void Emit(Token t, uint32_t useLine, int depth) {
    // Macros are looked up before keywords, so a script may define a macro with a keyword's name.
    if (t.kind == Tok::kIdent) {
      auto it = macros_.find(t.text);
      // A macro in use is not expanded again inside itself: with "#define A A" the inner A comes
      // out as a plain name instead of recursing forever.
      if (it != macros_.end() && !active_.count(t.text)) {
        if (depth >= kMaxMacroDepth) {
          diags_.Fatal(useLine, Err::kMacroTooDeep, t.text);
        }
        active_.insert(t.text);
        // The body may be redefined while expanding? No: directives do
        // not run inside an expansion, so the reference stays valid.
        for (const Token& b : it->second) {
          Token c = b;
          c.line = useLine;
          Emit(std::move(c), useLine, depth + 1);
        }
        active_.erase(t.text);
        return;
      }
      auto kw = KeywordMap().find(t.text);
      if (kw != KeywordMap().end()) {
        t.kind = kw->second;
        t.text.clear();
      }
    }
    t.line = useLine;
    // Nested macros multiply: ten levels with ten uses each would give 10^10 tokens. The count is
    // tested for each one, so the list stops at 2097152.
    if (out_.size() >= kMaxTokens) diags_.Fatal(useLine, Err::kSourceTooLarge, "宏展开后的记号太多");
    // Adjacent strings form one literal.
    if (t.kind == Tok::kString && !out_.empty() && out_.back().kind == Tok::kString) {
      // "ab" "cd" becomes one token abcd with the line of the first piece, also when a piece came
      // out of a macro. The length needs its own limit, as joining adds nothing to the token
      // count.
      out_.back().text += t.text;
      if (out_.back().text.size() > kMaxSourceBytes) diags_.Fatal(useLine, Err::kSourceTooLarge, "字符串太长");
      return;
    }
    out_.push_back(std::move(t));
  }

  Diagnostics& diags_;
  std::unordered_map<std::string, std::vector<Token>> macros_;
  // Names of the macros being expanded right now, from the outermost to the innermost.
  std::unordered_set<std::string> active_;
  std::vector<Token> out_;
};

}  // namespace

const char* TokSpelling(Tok t) {
  switch (t) {
    case Tok::kEnd: return "文件结束";
    case Tok::kIdent: return "名字";
    case Tok::kInt: case Tok::kChar: return "整数常量";
    case Tok::kFloat: return "浮点常量";
    case Tok::kString: return "字符串";
    case Tok::kLParen: return "(";
    case Tok::kRParen: return ")";
    case Tok::kLBrace: return "{";
    case Tok::kRBrace: return "}";
    case Tok::kLBracket: return "[";
    case Tok::kRBracket: return "]";
    case Tok::kSemi: return ";";
    case Tok::kComma: return ",";
    case Tok::kColon: return ":";
    case Tok::kQuestion: return "?";
    case Tok::kAssign: return "=";
    case Tok::kWhile: return "while";
    case Tok::kEllipsis: return "...";
    default: break;
  }
  // Keywords are found by a plain search, which is enough for messages. Operators without a case
  // above share one general word.
  for (const KeywordRow& k : kKeywords)
    if (k.tok == t) return k.name;
  return "运算符";
}

std::vector<Token> Preprocess(std::string_view source, Diagnostics& diags) {
  // Tested before any token is read, so an oversized text costs no lexing.
  if (source.size() > kMaxSourceBytes) diags.Fatal(1, Err::kSourceTooLarge, "");
  Preprocessor pp(diags);
  return pp.Run(source);
}

}  // namespace quill
