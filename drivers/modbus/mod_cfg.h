// The Modbus driver's configuration: communication settings (CModBusCfg),
// slave devices (CModDec) and their points (CModItem). One CModBusCfg per
// driver object, that is per serial line or per Modbus TCP server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/modbus/mod_frame_queue.h"

namespace plat {
class Archive;
}

namespace modbus {

inline constexpr int kMaxDevices = 128;
// Bound on the points of one device read from a blob or a CSV file: far above
// any real device, low enough that hostile input cannot exhaust memory.
inline constexpr int kMaxPoints = 65536;

// ModPointType
enum ModPointType : uint8_t { kTypeShort = 2, kTypeWord = 3, kTypeLong = 4, kTypeDword = 5, kTypeFloat = 6 };

struct CModItem {
  uint16_t reg = 0;       // protocol address, 0-based (registers or bits)
  uint8_t function = 4;   // 1, 2, 3, 4, 5, 6 or 16
  uint8_t type = kTypeShort;
  std::string name, description, unit;  // GBK

  bool IsBit() const { return function == 1 || function == 2 || function == 5; }
  // Registers the point occupies: 1 for SHORT and WORD, 2 for the rest.
  int RegisterCount() const { return (type == kTypeShort || type == kTypeWord) ? 1 : 2; }
  // "SHORT", "WORD" ("BIT" for bit functions), "LONG", "DWORD", "FLOAT".
  std::string TypeName() const;
  // ValueType of the values delivered for this point.
  uint8_t ValueTypeCode() const;
  bool Writable() const { return function == 5 || function == 6 || function == 16; }

  void Serialize(plat::Archive& ar);
  bool operator==(const CModItem&) const = default;
};

struct CModDec {
  std::string name;  // GBK, unique within the driver
  uint8_t address = 0;
  int32_t seqCrc = 12;
  int32_t seq2 = 21;
  int32_t seq4 = 4321;
  int32_t seqF = 2134;
  std::vector<CModItem> points;
  // Run time only: the last communication result and the read requests.
  int32_t status = 0;
  ModFrameQueue requests;

  // 1 when a copy was appended, 0 when the device is full.
  int AddItem(const CModItem& item);
  // Sorts the points by function and register and builds the read requests
  // of functions 1, 2, 3 and 4.
  void BuildRequests();

  void Serialize(plat::Archive& ar);
  // Configuration equality (run-time fields left out).
  bool SameConfig(const CModDec& o) const {
    return name == o.name && address == o.address && seqCrc == o.seqCrc && seq2 == o.seq2 &&
           seq4 == o.seq4 && seqF == o.seqF && points == o.points;
  }
};

struct CModBusCfg {
  int32_t mode = 0;  // 0 RS485, else TCP
  int32_t reserved = 0;
  uint16_t serverPort = 502;
  std::string serverAddress = "127.0.0.1";
  std::string comPort = "\\\\.\\com1";
  int32_t baud = 9600;
  uint8_t dataBits = 8;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  int32_t crcInTcp = 0;
  int32_t readTimeout = 200;  // ms, TCP replies
  std::string reservedText;
  std::vector<CModDec> devices;
  bool changed = false;  // not stored

  bool IsTcp() const { return mode != 0; }
  // One line describing the communication settings (GBK).
  std::string Summary() const;
  void Serialize(plat::Archive& ar);

  CModDec* FindAddress(int address);
  CModDec* FindName(const std::string& name);
  bool RemoveName(const std::string& name);
  bool SameConfig(const CModBusCfg& o) const;
};

}  // namespace modbus
