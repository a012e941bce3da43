// Serial lines for field buses: an exclusive, raw-mode port with any baud
// rate, 7 or 8 data bits, the five parity kinds and 1 or 2 stop bits, and
// reads and writes bounded by time. Qt-free; termios underneath.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// Parity codes as the serial settings store them.
enum SerialParity : int { kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4 };
// Stop-bit codes as the serial settings store them.
enum SerialStopBits : int { kStopOne = 0, kStopOneHalf = 1, kStopTwo = 2 };

struct SerialSettings {
  std::string name;  // "\\.\COMn" or an absolute device path
  int baud = 9600;
  int dataBits = 8;
  int parity = kParityNone;
  int stopBits = kStopOne;
};

// The device a port name opens: "\\.\COMn" (any letter case, n 1..16) is
// /dev/ttyS<n-1>; a name starting with '/' is taken as written. Anything
// else gives "".
std::string SerialDevicePath(std::string_view name);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the line exclusively (no other opener, also through flock) and sets
  // it up. On failure *message says why; on success it may carry a note about
  // a setting the line cannot have (1.5 stop bits run as 2).
  bool Open(const SerialSettings& settings, std::string* message);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Drops whatever waits in either direction.
  bool Purge();

  // Writes all len bytes within timeoutMs. Returns len, the count written when
  // the time ran out first, or -1 on a line error.
  int Write(const uint8_t* data, int len, int timeoutMs);

  // Reads up to n bytes: at most totalMs in all, and once a byte has come it
  // stops as soon as intervalMs pass without another. Returns the count (0 when
  // nothing came) or -1 on a line error. abort, when given, is asked every few
  // milliseconds and ends the wait early.
  int Read(uint8_t* buf, int n, int totalMs, int intervalMs,
           const std::function<bool()>& abort = {});

 private:
  int fd_ = -1;
};

}  // namespace plat
