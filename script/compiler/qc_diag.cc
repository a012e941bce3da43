/*
 * Collects compile messages in the order reported and turns them into text. Report and Fatal
 * append to one list, and both leave by throwing StopCompile when compilation has to end, so
 * callers need a handler above them. Format joins a message's position, code, fixed text and
 * detail; Lines applies it to the whole list, and Render converts those lines to GBK. Text stays
 * UTF-8 until that last step.
 */
#include "script/compiler/qc_diag.h"

#include <cstdio>

#include "common/gbk.h"

namespace quill {

const char kTooManyErrorsText[] = "错误太多,停止编译";

// There is no default label, so a compiler that checks enum switches can point out a code without
// a text.
const char* ErrText(Err code) {
  switch (code) {
    case Err::kSourceTooLarge: return "源程序超过 4 MiB";
    case Err::kBadChar: return "非法字符";
    case Err::kUnterminatedString: return "字符串没有结束";
    case Err::kUnterminatedChar: return "字符常量没有结束";
    case Err::kUnterminatedComment: return "注释没有结束";
    case Err::kBadEscape: return "非法转义序列";
    case Err::kBadCharLiteral: return "非法字符常量";
    case Err::kBadNumber: return "非法数字";
    case Err::kNumberTooLarge: return "数字太大";
    case Err::kNameTooLong: return "名字超过 63 字节";
    case Err::kBadDirective: return "不支持的预处理指令";
    case Err::kFunctionMacro: return "不支持带参数的宏";
    case Err::kMacroRedefined: return "宏重定义不一致";
    case Err::kBadDefine: return "宏定义缺少名字";
    case Err::kMacroTooDeep: return "宏展开嵌套太深";
    case Err::kExpected: return "语法错误,缺少";
    case Err::kUnexpected: return "语法错误,不应出现";
    case Err::kTooDeep: return "嵌套超过 256 层";
    case Err::kTooManyGlobals: return "全局变量超过 1048576 个";
    case Err::kTooManyLocals: return "函数的局部变量超过 1048576 个";
    case Err::kCatch: return "catch 是保留字";
    case Err::kNoAggregates: return "不支持 struct、union、enum、typedef";
    case Err::kUndeclared: return "未声明的名字";
    case Err::kRedeclared: return "名字重复声明";
    case Err::kConflictingDecl: return "函数声明不一致";
    case Err::kRedefined: return "函数重复定义";
    case Err::kNotDefined: return "函数已声明但没有定义";
    case Err::kBuiltinName: return "名字是内部函数,不能另作他用";
    case Err::kPointerToPointer: return "不支持指向指针的指针";
    case Err::kMultiArray: return "只支持一维数组";
    case Err::kBadArraySize: return "数组大小必须是正的整数常量";
    case Err::kVoidVariable: return "变量不能是 void 类型";
    case Err::kBadTypeSpec: return "非法的类型说明";
    case Err::kTooManyInits: return "初始值太多";
    case Err::kBadInit: return "非法的初始化";
    case Err::kGlobalInitCall: return "全局变量的初始化不能调用脚本函数";
    case Err::kNoMain: return "缺少 int main()";
    case Err::kSecondMain: return "main 只能有一个";
    case Err::kBadEntry: return "入口函数的形式不对";
    case Err::kCallEntry: return "不能调用入口函数";
    case Err::kNestedFunction: return "函数不能在函数内定义";
    case Err::kTypeMismatch: return "类型不匹配";
    case Err::kNeedInteger: return "需要整数类型";
    case Err::kNeedScalar: return "需要数值或指针";
    case Err::kBadOperands: return "运算符的操作数类型不对";
    case Err::kNotLvalue: return "不能赋值或取地址的表达式";
    case Err::kAssignConst: return "不能给 const 赋值";
    case Err::kAssignArray: return "不能给数组赋值";
    case Err::kNeedPointer: return "需要指针";
    case Err::kBadSubscript: return "非法的下标";
    case Err::kNotFunction: return "不是函数";
    case Err::kArgCount: return "参数个数不对";
    case Err::kBuiltinArgCount: return "内部函数的参数个数不对";
    case Err::kVoidValue: return "void 值不能使用";
    case Err::kBadAddress: return "不能取地址";
    case Err::kBadSizeof: return "非法的 sizeof";
    case Err::kStringTooLong: return "字符串比数组长";
    case Err::kConstDivZero: return "常量表达式除以 0";
    case Err::kBreakOutside: return "break 不在循环或 switch 内";
    case Err::kContinueOutside: return "continue 不在循环内";
    case Err::kCaseOutside: return "case 或 default 不在 switch 内";
    case Err::kDuplicateCase: return "case 值重复";
    case Err::kDuplicateDefault: return "default 重复";
    case Err::kCaseNotConst: return "case 值必须是整数常量";
    case Err::kSwitchNotInteger: return "switch 的条件必须是整数";
    case Err::kUndefinedLabel: return "标号没有定义";
    case Err::kDuplicateLabel: return "标号重复";
    case Err::kReturnValue: return "void 函数不能返回值";
    case Err::kReturnNoValue: return "函数必须返回值";
    case Err::kBlockTooLarge: return "编译后的脚本超过 4 MiB";
  }
  // Reached only by a value that has no case above, for example 16 cast to Err.
  return "?";
}

// The first 100 messages are stored. Call 101 stores nothing, sets stopped_ and throws; exactly
// 100 messages therefore do not count as stopped.
void Diagnostics::Report(uint32_t line, Err code, std::string text) {
  // Once stopped, later calls throw too, so code that caught StopCompile cannot add to the list.
  if (stopped_) throw StopCompile{};
  if (list_.size() >= static_cast<size_t>(kMaxErrors)) {
    stopped_ = true;
    throw StopCompile{};
  }
  list_.push_back({line, code, std::move(text)});
}

// If the list is already full, Report throws first and this message is lost to the stop line.
// Otherwise it is recorded and the throw here leaves stopped_ false, so no stop line follows it.
void Diagnostics::Fatal(uint32_t line, Err code, std::string text) {
  Report(line, code, std::move(text));
  throw StopCompile{};
}

std::string Diagnostics::Format(const Diagnostic& d) {
  // The longest head needs 26 bytes: 6 for the two Chinese characters, 10 line digits, 5 code
  // digits, 4 for " E" and ": ", and the terminator.
  char head[48];
  std::snprintf(head, sizeof head, "第%u行 E%03u: ", d.line, static_cast<unsigned>(d.code));
  std::string s = head;
  s += ErrText(d.code);
  if (!d.text.empty()) {
    s += ": ";
    s += d.text;
  }
  return s;
}

std::vector<std::string> Diagnostics::Lines() const {
  std::vector<std::string> out;
  for (const Diagnostic& d : list_) out.push_back(Format(d));
  // The stop line is not in list_, so a stopped compile yields 101 lines while Count() stays at
  // 100.
  if (stopped_) out.emplace_back(kTooManyErrorsText);
  return out;
}

std::string Diagnostics::Render() const {
  std::string out;
  for (const std::string& line : Lines()) {
    // Each line is converted whole, after formatting, so fixed text and detail pass through the
    // same conversion. With no messages the result is empty.
    out += plat::Utf8ToGbk(line);
    out += "\r\n";
  }
  return out;
}

}  // namespace quill
