/*
 * Turns infix expression text into calls in postfix order, using a stack of pending operators. The
 * converter builds no output itself: it hands words, strings, calls and operators to the engine,
 * while the syntax settings select how each language treats quotes, blanks, parentheses and long
 * words. All scanning state is local to one conversion. The first code other than kExprOk ends it
 * and is returned, and engine calls already made are not undone. Helpers for parsing unsigned
 * number literals and comparing words without regard to case stand beside it.
 */
#include "expr/expr_core.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/base_util.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsPrefix(int op) { return op == CXE_OP_NEG || op == CXE_OP_NOT; }

// The operator stack also holds parenthesis marks, which never reach the
// output.
constexpr int kMark = -2;

}  // namespace

// Resets out even when it then fails. Signs and exponents are refused. Integers yield two
// readings, wrapped modulo 2^32 and capped at the int32 maximum, and the caller picks one.
bool ExprParseNumber(std::string_view w, ExprNumber& out) {
  out = ExprNumber{};
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    uint32_t u = 0;
    size_t pos = 0;
    // Reads from the last digit. The shift is taken modulo 32, so a ninth digit adds into the
    // lowest bits again: 0x100000001 gives 2.
    for (size_t k = w.size(); k-- > 2; ++pos) {
      const int d = ExprHexDigit(w[k]);
      if (d < 0) return false;
      u += static_cast<uint32_t>(d) << ((4 * pos) % 32);
    }
    out.wrapped = out.saturated = static_cast<int32_t>(u);
    return true;
  }
  size_t dots = 0, digits = 0;
  for (char c : w) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || dots > 1) return false;
  if (dots == 1) {
    double d = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), d);
    if (end != w.data() + w.size()) return false;
    // Without an exponent only a huge integer part or a tiny fraction is out
    // of range: take infinity or 0 as the conversion's limit.
    if (ec == std::errc::result_out_of_range) {
      // Tells the two cases apart by a nonzero digit before the dot: in "000.0...01" the first
      // character other than '0' is the dot itself, so the result is 0.
      const bool huge = w.find_first_not_of('0') < w.find('.');
      d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    }
    out.isDouble = true;
    out.d = d;
    return true;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  uint32_t wrapped = 0;
  uint64_t saturated = 0;
  for (char c : w) {
    const uint32_t digit = static_cast<uint32_t>(c - '0');
    wrapped = wrapped * 10u + digit;
    // Stops growing once past the maximum, so the 64-bit value cannot overflow. 2147483648 gives
    // saturated 2147483647 and wrapped -2147483648.
    if (saturated <= kMax) saturated = saturated * 10u + digit;
  }
  out.wrapped = static_cast<int32_t>(wrapped);
  out.saturated = static_cast<int32_t>(saturated > kMax ? kMax : saturated);
  return true;
}

bool ExprWordIs(std::string_view word, const char* name) {
  return CompareNoCase(std::string(word).c_str(), name) == 0;
}

int ExprToPostfix(const char* text, size_t len, const ExprSyntax& syntax, IExprOperands& engine) {
  std::vector<int> ops;  // operator codes and marks
  ops.reserve(16);
  std::string word;
  // Decides whether '-' subtracts or negates.
  bool after_operand = false;

  // An empty word leaves after_operand alone, which keeps the state set by a preceding ')' or
  // operator.
  auto flush_word = [&]() -> int {
    if (word.empty()) return kExprOk;
    if (const int rc = engine.Word(word); rc != kExprOk) return rc;
    word.clear();
    after_operand = true;
    return kExprOk;
  };
  auto pop_to_output = [&]() -> int {
    const int op = ops.back();
    ops.pop_back();
    return engine.Operator(op);
  };
  auto push = [&](int entry) -> int {
    // The limit counts parenthesis marks as well as operators; 0 means no limit.
    if (syntax.maxOps != 0 && ops.size() >= syntax.maxOps) return syntax.overflowCode;
    ops.push_back(entry);
    return kExprOk;
  };

  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      // Blanks do not end a word; some languages keep them in it.
      if (syntax.keepInnerBlanks && !word.empty()) word.push_back(c);
      continue;
    }
    if (c == '"' && syntax.quote != ExprQuote::kWordChar) {
      if (syntax.quote == ExprQuote::kError) return kExprQuote;
      size_t end = i + 1;
      while (end < len && text[end] != '"') ++end;
      if (end >= len) return kExprQuote;
      if (const int rc = engine.String(std::string_view(text + i + 1, end - i - 1)); rc != kExprOk) return rc;
      // Leaves i on the closing quote, which the loop's increment then passes.
      i = end;
      continue;
    }

    if (c == '(') {
      const int call = word.empty() ? kExprWordThenGroup : engine.CallOf(word);
      if (call == kExprNoCall) return kExprSyntax;
      if (call == kExprWordThenGroup) {
        if (const int rc = flush_word(); rc != kExprOk) return rc;
        if (const int rc = push(kMark); rc != kExprOk) return rc;
        after_operand = false;
        continue;
      }
      size_t j = i + 1;
      // For "f((a))" the first-close rule takes "(a" as the argument, while counting depth takes
      // "(a)".
      if (syntax.callToFirstClose) {
        while (j < len && text[j] != ')') ++j;
      } else {
        for (size_t depth = 1; j < len; ++j) {
          if (text[j] == '(') ++depth;
          if (text[j] == ')' && --depth == 0) break;
        }
      }
      if (j >= len) {
        if (!syntax.openCallRunsToEnd) return kExprParen;
        j = len - 1;
      }
      if (call == kExprCallJoinsWord) {
        // Both parentheses go into the word, which stays open: "a(1)b" ends up as one word.
        word.append(text + i, j - i + 1);
        i = j;
        continue;
      }
      size_t arg_len = j - (i + 1);
      int stack_op = -1;
      if (arg_len == 0) {
        if (const int rc = engine.EmptyArgument(call); rc != kExprOk) return rc;
      } else {
        if (arg_len > syntax.maxWord) {
          if (!syntax.cutLongWords) return kExprSyntax;
          arg_len = syntax.maxWord;
        }
        if (const int rc = engine.Call(call, std::string_view(text + i + 1, arg_len), stack_op);
            rc != kExprOk) {
          return rc;
        }
      }
      // An operator returned by Call waits on the stack and is output after the call's argument,
      // when something pops it.
      if (stack_op >= 0) {
        if (const int rc = push(stack_op); rc != kExprOk) return rc;
      }
      // The call has used up the name; left in place, it would be output again as an operand.
      word.clear();
      after_operand = true;
      i = j;
      continue;
    }

    if (c == ')') {
      if (const int rc = flush_word(); rc != kExprOk) return rc;
      // "()" holds no value; where it is not simply passed over, dropping it
      // silently would accept "() val".
      if (!syntax.emptyParens && !after_operand && !ops.empty() && ops.back() == kMark) {
        return kExprSyntax;
      }
      // Outputs what was stacked inside the parentheses, then drops the mark. With no mark, this
      // empties the stack.
      while (!ops.empty() && ops.back() != kMark) {
        if (const int rc = pop_to_output(); rc != kExprOk) return rc;
      }
      if (!ops.empty()) {
        ops.pop_back();
      } else if (!syntax.looseParens) {
        return kExprParen;
      }
      // By default a ')' leaves after_operand as it was: "(1) - 2" subtracts.
      if (syntax.closeIsOperand) after_operand = true;
      continue;
    }

    if (engine.IsOperatorChar(c)) {
      // Must precede ReadOperator: in "a-b" flushing a sets after_operand, which tells the engine
      // that the '-' follows an operand.
      if (const int rc = flush_word(); rc != kExprOk) return rc;
      const int op = engine.ReadOperator(text, len, i, after_operand);
      if (op < 0) return kExprOperator;
      // A binary operator first outputs every stacked operator of the same
      // or a higher level, so equal levels group from the left. A prefix
      // operator has no left operand yet and outputs nothing.
      const bool prefix = IsPrefix(op);
      if (!prefix) {
        const int level = syntax.level(op);
        // In "8-3-2" the second '-' outputs the first, giving 8 3 - 2 -, which is 3; with > in
        // place of >= it would group as 8-(3-2).
        while (!ops.empty() && ops.back() != kMark && syntax.level(ops.back()) >= level) {
          if (const int rc = pop_to_output(); rc != kExprOk) return rc;
        }
      }
      if (const int rc = push(op); rc != kExprOk) return rc;
      after_operand = prefix && syntax.prefixIsOperand;
      continue;
    }

    if (word.size() >= syntax.maxWord) {
      if (!syntax.cutLongWords) return kExprSyntax;
      continue;  // longer words are cut
    }
    word.push_back(c);
  }

  if (!word.empty()) {
    // The last word goes to FinalWord instead of Word. Text that ends in ')' or an operator leaves
    // no word, and this call is skipped.
    if (const int rc = engine.FinalWord(word); rc != kExprOk) return rc;
  }
  while (!ops.empty()) {
    // A mark still here belongs to a '(' that was never closed.
    if (ops.back() == kMark) {
      if (!syntax.looseParens) return kExprParen;
      ops.pop_back();
      continue;
    }
    if (const int rc = pop_to_output(); rc != kExprOk) return rc;
  }
  return kExprOk;
}
