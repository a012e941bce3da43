// The operator reader every expression language of the suite starts from
// (history queries, SOE filters, picture values, acquisition formulas):
// which characters start an operator, how a two-character operator is read
// greedily, and whether a minus subtracts or negates. A language with other
// operators reads them through its own hook (expr_core.h) onto these codes.
#pragma once

#include <cstddef>

// Operator codes as the reader returns them; the server's engines use the
// same numbering.
enum CXE_Op : int {
  CXE_OP_OR = 0,    // ||
  CXE_OP_AND = 1,   // &&
  CXE_OP_BOR = 2,   // |
  CXE_OP_XOR = 3,   // ^
  CXE_OP_BAND = 4,  // &
  CXE_OP_EQ = 5,    // ==
  CXE_OP_NE = 6,    // != and a lone !
  CXE_OP_LT = 7,    // <
  CXE_OP_LE = 8,    // <=
  CXE_OP_GT = 9,    // >
  CXE_OP_GE = 10,   // >=
  CXE_OP_SHL = 11,  // <<
  CXE_OP_SHR = 12,  // >> (shifts in zeros)
  CXE_OP_ADD = 13,  // +
  CXE_OP_SUB = 14,  // -
  CXE_OP_MUL = 15,  // *
  CXE_OP_DIV = 16,  // /
  CXE_OP_MOD = 17,  // %
  CXE_OP_NEG = 18,  // prefix -
  CXE_OP_NOT = 19,  // prefix ~
  CXE_OP_RESERVED = 20,  // has a precedence level; no text produces it
};

// True for the characters that start an operator: ! % & * + - / < = > ^ | ~.
bool ExprIsOperatorChar(char c);
// Reads the operator starting at text[i] (text holds len characters) and
// moves i past the second character of a two-character operator;
// after_operand tells a binary '-' from a prefix one. -1 for a lone '='.
int ExprReadOperator(const char* text, size_t len, size_t& i, bool after_operand);

// Value of a hexadecimal digit of either letter case, or -1.
int ExprHexDigit(char c);
