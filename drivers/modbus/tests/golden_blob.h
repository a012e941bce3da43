// A two-device configuration and its blob, written out from the blob table
// by hand; shared by the model tests and the driver-library tests.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/modbus/mod_cfg.h"

namespace modbus::test {

inline const std::vector<uint8_t> kTwoDeviceBlob = {
    0x01, 0x00, 0x00, 0x00,                                // mode TCP
    0x00, 0x00, 0x00, 0x00,                                // reserved
    0xDE, 0x05,                                            // port 1502
    0x08, '1', '0', '.', '0', '.', '0', '.', '5',          // server address
    0x08, '\\', '\\', '.', '\\', 'C', 'O', 'M', '2',       // COM port
    0x00, 0x4B, 0x00, 0x00,                                // baud 19200
    0x08, 0x02, 0x00,                                      // data bits, parity even, 1 stop bit
    0x00, 0x00, 0x00, 0x00,                                // no CRC in TCP
    0x2C, 0x01, 0x00, 0x00,                                // read timeout 300
    0x00,                                                  // reserved text
    0x02, 0x00, 0x00, 0x00,                                // two devices
    0x01, 'A', 0x01,                                       // "A", address 1
    0x0C, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00,        // SEQCRC 12, SEQ2 21
    0xE1, 0x10, 0x00, 0x00, 0x56, 0x08, 0x00, 0x00,        // SEQ4 4321, SEQF 2134
    0x01, 0x00, 0x00, 0x00,                                // one point
    0x06, 0x00, 0x03, 0x06, 0x01, 'F', 0x00, 0x01, 'V',    // reg 6, FC3, FLOAT, "F", "", "V"
    0x01, 'B', 0x02,                                       // "B", address 2
    0x0C, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00,        // 12, 21
    0x54, 0x0D, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00,        // SEQ4 3412, SEQF 1234
    0x02, 0x00, 0x00, 0x00,                                // two points
    0x00, 0x00, 0x01, 0x03, 0x01, 'C', 0x00, 0x00,         // reg 0, FC1, WORD, "C"
    0x34, 0x12, 0x10, 0x04, 0x01, 'W', 0x00, 0x00,         // reg 0x1234, FC16, LONG, "W"
};

inline CModBusCfg TwoDeviceCfg() {
  CModBusCfg c;
  c.mode = 1;
  c.serverPort = 1502;
  c.serverAddress = "10.0.0.5";
  c.comPort = "\\\\.\\COM2";
  c.baud = 19200;
  c.parity = 2;
  c.readTimeout = 300;
  CModDec a;
  a.name = "A";
  a.address = 1;
  CModItem f;
  f.reg = 6;
  f.function = 3;
  f.type = kTypeFloat;
  f.name = "F";
  f.unit = "V";
  a.points = {f};
  CModDec b;
  b.name = "B";
  b.address = 2;
  b.seq4 = 3412;
  b.seqF = 1234;
  CModItem c1;
  c1.reg = 0;
  c1.function = 1;
  c1.type = kTypeWord;
  c1.name = "C";
  CModItem w;
  w.reg = 0x1234;
  w.function = 16;
  w.type = kTypeLong;
  w.name = "W";
  b.points = {c1, w};
  c.devices = {a, b};
  return c;
}

}  // namespace modbus::test
