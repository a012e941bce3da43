// The ports that carry Modbus RTU frames: CModCom485 on a serial line and
// CModComTcp over a Modbus TCP connection (the RTU frame wrapped in the
// application header, its CRC dropped or, for devices that want it, kept).
// Ports have no lock of their own: the driver uses them under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/serial_port.h"

namespace modbus {

class CModCom {
 public:
  virtual ~CModCom() = default;
  virtual bool IsOpen() const = 0;
  // 1 opened, 0 failed.
  virtual int Open() = 0;
  virtual void Close() = 0;
  // Bytes sent, 0 when nothing could be sent.
  virtual int Write(const uint8_t* frame, int length) = 0;
  // Length of one complete answer frame with its CRC, 0 when none came.
  virtual int Read(uint8_t* buffer, int capacity, int crcOrder) = 0;

  // Asked while waiting for an answer: true ends the wait (driver stopping).
  void SetAbort(std::function<bool()> abort) { abort_ = std::move(abort); }
  // Receives notes of the port (GBK-safe ASCII texts).
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

 protected:
  bool Aborted() const { return abort_ && abort_(); }
  void Log(const std::string& text) const {
    if (log_) log_(text);
  }
  std::function<bool()> abort_;
  std::function<void(const std::string&)> log_;
};

// Serial time-outs for n bytes at a baud rate, m = 19200 / baud (at least 1):
// reading (m + 1) ms per byte plus 100 ms, writing m ms per byte plus 200 ms.
int SerialReadTotalMs(int baud, int n);
int SerialWriteTotalMs(int baud, int n);
inline constexpr int kSerialIntervalMs = 5;

class CModCom485 : public CModCom {
 public:
  static constexpr int kReopenAfter = 10;  // consecutive failures before a reopen

  void SetParams(const std::string& port, int baud, int dataBits, int parity, int stopBits, int readTimeout);
  bool IsOpen() const override { return port_.IsOpen(); }
  int Open() override;
  void Close() override { port_.Close(); }
  int Write(const uint8_t* frame, int length) override;
  int Read(uint8_t* buffer, int capacity, int crcOrder) override;
  // One read of up to n bytes with the line's time-outs.
  int ReadRaw(uint8_t* buffer, int n);
  int ErrorCount() const { return errors_; }

 private:
  void Failed();

  plat::SerialSettings settings_{"\\\\.\\com1", 9600, 8, 0, 0};
  int readTimeout_ = 200;  // kept with the settings; serial reads use the line's own time-outs
  plat::SerialPort port_;
  int errors_ = 0;
};

class CModComTcp : public CModCom {
 public:
  static constexpr int kConnectWaitMs = 2000;
  static constexpr int kSendWaitMs = 400;
  static constexpr int kDrainMax = 64 * 1024;

  CModComTcp(std::string address, uint16_t port, bool crcInTcp, int readTimeoutMs);
  ~CModComTcp() override { Close(); }
  bool IsOpen() const override { return fd_ >= 0; }
  int Open() override;
  void Close() override;
  // Drops what is still waiting on the socket first (late answers to earlier
  // requests), then sends header and frame within 400 ms.
  int Write(const uint8_t* frame, int length) override;
  // Collects the header and the L bytes it announces within the read time-out.
  int Read(uint8_t* buffer, int capacity, int crcOrder) override;

 private:
  bool Drain();
  // Receives exactly n bytes before deadline_ms; -1 socket gone, 0 time-out.
  int ReceiveAll(uint8_t* buf, int n, long long deadlineMs);

  std::string address_;
  uint16_t port_;
  bool crcInTcp_;
  int readTimeoutMs_;
  int fd_ = -1;
};

}  // namespace modbus
