// ModbusCsvFile: one slave device and its points as a GBK CSV file, read and
// written as the Windows text mode does (CR LF; a CR before LF is dropped),
// the example file, and the import of a file into a configuration.
#pragma once

#include <string>
#include <string_view>

#include "drivers/modbus/mod_cfg.h"

namespace modbus {

enum class CsvResult { kOk, kNotModbus, kNoParameters, kNoName, kBadAddress };

// Reads one device file. Points that are not acceptable (empty name, function
// not 1-6 or 16, register outside 0..65535) are skipped; a last line without
// a line feed is read like the others.
CsvResult ReadDeviceCsv(std::string_view text, CModDec* out);
// Writes the device's file; reading it back gives the same device.
std::string WriteDeviceCsv(const CModDec& dev);
// The example file's bytes (GBK, CR LF).
std::string_view ModbusExampleCsv();

enum class ImportResult {
  kAdded,
  kReplaced,
  kNotModbus,
  kNoParameters,
  kNoName,
  kBadAddress,
  kAddressExists,  // a device has the file's address and replacing was not asked for
  kNameConflict,   // another device has the file's name
  kFull,           // 128 devices already
};

// Adds the device of a file to the configuration. A device with the same
// address is replaced only when replace is set, and only once the name is
// known not to clash with any other device, so a refused import changes
// nothing. *address gets the file's address when the file has one.
ImportResult ImportDevice(CModBusCfg& cfg, std::string_view text, bool replace, int* address = nullptr);
// The system's text for a refused import (GBK), "" for kAdded and kReplaced.
std::string ImportMessage(ImportResult r, int address);

}  // namespace modbus
