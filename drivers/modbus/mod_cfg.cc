/*
 * Prepares a device's points for polling and answers lookups and comparisons on the configuration.
 * Points gathered by AddItem are sorted, grouped and turned into ready read frames by
 * BuildRequests, which has to run again when the points, the address or the CRC order change.
 * Lookups return pointers into the device vector, valid only until devices are added or removed.
 */
#include "drivers/modbus/mod_cfg.h"

#include <algorithm>
#include <cstdio>

#include "common/qel_types.h"
#include "drivers/modbus/mod_frame.h"

namespace modbus {

std::string CModItem::TypeName() const {
  switch (type) {
    case kTypeShort: return "SHORT";
    case kTypeWord: return IsBit() ? "BIT" : "WORD";
    case kTypeLong: return "LONG";
    case kTypeDword: return "DWORD";
    default: return "FLOAT";
  }
}

uint8_t CModItem::ValueTypeCode() const {
  // A bit point delivers bits whatever type word it was given.
  if (IsBit()) return VT_DIGITAL;
  // SHORT, WORD, LONG and DWORD points all share the 32-bit integer type.
  return type == kTypeFloat ? VT_FLOAT32 : VT_INT32;
}

int CModDec::AddItem(const CModItem& item) {
  if (points.size() >= static_cast<size_t>(kMaxPoints)) return 0;
  points.push_back(item);
  return 1;
}

void CModDec::BuildRequests() {
  // Sorts in place, before the grouping that works on this order; an index taken earlier may then
  // name another point.
  SortPoints(points);
  requests.Clear();
  for (const RequestGroup& g : GroupRequests(points)) {
    uint8_t frame[kReadRequestLen];
    BuildReadRequest(frame, address, g, seqCrc);
    if (!requests.Append(frame, kReadRequestLen)) break;  // at most 256 requests
  }
}

std::string CModBusCfg::Summary() const {
  char buf[64];
  if (IsTcp()) {
    std::snprintf(buf, sizeof buf, ";%d", serverPort);
    return serverAddress + buf;
  }
  // Baud 9600, 8 data bits, stop code 0 and parity 1 give ",9600,8,1,odd" after the port name. An
  // unknown stop code adds nothing, an unknown parity reads as space.
  std::snprintf(buf, sizeof buf, ",%d,%d", baud, dataBits);
  std::string s = comPort + buf;
  switch (stopBits) {
    case 0: s += ",1"; break;
    case 1: s += ",1.5"; break;
    case 2: s += ",2"; break;
    default: break;
  }
  switch (parity) {
    case 0: s += ",\xce\xde\xd0\xa3\xd1\xe9"; break;  // ",无校验" in GBK
    case 1: s += ",odd"; break;
    case 2: s += ",even"; break;
    case 3: s += ",mark"; break;
    default: s += ",space"; break;
  }
  return s;
}

CModDec* CModBusCfg::FindAddress(int address) {
  for (CModDec& d : devices)
    if (d.address == address) return &d;
  return nullptr;
}

CModDec* CModBusCfg::FindName(const std::string& name) {
  for (CModDec& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

bool CModBusCfg::RemoveName(const std::string& name) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const CModDec& d) { return d.name == name; });
  if (it == devices.end()) return false;
  // Later devices move down one place, so pointers from FindAddress and FindName go stale.
  devices.erase(it);
  return true;
}

bool CModBusCfg::SameConfig(const CModBusCfg& o) const {
  if (!(mode == o.mode && reserved == o.reserved && serverPort == o.serverPort &&
        serverAddress == o.serverAddress && comPort == o.comPort && baud == o.baud && dataBits == o.dataBits &&
        parity == o.parity && stopBits == o.stopBits && crcInTcp == o.crcInTcp &&
        readTimeout == o.readTimeout && reservedText == o.reservedText && devices.size() == o.devices.size()))
    return false;
  // Devices are compared by position, so the same devices in another order count as a change. The
  // sizes were found equal above, which keeps the index valid in both.
  for (size_t i = 0; i < devices.size(); ++i)
    if (!devices[i].SameConfig(o.devices[i])) return false;
  return true;
}

}  // namespace modbus
