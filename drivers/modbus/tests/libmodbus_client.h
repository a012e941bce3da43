// A libmodbus master on its own connection to a test slave (unit 1), to
// read back what the driver wrote.
#pragma once

#include <gtest/gtest.h>
#include <modbus.h>

#include <cstdint>
#include <vector>

namespace modbus::test {

class LibmodbusClient {
 public:
  explicit LibmodbusClient(int port) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx_, 1);
    EXPECT_EQ(modbus_connect(ctx_), 0);
  }
  ~LibmodbusClient() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  LibmodbusClient(const LibmodbusClient&) = delete;
  LibmodbusClient& operator=(const LibmodbusClient&) = delete;

  int Coil(int addr) {
    uint8_t b = 0xFF;
    EXPECT_EQ(modbus_read_bits(ctx_, addr, 1, &b), 1);
    return b;
  }
  std::vector<uint16_t> Registers(int addr, int n) {
    std::vector<uint16_t> r(static_cast<size_t>(n));
    EXPECT_EQ(modbus_read_registers(ctx_, addr, n, r.data()), n);
    return r;
  }

 private:
  modbus_t* ctx_;
};

}  // namespace modbus::test
