/*
 * Converts compiled script blocks to text and back. Assemble cuts the text into lines and tokens,
 * grows separate code and data buffers, and fills in operands and entries that name labels once
 * the whole text is read; it then lays out header, code, count word and data in that order.
 * Disassemble walks the same layout, turns to raw bytes where it breaks, and leaves out header
 * fields that equal Assemble's defaults, so a changed default must change on both sides. OpcodeOf
 * searches MnemonicOf's results, which keeps names and opcodes in step.
 */
#include "script/tests/vm_asm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "common/byte_io.h"
#include "script/vm_isa.h"

namespace vmasm {
namespace {

// The position in this table is the type code: TypeValue returns the index and TypeName looks it
// up, so reordering changes assembled bytes. Both functions spell out the table's length
// themselves.
const char* const kTypeNames[9] = {"char", "uchar", "short", "ushort", "int", "uint", "float", "int64", "double"};

bool IsJump(uint8_t op) { return VmIsJump(op); }

// The name of operation n of a group: the instruction set's, or the letter
// and the number for the unnamed ones ("a11", "c18").
std::string GroupOpName(const VmGroupInfo& g, unsigned n) {
  const VmNumberedOp* ops = g.calc ? kVmCalcOps : kVmAssignOps;
  const unsigned named = g.calc ? kCalcOpCount : kAssignOpCount;
  if (n < named) return ops[n].name;
  return (g.calc ? "c" : "a") + std::to_string(n);
}

// Dropping '\r' lets text with CRLF line ends assemble too, since getline removes just the '\n'.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Splits on blanks, keeping a quoted string (with its escapes) as one token.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    // A backslash inside quotes steps over two characters, so \" does not end the string. That
    // step, or a missing closing quote, can carry j past the end of the line, which is why the
    // length is clamped before the token is cut.
    size_t j = i;
    if (line[i] == '"') {
      ++j;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      ++j;
    } else {
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    }
    out.emplace_back(line.substr(i, std::min(j, line.size()) - i));
    i = j;
  }
  return out;
}

// The whole token has to be a number. Base 0 accepts decimal, 0x hex and octal with a leading 0,
// and the unsigned parse lets 64-bit patterns such as 0xFFFFFFFFFFFFFFFF through, which become -1.
// A minus sign is taken off first and applied afterwards.
std::optional<int64_t> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  const bool neg = s[0] == '-';
  const unsigned long long u = std::strtoull(neg ? s.c_str() + 1 : s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || end == s.c_str() + (neg ? 1 : 0)) return std::nullopt;
  return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
}

std::optional<std::string> Unquote(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // The increment moves onto the escaped character; the last index belongs to the closing quote.
    if (++i >= s.size() - 1) return std::nullopt;  // a backslash before the closing quote
    const char c = s[i];
    if (c == 'x') {
      if (i + 2 >= s.size()) return std::nullopt;
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == 'n') {
      out += '\n';
    } else if (c == '\\' || c == '"') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Inverse of Unquote for arbitrary bytes. Quotes, backslashes and unprintable bytes all take the
// two-digit \xHH form, so a newline comes out as \x0A, and a hex digit that follows as plain text
// cannot be drawn into the escape.
std::string Quote(const uint8_t* p, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out + "\"";
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Exactly enough for a blank, two digits and the NUL.
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
    out += b;
  }
  return out;
}

// Codes without a name can still be written as numbers, which is what TypeName prints for them:
// 0x86 goes out and comes back as 0x86.
std::optional<int64_t> TypeValue(const std::string& s) {
  for (int i = 0; i < 9; ++i) {
    if (s == kTypeNames[i]) return i;
  }
  return Number(s);
}

std::string TypeName(uint8_t t) {
  if (t <= 8) return kTypeNames[t];
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", t);
  return b;
}

// A label used as an operand, noted until the whole text is read because it may be defined further
// down. The instruction is held as an index, not a byte offset, and the line serves the error
// message.
struct Pending {
  size_t instr;
  std::string label;
  int line;
};

}  // namespace

// Returns the lowest opcode whose mnemonic matches. The op.XX form is tried afterwards, which also
// admits upper-case hex and opcodes that have a proper name; the length check limits it to two
// digits.
int OpcodeOf(std::string_view m) {
  for (int op = 0; op < 256; ++op) {
    if (MnemonicOf(static_cast<uint8_t>(op)) == m) return op;
  }
  if (m.size() == 5 && m.substr(0, 3) == "op.") {
    return static_cast<int>(std::strtol(std::string(m.substr(3)).c_str(), nullptr, 16));
  }
  return -1;
}

// Tries the single instructions first, then the groups, where the distance from the group's first
// opcode is the operation number. What is left becomes op.xx, so there is a text for all 256
// values.
std::string MnemonicOf(uint8_t op) {
  if (const VmOpInfo* i = VmOpInfoOf(op)) return i->mnemonic;
  if (const VmGroupInfo* g = VmGroupOf(op)) return g->prefix + GroupOpName(*g, op - g->first);
  char b[8];
  std::snprintf(b, sizeof b, "op.%02x", op);
  return b;
}

std::vector<uint8_t> Assemble(std::string_view text, std::string* error) {
  std::string err;
  int lineNo = 0;
  // Reads lineNo by reference, so the label pass at the end can point it back at the line that
  // used the label.
  const auto fail = [&](const std::string& what) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
    return std::vector<uint8_t>{};
  };
  CompiledScript h{};
  h.magic0 = kScriptMagic0;
  h.magic1 = kScriptMagic1;
  h.versionMajor = 1;
  h.versionMinor = 1;
  std::vector<uint8_t> code, data;
  std::map<std::string, size_t> labels;
  std::vector<Pending> pending;  // jump operands naming labels
  std::string entryLabel[3];
  int32_t entries[3] = {0, 0, 0};
  // Optional, so that an explicit 0 differs from a directive that was not given.
  std::optional<int64_t> codeEnd, count;
  bool noCount = false, inData = false;
  int32_t records = 0;

  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    ++lineNo;
    // Strip a comment that is not inside a string.
    bool q = false;
    // Quoting is tracked so that a semicolon in a string such as "a;b" stays, and an escaped quote
    // does not end the string.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && q) {
        ++i;
      } else if (raw[i] == '"') {
        q = !q;
      } else if (raw[i] == ';' && !q) {
        raw.resize(i);
        break;
      }
    }
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    const std::vector<std::string> tok = Tokens(line);
    const std::string& head = tok[0];
    if (head.back() == ':' && tok.size() == 1) {
      if (inData) return fail("label after .data");
      // A label stands for an instruction index: after two instructions it is 2. A label defined
      // twice keeps the later place.
      labels[head.substr(0, head.size() - 1)] = code.size() / kInstrSize;
      continue;
    }
    if (head[0] == '.') {
      const auto arg = [&](size_t i) -> std::optional<int64_t> {
        return i < tok.size() ? Number(tok[i]) : std::nullopt;
      };
      if (head == ".main" || head == ".plug" || head == ".init") {
        const int k = head == ".main" ? 0 : head == ".plug" ? 1 : 2;
        if (tok.size() != 2) return fail("entry needs one value");
        // Numbers win over labels, so a label spelled like a number cannot be reached from here.
        if (auto n = Number(tok[1])) {
          entries[k] = static_cast<int32_t>(*n);
        } else {
          entryLabel[k] = tok[1];
        }
      } else if (head == ".version" || head == ".magic") {
        const int base = head == ".magic" ? 16 : 10;
        if (tok.size() != 3) return fail(head + " needs two bytes");
        const auto a = std::strtol(tok[1].c_str(), nullptr, base);
        const auto b = std::strtol(tok[2].c_str(), nullptr, base);
        if (head == ".magic") {
          h.magic0 = static_cast<uint8_t>(a);
          h.magic1 = static_cast<uint8_t>(b);
        } else {
          h.versionMajor = static_cast<uint8_t>(a);
          h.versionMinor = static_cast<uint8_t>(b);
        }
      } else if (head == ".codeend") {
        if (!(codeEnd = arg(1))) return fail("bad .codeend");
      } else if (head == ".count") {
        if (!(count = arg(1))) return fail("bad .count");
      } else if (head == ".nocount") {
        noCount = true;
      } else if (head == ".data") {
        inData = true;
      } else if (head == ".raw") {
        for (size_t i = 1; i < tok.size(); ++i) {
          char* end = nullptr;
          const long v = std::strtol(tok[i].c_str(), &end, 16);
          if (*end != '\0' || v < 0 || v > 255) return fail("bad raw byte " + tok[i]);
          (inData ? data : code).push_back(static_cast<uint8_t>(v));
        }
      } else if (head == ".record") {
        // A record opens the data section by itself; .data is needed just for raw bytes that come
        // first.
        inData = true;
        const auto kind = arg(1), value = arg(2);
        if (!kind || !value || tok.size() > 4) return fail("bad .record");
        std::string bytes;
        if (tok.size() == 4) {
          auto u = Unquote(tok[3]);
          if (!u) return fail("bad string");
          bytes = *u;
        }
        uint8_t rec[kRecordHeadSize];
        // The head is packed without padding: kind at 0, value at 1, length at 5. The length comes
        // from the string, not from the value: .record 0x10 8 "abc" stores value 8, length 3 and
        // three bytes.
        rec[0] = static_cast<uint8_t>(*kind);
        StoreRaw<uint32_t>(rec + 1, static_cast<uint32_t>(*value));
        StoreRaw<uint32_t>(rec + 5, static_cast<uint32_t>(bytes.size()));
        data.insert(data.end(), rec, rec + kRecordHeadSize);
        data.insert(data.end(), bytes.begin(), bytes.end());
        ++records;
      } else {
        return fail("unknown directive " + head);
      }
      continue;
    }
    if (inData) return fail("instruction after .data");
    const int op = OpcodeOf(head);
    if (op < 0) return fail("unknown mnemonic " + head);
    VmInstr ins{};
    ins.opcode = static_cast<uint8_t>(op);
    for (size_t i = 1; i < tok.size(); ++i) {
      const size_t eq = tok[i].find('=');
      if (eq == std::string::npos) return fail("field without '=': " + tok[i]);
      const std::string key = tok[i].substr(0, eq), val = tok[i].substr(eq + 1);
      // Floating immediates fill both payload words and so replace an earlier a= or b=. f32=2.5
      // gives 0x40200000 in the low word and 0 in the high one.
      if (key == "f64" || key == "f32") {
        const double d = std::strtod(val.c_str(), nullptr);
        uint64_t bits = 0;
        if (key == "f64") {
          std::memcpy(&bits, &d, 8);
        } else {
          const float f = static_cast<float>(d);
          uint32_t b32;
          std::memcpy(&b32, &f, 4);
          bits = b32;
        }
        ins.operand = static_cast<int32_t>(static_cast<uint32_t>(bits));
        ins.operandHigh = static_cast<uint32_t>(bits >> 32);
        continue;
      }
      if (key == "a" && !val.empty() && !Number(val)) {
        // The instruction is appended after its fields are read, so the current count is the index
        // it will get.
        pending.push_back({code.size() / kInstrSize, val, lineNo});
        continue;
      }
      const auto n = key == "t" ? TypeValue(val) : Number(val);
      if (!n) return fail("bad value " + tok[i]);
      if (key == "d") {
        ins.dst = static_cast<uint8_t>(*n);
      } else if (key == "s") {
        ins.src = static_cast<uint8_t>(*n);
      } else if (key == "t") {
        ins.valueType = static_cast<uint8_t>(*n);
      } else if (key == "a") {
        // Going through uint32_t lets -5 and 0xFFFFFFFB give the same bits.
        ins.operand = static_cast<int32_t>(static_cast<uint32_t>(*n));
      } else if (key == "b") {
        ins.operandHigh = static_cast<uint32_t>(*n);
      } else if (key == "i64") {
        ins.operand = static_cast<int32_t>(static_cast<uint32_t>(*n));
        ins.operandHigh = static_cast<uint32_t>(static_cast<uint64_t>(*n) >> 32);
      } else {
        return fail("unknown field " + key);
      }
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&ins);
    code.insert(code.end(), p, p + kInstrSize);
  }
  // Jump operands and entries may name labels defined later.
  for (const Pending& pd : pending) {
    auto it = labels.find(pd.label);
    lineNo = pd.line;
    if (it == labels.end()) return fail("unknown label " + pd.label);
    // The index is written at the very start of the instruction, which relies on operand being the
    // first member of VmInstr.
    StoreRaw<int32_t>(code.data() + pd.instr * kInstrSize, static_cast<int32_t>(it->second));
  }
  for (int k = 0; k < 3; ++k) {
    if (entryLabel[k].empty()) continue;
    auto it = labels.find(entryLabel[k]);
    if (it == labels.end()) return fail("unknown entry label " + entryLabel[k]);
    entries[k] = static_cast<int32_t>(it->second);
  }
  h.codeEnd = static_cast<int32_t>(codeEnd ? *codeEnd : static_cast<int64_t>(kScriptHeaderSize + code.size()));
  h.mainEntry = entries[0];
  h.plugEventEntry = entries[1];
  h.initEntry = entries[2];
  std::vector<uint8_t> out(kScriptHeaderSize);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), code.begin(), code.end());
  // The count word sits between code and data. .nocount drops it even when .count was given.
  if (!noCount) {
    uint8_t c[4];
    StoreRaw<int32_t>(c, static_cast<int32_t>(count ? *count : records));
    out.insert(out.end(), c, c + 4);
  }
  out.insert(out.end(), data.begin(), data.end());
  // Success returns at least a header, so an empty result means failure.
  if (error) error->clear();
  return out;
}

std::string Disassemble(std::span<const uint8_t> b) {
  std::ostringstream o;
  if (b.size() < kScriptHeaderSize) {
    // Not even a header: all of it is raw.
    o << ".nocount\n";
    if (!b.empty()) o << ".raw " << Hex(b.data(), b.size()) << "\n";
    return o.str();
  }
  CompiledScript h;
  std::memcpy(&h, b.data(), sizeof h);
  if (h.magic0 != kScriptMagic0 || h.magic1 != kScriptMagic1) o << ".magic " << Hex(b.data(), 2) << "\n";
  if (h.versionMajor != 1 || h.versionMinor != 1) {
    o << ".version " << int{h.versionMajor} << " " << int{h.versionMinor} << "\n";
  }
  if (h.mainEntry != 0) o << ".main " << h.mainEntry << "\n";
  if (h.plugEventEntry != 0) o << ".plug " << h.plugEventEntry << "\n";
  if (h.initEntry != 0) o << ".init " << h.initEntry << "\n";
  const size_t size = b.size();
  // The code must end at or after the header and leave four bytes for the count word. A 68-byte
  // block with codeEnd 64 passes, with no code and no data. The signed test comes first so that a
  // negative codeEnd is not cast to a huge size.
  if (h.codeEnd < static_cast<int32_t>(kScriptHeaderSize) || static_cast<size_t>(h.codeEnd) > size - 4) {
    o << ".codeend " << h.codeEnd << "\n.nocount\n";
    if (size > kScriptHeaderSize) o << ".raw " << Hex(b.data() + 64, size - 64) << "\n";
    return o.str();
  }
  const size_t codeBytes = static_cast<size_t>(h.codeEnd) - kScriptHeaderSize;
  const size_t n = codeBytes / kInstrSize;
  std::vector<bool> target(n, false);
  std::vector<VmInstr> ins(n);
  if (n != 0) std::memcpy(ins.data(), b.data() + kScriptHeaderSize, n * kInstrSize);
  for (const VmInstr& i : ins) {
    // Targets outside the code get no label and keep their number when printed.
    if (IsJump(i.opcode) && i.operand >= 0 && static_cast<size_t>(i.operand) < n) target[i.operand] = true;
  }
  for (size_t k = 0; k < n; ++k) {
    if (target[k]) o << "L" << k << ":\n";
    const VmInstr& i = ins[k];
    o << MnemonicOf(i.opcode);
    // Zero fields are left out because Assemble starts from a zeroed instruction. A jump to
    // instruction 0 thus shows no operand, though L0 is still printed.
    if (i.dst) o << " d=" << int{i.dst};
    if (i.src) o << " s=" << int{i.src};
    if (i.valueType) o << " t=" << TypeName(i.valueType);
    if (i.operand) {
      if (IsJump(i.opcode) && i.operand >= 0 && static_cast<size_t>(i.operand) < n) {
        o << " a=L" << i.operand;
      } else {
        o << " a=" << i.operand;
      }
    }
    if (i.operandHigh) o << " b=" << i.operandHigh;
    o << "\n";
  }
  if (codeBytes % kInstrSize != 0) {
    o << ".raw " << Hex(b.data() + kScriptHeaderSize + n * kInstrSize, codeBytes % kInstrSize) << "\n";
  }
  const int32_t count = LoadRaw<int32_t>(b.data() + h.codeEnd);
  size_t pos = static_cast<size_t>(h.codeEnd) + 4;
  std::ostringstream recs;
  int32_t done = 0;
  // pos does not pass size, so the subtractions cannot wrap, and a length is compared with what
  // remains instead of being added first. A negative count reads no records.
  while (done < count && size - pos >= kRecordHeadSize) {
    const uint32_t value = LoadRaw<uint32_t>(b.data() + pos + 1);
    const uint32_t length = LoadRaw<uint32_t>(b.data() + pos + 5);
    if (size - pos - kRecordHeadSize < length) break;
    char kind[8];
    std::snprintf(kind, sizeof kind, "0x%02X", b[pos]);
    recs << ".record " << kind << " " << value;
    if (length) recs << " " << Quote(b.data() + pos + kRecordHeadSize, length);
    recs << "\n";
    pos += kRecordHeadSize + length;
    ++done;
  }
  // The count is printed when it disagrees with the records found. The hex form brings a negative
  // one back: -1 goes out as 0xFFFFFFFF and is cast to int32_t again.
  if (count != done) {
    char c[16];
    std::snprintf(c, sizeof c, "0x%08X", static_cast<uint32_t>(count));
    o << ".count " << c << "\n";
  }
  // Without a record to open the data section, the raw bytes below would be appended to the code.
  if (done == 0 && pos < size) o << ".data\n";
  o << recs.str();
  if (pos < size) o << ".raw " << Hex(b.data() + pos, size - pos) << "\n";
  return o.str();
}

}  // namespace vmasm
