// ScriptMemory: what a plug-in or ActiveX call may reach of a script's
// memory. Its own header so the script host (which implements it) and the
// plug-in shapes (which use it) need not include each other.
#pragma once

#include <cstdint>

// A 32-bit script address mapped to host bytes of one block of the script
// machine's arena.
class ScriptMemory {
 public:
  virtual ~ScriptMemory() = default;
  // Host bytes at the address and, in *left, how many follow to the end of
  // its block; null for an address in no block.
  virtual uint8_t* Block(uint32_t addr, uint32_t* left) = 0;
};
