// A text form of compiled script blocks, for byte-code tests: Assemble
// turns text into a block, Disassemble a block into the canonical text, and
// the canonical text assembles to the same bytes.
//
//   ; comment                      blank lines and comments are skipped
//   .main 3 | .plug L5 | .init 0   entries (numbers or labels; default 0)
//   .version 1 1   .magic 5A A5    header bytes (default 1 1, 5A A5)
//   .codeend N                     codeEnd field, when it must lie
//   .count N                       recordCount field (default: the records)
//   .nocount                       no recordCount word at all
//   .data                          what follows goes after the code
//   .record 0x10 5 "hello"         data record: kind, value, initial bytes
//   .raw 00 01 FF                  raw bytes in the current section
//   L1:                            label of the next instruction
//   ldi d=1 t=int a=7 b=0          instruction: mnemonic, then the fields
//                                  d s t a b (zero fields may be left out;
//                                  a may be a label; f64=/f32=/i64= set the
//                                  payload words of an immediate)
//
// Mnemonics are the instruction set's (vm_isa.h): nop mov ldi ref pushi
// pushv push pop deref ld ldv jmp jz jnz call bif ret addr inc dec neg not
// lnot cvt local; the groups' prefix plus the operation's name, a.<op>
// av.<op> ai.<op> with st mul div mod add sub shl shr and or xor a11..a15,
// c.<op> cv.<op> ci.<op> with mul div mod add sub shl shr gt lt le ge eq ne
// and xor or land lor c18..c26; any other opcode op.XX (hex).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/vm_format.h"

namespace vmasm {

// The block; on a syntax error an empty vector and `error` says which line.
std::vector<uint8_t> Assemble(std::string_view text, std::string* error = nullptr);

// Canonical text of any byte block (parts that are not well formed come out
// as .raw lines).
std::string Disassemble(std::span<const uint8_t> block);

// Opcode of a mnemonic, -1 when unknown; and the mnemonic of an opcode.
int OpcodeOf(std::string_view mnemonic);
std::string MnemonicOf(uint8_t opcode);

}  // namespace vmasm
