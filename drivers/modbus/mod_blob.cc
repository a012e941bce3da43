// ModbusCfgBlob: the configuration as the host stores it, in the archive form
// (little-endian integers, length-prefixed GBK texts). A blob comes from a
// project file: counts are never trusted for allocation, every read is
// checked against the bytes left by the archive, and a blob that ends early
// keeps the settings and the whole devices read before the end.
#include <utility>

#include "drivers/modbus/mod_cfg.h"
#include "platform/core/archive.h"

namespace modbus {

void CModItem::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << reg << function << type;
    ar.WriteString(name);
    ar.WriteString(description);
    ar.WriteString(unit);
    return;
  }
  ar >> reg >> function >> type;
  name = ar.ReadString();
  description = ar.ReadString();
  unit = ar.ReadString();
}

void CModDec::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(name);
    ar << address << seqCrc << seq2 << seq4 << seqF;
    ar << static_cast<int32_t>(points.size());
    for (CModItem& p : points) p.Serialize(ar);
    return;
  }
  name = ar.ReadString();
  ar >> address >> seqCrc >> seq2 >> seq4 >> seqF;
  int32_t count = ar.Read<int32_t>();
  points.clear();
  for (int32_t i = 0; i < count && i < kMaxPoints; ++i) {
    CModItem item;
    item.Serialize(ar);
    points.push_back(std::move(item));
  }
}

void CModBusCfg::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << mode << reserved << serverPort;
    ar.WriteString(serverAddress);
    ar.WriteString(comPort);
    ar << baud << dataBits << parity << stopBits << crcInTcp << readTimeout;
    ar.WriteString(reservedText);
    ar << static_cast<int32_t>(devices.size());
    for (CModDec& d : devices) d.Serialize(ar);
    return;
  }
  ar >> mode >> reserved >> serverPort;
  serverAddress = ar.ReadString();
  comPort = ar.ReadString();
  ar >> baud >> dataBits >> parity >> stopBits >> crcInTcp >> readTimeout;
  reservedText = ar.ReadString();
  devices.clear();
  int32_t count = ar.Read<int32_t>();
  for (int32_t i = 0; i < count && i < kMaxDevices; ++i) {
    CModDec dev;
    dev.Serialize(ar);
    devices.push_back(std::move(dev));
  }
}

}  // namespace modbus
