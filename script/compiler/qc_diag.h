// Diagnostics of the script compiler: one line per message, in GBK,
// "第<line>行 E<nnn>: <text>". There are no warnings; after kMaxErrors
// messages the stop line ends compilation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill {

// Every message the front end can give. The numbers are the writers'
// reference (docs/script-language.md lists them); never renumber one.
enum class Err : uint16_t {
  kSourceTooLarge = 1,
  kBadChar = 2,
  kUnterminatedString = 3,
  kUnterminatedChar = 4,
  kUnterminatedComment = 5,
  kBadEscape = 6,
  kBadCharLiteral = 7,
  kBadNumber = 8,
  kNumberTooLarge = 9,
  kNameTooLong = 10,
  kBadDirective = 11,
  kFunctionMacro = 12,
  kMacroRedefined = 13,
  kBadDefine = 14,
  kMacroTooDeep = 15,
  kExpected = 20,
  kUnexpected = 21,
  kTooDeep = 22,
  kTooManyGlobals = 23,
  kTooManyLocals = 24,
  kCatch = 25,
  kNoAggregates = 26,
  kUndeclared = 30,
  kRedeclared = 31,
  kConflictingDecl = 32,
  kRedefined = 33,
  kNotDefined = 34,
  kBuiltinName = 35,
  kPointerToPointer = 36,
  kMultiArray = 37,
  kBadArraySize = 38,
  kVoidVariable = 39,
  kBadTypeSpec = 40,
  kTooManyInits = 42,
  kBadInit = 43,
  kGlobalInitCall = 44,
  kNoMain = 45,
  kSecondMain = 46,
  kBadEntry = 47,
  kCallEntry = 48,
  kNestedFunction = 49,
  kTypeMismatch = 50,
  kNeedInteger = 51,
  kNeedScalar = 52,
  kBadOperands = 53,
  kNotLvalue = 54,
  kAssignConst = 55,
  kAssignArray = 56,
  kNeedPointer = 57,
  kBadSubscript = 58,
  kNotFunction = 59,
  kArgCount = 60,
  kBuiltinArgCount = 61,
  kVoidValue = 62,
  kBadAddress = 63,
  kBadSizeof = 64,
  kStringTooLong = 65,
  kConstDivZero = 66,
  kBreakOutside = 70,
  kContinueOutside = 71,
  kCaseOutside = 72,
  kDuplicateCase = 73,
  kDuplicateDefault = 74,
  kCaseNotConst = 75,
  kSwitchNotInteger = 76,
  kUndefinedLabel = 77,
  kDuplicateLabel = 78,
  kReturnValue = 79,
  kReturnNoValue = 80,
  kBlockTooLarge = 90,
};

constexpr int kMaxErrors = 100;

// Thrown inside the front end when compilation must stop (too many errors,
// a limit passed); caught where the compile started.
struct StopCompile {};

struct Diagnostic {
  uint32_t line;
  Err code;
  std::string text;  // UTF-8
};

class Diagnostics {
 public:
  // Records a message; throws StopCompile once the message limit is passed.
  void Report(uint32_t line, Err code, std::string text);
  // Records a message that ends compilation.
  [[noreturn]] void Fatal(uint32_t line, Err code, std::string text);

  const std::vector<Diagnostic>& List() const { return list_; }
  bool Stopped() const { return stopped_; }
  bool Empty() const { return list_.empty(); }
  size_t Count() const { return list_.size(); }

  // The message file: every line in GBK, each ending in CR LF.
  std::string Render() const;
  // The same lines as UTF-8, without line ends (for a terminal).
  std::vector<std::string> Lines() const;
  // One message as UTF-8 text (for tests and tools).
  static std::string Format(const Diagnostic& d);

 private:
  std::vector<Diagnostic> list_;
  bool stopped_ = false;
};

// The fixed text of a code (UTF-8); the detail follows after ": ".
const char* ErrText(Err code);

// The stop line after kMaxErrors messages (UTF-8).
extern const char kTooManyErrorsText[];

}  // namespace quill
