/*
 * Simulates the value stack's depth as instructions are appended.
 */
#include "expr/expr_program.h"

void ExprProgram::Clear() {
  m_code.clear();
  m_depth = 0;
  m_max_depth = 0;
  m_first_underflow = kNone;
}

void ExprProgram::Push(const ExprInstr& in, unsigned takes) {
  m_code.push_back(in);
  // A binary operator at depth 1 underflows; depth drops to 0, then its result makes it 1.
  if (m_depth < takes) {
    if (m_first_underflow == kNone) m_first_underflow = m_code.size() - 1;
    m_depth = 0;
  } else {
    m_depth -= takes;
  }
  if (++m_depth > m_max_depth) m_max_depth = m_depth;
}
