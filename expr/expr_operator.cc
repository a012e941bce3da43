/*
 * Stateless character helpers: ExprIsOperatorChar decides whether an operator starts, then
 * ExprReadOperator picks its code, looking at most one character ahead.
 */
#include "expr/expr_operator.h"

#include <cstring>

// strchr also finds the terminating NUL, so '\0' is ruled out first.
bool ExprIsOperatorChar(char c) { return c != '\0' && std::strchr("!%&*+-/<=>^|~", c) != nullptr; }

int ExprReadOperator(const char* text, size_t len, size_t& i, bool after_operand) {
  const char c = text[i];
  const char n = i + 1 < len ? text[i + 1] : '\0';
  int op;
  bool pair = false;
  switch (c) {
    case '&': pair = n == '&'; op = pair ? CXE_OP_AND : CXE_OP_BAND; break;
    case '|': pair = n == '|'; op = pair ? CXE_OP_OR : CXE_OP_BOR; break;
    case '=':
      if (n != '=') return -1;
      pair = true;
      op = CXE_OP_EQ;
      break;
    case '!': pair = n == '='; op = CXE_OP_NE; break;
    case '<':
      pair = n == '=' || n == '<';
      op = n == '=' ? CXE_OP_LE : n == '<' ? CXE_OP_SHL : CXE_OP_LT;
      break;
    case '>':
      pair = n == '=' || n == '>';
      op = n == '=' ? CXE_OP_GE : n == '>' ? CXE_OP_SHR : CXE_OP_GT;
      break;
    case '^': op = CXE_OP_XOR; break;
    case '+': op = CXE_OP_ADD; break;
    case '*': op = CXE_OP_MUL; break;
    case '/': op = CXE_OP_DIV; break;
    case '%': op = CXE_OP_MOD; break;
    case '~': op = CXE_OP_NOT; break;
    // Any character without a case lands here, so text[i] must already be known to start an
    // operator.
    default: op = after_operand ? CXE_OP_SUB : CXE_OP_NEG; break;  // '-'
  }
  // i ends on the operator's last character, not after it: from 0, "<<" leaves 1 and "<x" leaves
  // 0.
  if (pair) ++i;
  return op;
}

int ExprHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
