/*
 * Turns the text of a device file into a CModDec, writes one back, and merges a read device into a
 * configuration. The text is cut into lines and then into a fixed number of fields, and the
 * position of a line decides its meaning: marker, column names, device, column names, then points.
 * ImportDevice reads into a local device and makes its checks before it touches the configuration;
 * its result and the address it hands out are what ImportMessage turns into text. The fields are
 * views into the caller's text, which must stay alive until they are copied into strings.
 */
#include "drivers/modbus/mod_csv.h"

#include <cstdio>
#include <vector>

namespace modbus {
namespace {

// GBK bytes of the column-name lines.
constexpr std::string_view kDeviceHeader =
    "\xc9\xe8\xb1\xb8\xc3\xfb,\xc9\xe8\xb1\xb8\xb5\xd8\xd6\xb7,SEQCRC,SEQ2,SEQ4,SEQF";  // 设备名,设备地址,...
constexpr std::string_view kPointHeader =
    "\xb5\xe3\xc3\xfb,\xb9\xa6\xc4\xdc\xc2\xeb,\xb5\xd8\xd6\xb7,\xd6\xb5\xc0\xe0\xd0\xcd,\xc3\xe8\xca\xf6,"
    "\xb5\xa5\xce\xbb";  // 点名,功能码,地址,值类型,描述,单位

// Blank lines in the middle stay as empty entries, so the fixed line positions used by
// ReadDeviceCsv hold. A final line feed opens no further line: "a\r\nb\r\n" gives two lines, and
// so does "a\r\nb".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// The result has exactly maxFields entries: missing ones are filled with empty views and text
// behind the last wanted comma is dropped. Callers can therefore index it without a size check;
// "AOFLOAT1,16,6,FLOAT" read with 6 leaves fields 4 and 5 empty.
std::vector<std::string_view> SplitFields(std::string_view line, size_t maxFields) {
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (f.size() < maxFields) {
    size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) {
      f.push_back(line.substr(pos));
      break;
    }
    f.push_back(line.substr(pos, comma - pos));
    pos = comma + 1;
  }
  f.resize(maxFields);
  return f;
}

// A decimal number as atoi reads it (leading blanks, sign, digits up to the
// first other character), held within +-1e15 so that no text overflows.
long long ParseNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < 1000000000000000LL) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

uint8_t TypeFromWord(std::string_view w) {
  if (EqualNoCase(w, "SHORT")) return kTypeShort;
  if (EqualNoCase(w, "WORD")) return kTypeWord;
  if (EqualNoCase(w, "LONG")) return kTypeLong;
  if (EqualNoCase(w, "DWORD")) return kTypeDword;
  if (EqualNoCase(w, "FLOAT")) return kTypeFloat;
  return kTypeWord;  // "BIT", empty and anything else
}

}  // namespace

CsvResult ReadDeviceCsv(std::string_view text, CModDec* out) {
  std::vector<std::string_view> lines = SplitLines(text);
  // Asking for one field cuts the line at its first comma, so "modbus,,,,," and "Modbus" both
  // match.
  if (lines.empty() || !EqualNoCase(SplitFields(lines[0], 1)[0], "modbus")) return CsvResult::kNotModbus;
  // The device's values stand in the third line; the column names above them are not checked. A
  // file with no point lines is still accepted.
  if (lines.size() < 3) return CsvResult::kNoParameters;
  std::vector<std::string_view> f = SplitFields(lines[2], 6);
  if (f[0].empty()) return CsvResult::kNoName;
  // The address is reduced to one byte before it is tested: 257 becomes 1 and -1 becomes 255,
  // while 256 and text without digits become 0 and are refused.
  long long address = ParseNumber(f[1]) % 256;
  if (address < 0) address += 256;
  if (address == 0) return CsvResult::kBadAddress;

  CModDec dev;
  dev.name = std::string(f[0]);
  dev.address = static_cast<uint8_t>(address);
  long long crc = ParseNumber(f[2]), s2 = ParseNumber(f[3]), s4 = ParseNumber(f[4]), sf = ParseNumber(f[5]);
  // A code outside these lists is ignored and leaves the device at the order CModDec starts with,
  // so a missing or mistyped order does not refuse the file.
  auto twoByte = [](long long v) { return v == 12 || v == 21; };
  auto fourByte = [](long long v) { return v == 1234 || v == 2143 || v == 3412 || v == 4321; };
  if (twoByte(crc)) dev.seqCrc = static_cast<int32_t>(crc);
  if (twoByte(s2)) dev.seq2 = static_cast<int32_t>(s2);
  if (fourByte(s4)) dev.seq4 = static_cast<int32_t>(s4);
  if (fourByte(sf)) dev.seqF = static_cast<int32_t>(sf);

  // Index 3 holds the column names of the points, so they begin at index 4.
  for (size_t i = 4; i < lines.size(); ++i) {
    std::vector<std::string_view> p = SplitFields(lines[i], 6);
    if (p[0].empty()) continue;
    long long fn = ParseNumber(p[1]), reg = ParseNumber(p[2]);
    if (!((fn >= 1 && fn <= 6) || fn == 16)) continue;
    if (reg < 0 || reg > 0xFFFF) continue;  // a register beyond 16 bits would poll another one
    CModItem item;
    item.name = std::string(p[0]);
    item.function = static_cast<uint8_t>(fn);
    item.reg = static_cast<uint16_t>(reg);
    item.type = TypeFromWord(p[3]);
    item.description = std::string(p[4]);
    item.unit = std::string(p[5]);
    // The first point that AddItem refuses ends the reading. The points taken so far are kept and
    // the result is still kOk.
    if (!dev.AddItem(item)) break;
  }
  *out = std::move(dev);
  return CsvResult::kOk;
}

std::string WriteDeviceCsv(const CModDec& dev) {
  std::string s = "modbus,,,,,\r\n";
  s += kDeviceHeader;
  s += "\r\n";
  char buf[96];
  // Only the numbers go through the fixed buffer; names and descriptions are joined as strings, so
  // their length cannot cut a line short.
  std::snprintf(buf, sizeof buf, ",%d,%d,%d,%d,%d\r\n", dev.address, dev.seqCrc, dev.seq2, dev.seq4, dev.seqF);
  s += dev.name + buf;
  s += kPointHeader;
  s += "\r\n";
  for (const CModItem& p : dev.points) {
    std::snprintf(buf, sizeof buf, ",%d,%d,", p.function, p.reg);
    s += p.name + buf + p.TypeName() + "," + p.description + "," + p.unit + "\r\n";
  }
  return s;
}

std::string_view ModbusExampleCsv() {
  // Static storage keeps the returned view valid after the function ends.
  static constexpr std::string_view kExample =
      "modbus,,,,,\r\n"
      "\xc9\xe8\xb1\xb8\xc3\xfb,\xc9\xe8\xb1\xb8\xb5\xd8\xd6\xb7,SEQCRC,SEQ2,SEQ4,SEQF\r\n"
      "ZBL,1,12,21,4321,2143\r\n"
      "\xb5\xe3\xc3\xfb,\xb9\xa6\xc4\xdc\xc2\xeb,\xb5\xd8\xd6\xb7,\xd6\xb5\xc0\xe0\xd0\xcd,\xc3\xe8\xca\xf6,"
      "\xb5\xa5\xce\xbb\r\n"
      "DOST1,1,0,BIT,,RDO\r\nDOST2,1,1,BIT,,\r\nDOST3,1,2,BIT,,\r\nDOST4,1,3,BIT,,\r\n"
      "DOST5,1,4,BIT,,\r\nDOST6,1,5,BIT,,\r\nDOST7,1,6,BIT,,\r\nDOST8,1,7,BIT,,\r\n"
      "DI1,2,0,BIT,,RDI\r\nDI2,2,1,BIT,,\r\nDI3,2,2,BIT,,\r\nDI4,2,3,BIT,,\r\n"
      "DI5,2,4,BIT,,\r\nDI6,2,5,BIT,,\r\nDI7,2,6,BIT,,\r\nDI8,2,7,BIT,,\r\n"
      "HD_SNVAL,3,0,SHORT,,RHD\r\nHD_WVAL,3,1,WORD,,\r\nHD_LONG,3,2,LONG,,\r\nHD_DWORD,3,4,DWORD,,\r\n"
      "HD_FLOAT1,3,6,FLOAT,,\r\nHD_FLOAT2,3,8,FLOAT,,\r\nHD_FLOAT3,3,10,FLOAT,,\r\nHD_FLOAT4,3,12,FLOAT,,\r\n"
      "AI_SNVAL,4,0,SHORT,,RI\r\nAI_WORD,4,1,WORD,,\r\nAI_LONG,4,2,LONG,,\r\nAI_DOWRD,4,4,DWORD,,\r\n"
      "AI_FLOAT1,4,6,FLOAT,,\r\nAI_FLOAT2,4,8,FLOAT,,\r\nAI_FLOAT3,4,10,FLOAT,,\r\nAI_FLOAT4,4,12,FLOAT,,\r\n"
      "DO1,5,0,BIT,,FSD\r\nDO2,5,1,BIT,,\r\nDO3,5,2,BIT,,\r\nDO4,5,3,BIT,,\r\n"
      "DO5,5,4,BIT,,\r\nDO6,5,5,BIT,,\r\nDO7,5,6,BIT,,\r\nDO8,5,7,BIT,,\r\n"
      "AOSNVAL,6,0,SHORT,,PSR\r\nAOWORD,6,1,WORD,,\r\nAOLONG,6,2,LONG,,\r\n"
      "AODWORD,16,4,DWORD,,PMR\r\n"
      "AOFLOAT1,16,6,FLOAT\r\nAOFLOAT2,16,8,FLOAT\r\nAOFLOAT3,16,10,FLOAT\r\nAOFLOAT4,16,12,FLOAT\r\n";
  return kExample;
}

// The order of the checks decides which refusal the caller sees: file errors first, then a used
// address, a used name and last a full configuration.
ImportResult ImportDevice(CModBusCfg& cfg, std::string_view text, bool replace, int* address) {
  CModDec dev;
  switch (ReadDeviceCsv(text, &dev)) {
    case CsvResult::kOk: break;
    case CsvResult::kNotModbus: return ImportResult::kNotModbus;
    case CsvResult::kNoParameters: return ImportResult::kNoParameters;
    case CsvResult::kNoName: return ImportResult::kNoName;
    case CsvResult::kBadAddress: return ImportResult::kBadAddress;
  }
  // Set before the first refusal that depends on the configuration, so the caller can name the
  // address when asking whether to replace the device.
  if (address) *address = dev.address;
  CModDec* same = cfg.FindAddress(dev.address);
  if (same && !replace) return ImportResult::kAddressExists;
  // The device about to be replaced is left out of the comparison, so a file may keep its own
  // device's name.
  for (const CModDec& d : cfg.devices)
    if (&d != same && d.name == dev.name) return ImportResult::kNameConflict;
  // Replacing happens in place: the device keeps its position, and it works in a full
  // configuration too, as the limit is tested only when adding.
  if (same) {
    *same = std::move(dev);
  } else {
    if (cfg.devices.size() >= static_cast<size_t>(kMaxDevices)) return ImportResult::kFull;
    cfg.devices.push_back(std::move(dev));
  }
  cfg.changed = true;
  // The pointer is null whenever push_back ran, so a possible move of the vector's storage does
  // not matter here.
  return same ? ImportResult::kReplaced : ImportResult::kAdded;
}

std::string ImportMessage(ImportResult r, int address) {
  switch (r) {
    case ImportResult::kNotModbus: return "\xb2\xbb\xca\xc7modbus\xb8\xf1\xca\xbd\xce\xc4\xbc\xfe";  // 不是modbus格式文件
    case ImportResult::kNoParameters: return "\xce\xc4\xbc\xfe\xce\xde\xb2\xce\xca\xfd\xa3\xa1";  // 文件无参数！
    case ImportResult::kNoName: return "\xce\xde\xc9\xe8\xb1\xb8\xc3\xfb\xa3\xa1";  // 无设备名！
    case ImportResult::kBadAddress: return "\xc9\xe8\xb1\xb8\xb5\xd8\xd6\xb7\xb4\xed\xce\xf3\xa3\xa1";  // 设备地址错误！
    case ImportResult::kAddressExists: {
      // 已存在一个设备地址为 %d 的设备!是否覆盖?
      char buf[96];
      std::snprintf(buf, sizeof buf,
                    "\xd2\xd1\xb4\xe6\xd4\xda\xd2\xbb\xb8\xf6\xc9\xe8\xb1\xb8\xb5\xd8\xd6\xb7\xce\xaa %d "
                    "\xb5\xc4\xc9\xe8\xb1\xb8!\xca\xc7\xb7\xf1\xb8\xb2\xb8\xc7?",
                    address);
      return buf;
    }
    case ImportResult::kNameConflict: return "\xc9\xe8\xb1\xb8\xc3\xfb\xb3\xe5\xcd\xbb!";  // 设备名冲突!
    case ImportResult::kFull: return "128 devices at most";
    default: return "";
  }
}

}  // namespace modbus
