/*
 * Maps the compiler's types to the script machine's type bytes and storage sizes, and spells them
 * for people. The base type is translated first; array and pointer marks then adjust the byte, the
 * size or the text.
 */
#include "apps/quillc/qc_ast.h"

namespace quill {

uint8_t VmBase(Base b) {
  switch (b) {
    case Base::kChar: return VMT_CHAR;
    case Base::kUChar: return VMT_UCHAR;
    case Base::kShort: return VMT_SHORT;
    case Base::kUShort: return VMT_USHORT;
    // The machine gets a bool as an int, which is why BaseSize gives it 4 bytes.
    case Base::kBool:
    case Base::kInt: return VMT_INT;
    case Base::kUInt: return VMT_UINT;
    case Base::kFloat: return VMT_FLOAT;
    case Base::kInt64: return VMT_INT64;
    case Base::kDouble: return VMT_DOUBLE;
    // void* travels as a char pointer: its elements are bytes.
    case Base::kVoid:
    case Base::kError: return VMT_CHAR;
  }
  return VMT_INT;
}

uint8_t VmTypeByte(const Type& t) {
  uint8_t b = VmBase(t.base);
  if (t.array) b |= kTypeArray;
  if (t.pointer) b |= kTypePointer;
  return b;
}

uint32_t BaseSize(Base b) {
  switch (b) {
    case Base::kChar:
    case Base::kUChar:
    case Base::kVoid: return 1;
    case Base::kShort:
    case Base::kUShort: return 2;
    case Base::kBool:
    case Base::kInt:
    case Base::kUInt:
    case Base::kFloat: return 4;
    case Base::kInt64:
    case Base::kDouble: return 8;
    case Base::kError: return 4;
  }
  return 4;
}

uint32_t SizeOf(const Type& t) {
  // An array takes its full storage, so short[10] is 2 * 10 = 20 bytes, while a double* is 4.
  if (t.array) return BaseSize(t.base) * t.count;
  if (t.pointer) return 4;
  return BaseSize(t.base);
}

std::string TypeName(const Type& t) {
  // Indexed by the numeric value of Base, so the order must follow that enum.
  static const char* const kNames[] = {"void",  "bool",  "char",  "unsigned char", "short", "unsigned short",
                                       "int",   "unsigned int", "float", "int64",   "double", "?"};
  std::string s;
  if (t.pointer ? t.constPointee : t.isConst) s = "const ";
  s += kNames[static_cast<int>(t.base)];
  if (t.pointer) s += "*";
  if (t.array) s += "[" + std::to_string(t.count) + "]";
  return s;
}

}  // namespace quill
