// Lexer and preprocessor of the script language: GBK source in, a token
// list out, with comments removed, directives obeyed and object-like macros
// expanded. Every token carries the line of the source where it stands; a
// token that came out of a macro carries the line where the macro was used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/qc_diag.h"

namespace quill {

enum class Tok : uint8_t {
  kEnd,
  kIdent,
  kInt,     // integer literal: ival, itype
  kFloat,   // floating literal: fval, isFloat
  kChar,    // character literal: ival (type int)
  kString,  // string literal: text holds its bytes (adjacent literals joined)
  // keywords
  kVoid, kChar_, kShort, kInt_, kLong, kUnsigned, kSigned, kBool, kFloat_, kDouble, kInt64, kConst,
  kIf, kElse, kWhile, kDo, kFor, kSwitch, kCase, kDefault, kBreak, kContinue, kReturn, kGoto,
  kSizeof, kTrue, kFalse, kCatch, kStruct, kUnion, kEnum, kTypedef,
  // punctuation
  kLParen, kRParen, kLBrace, kRBrace, kLBracket, kRBracket, kSemi, kComma, kQuestion, kColon,
  kAssign, kMulAssign, kDivAssign, kModAssign, kAddAssign, kSubAssign, kShlAssign, kShrAssign,
  kAndAssign, kXorAssign, kOrAssign,
  kOrOr, kAndAnd, kOr, kXor, kAnd, kEq, kNe, kLt, kLe, kGt, kGe, kShl, kShr,
  kPlus, kMinus, kStar, kSlash, kPercent, kNot, kTilde, kInc, kDec,
  kEllipsis,
  kHash,  // only inside the preprocessor
};

// Integer literal types, as C gives them by value and suffix.
enum class IntLitType : uint8_t { kInt, kUInt, kInt64 };

struct Token {
  Tok kind = Tok::kEnd;
  IntLitType itype = IntLitType::kInt;
  bool isFloat = false;  // kFloat with suffix f
  uint32_t line = 0;
  uint64_t ival = 0;
  double fval = 0;
  std::string text;  // identifier name, string bytes
};

// How a token kind is written, for messages.
const char* TokSpelling(Tok t);

// Source limits.
constexpr size_t kMaxSourceBytes = size_t{4} << 20;
constexpr size_t kMaxNameBytes = 63;
constexpr int kMaxMacroDepth = 256;

// Lexes and preprocesses a whole source. Faults go to diags; the token list
// always ends with kEnd. May throw StopCompile (through diags).
std::vector<Token> Preprocess(std::string_view source, Diagnostics& diags);

}  // namespace quill
