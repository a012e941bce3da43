// The serial port on a pseudo terminal: names, line settings as the kernel
// keeps them, exclusive opening, and the time-outs of reads and writes.
#include "platform/core/serial_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Declared by hand: asm/termbits.h, needed for termios2, defines struct termios as well, so the C
// library's <termios.h> cannot be included beside it.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace plat {
namespace {

TEST(SerialPort, DevicePaths) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"\\\\.\\COM1", "/dev/ttyS0"}, {"\\\\.\\com16", "/dev/ttyS15"}, {"\\\\.\\CoM9", "/dev/ttyS8"},
      {"\\\\.\\COM17", ""},          {"\\\\.\\COM0", ""},             {"\\\\.\\COM01", ""},
      {"\\\\.\\COMx", ""},           {"COM1", ""},                     {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SerialDevicePath(c.name), c.path) << c.name;
}

// Owns the master end, which plays the device on the far side of the line; path names the slave
// end that SerialPort opens. The slave cannot be opened before unlockpt.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
  }
  ~Pty() { close(master); }
};

// Asks the kernel through a second descriptor, so the checks do not rest on what SerialPort
// reports about itself.
termios2 SlaveSettings(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios2 t{};
  ioctl(fd, TCGETS2, &t);
  close(fd);
  return t;
}

TEST(SerialPort, LineSettings) {
  struct Case {
    int baud, dataBits, parity, stopBits;
    // Bits that must be on and bits that must be off. Mark and space parity both use CMSPAR and
    // differ in PARODD.
    tcflag_t set, clear;
  } cases[] = {
      {9600, 8, kParityNone, kStopOne, CS8, PARENB | CSTOPB},
      {14400, 7, kParityOdd, kStopTwo, CS7 | PARENB | PARODD | CSTOPB, CMSPAR},
      {56700, 8, kParityEven, kStopOne, CS8 | PARENB, PARODD | CMSPAR},
      {115200, 8, kParityMark, kStopOne, CS8 | PARENB | PARODD | CMSPAR, 0},
      {1200, 8, kParitySpace, kStopOne, CS8 | PARENB | CMSPAR, PARODD},
  };
  for (const Case& c : cases) {
    Pty pty;
    SerialPort port;
    std::string message;
    ASSERT_TRUE(port.Open({pty.path, c.baud, c.dataBits, c.parity, c.stopBits}, &message)) << message;
    termios2 t = SlaveSettings(pty.path);
    // A pseudo terminal forces 8 bits without parity generation and keeps
    // the rest of what was set.
    const tcflag_t kept = ~static_cast<tcflag_t>(CSIZE | PARENB);
    // For the 14400 row this leaves PARODD and CSTOPB to compare, since CS7 and PARENB are masked
    // out.
    EXPECT_EQ(t.c_cflag & c.set & kept, c.set & kept) << c.baud;
    EXPECT_EQ(t.c_cflag & c.clear, 0u) << c.baud;
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // With ICANON on, reads would wait for a line end; with IXON on, two byte values would be
    // taken as flow control instead of data.
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    // termios2 holds the speed as a plain number, so rates without a B constant, such as 56700,
    // can be compared directly.
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.baud));
  }
}

TEST(SerialPort, OneAndAHalfStopBitsBecomeTwoAndAreNoted) {
  Pty pty;
  SerialPort port;
  std::string message;
  ASSERT_TRUE(port.Open({pty.path, 9600, 8, kParityNone, kStopOneHalf}, &message));
  EXPECT_NE(message.find("1.5 stop bits"), std::string::npos);
  // CSTOPB can only tell one stop bit from two, so 1.5 has no setting of its own.
  EXPECT_NE(SlaveSettings(pty.path).c_cflag & CSTOPB, 0u);
}

TEST(SerialPort, ExclusiveAndRefusals) {
  Pty pty;
  SerialPort a, b;
  std::string message;
  ASSERT_TRUE(a.Open({pty.path}, &message));
  EXPECT_FALSE(b.Open({pty.path}, &message));
  EXPECT_FALSE(message.empty());
  a.Close();
  EXPECT_TRUE(b.Open({pty.path}, &message)) << message;
  SerialPort c;
  EXPECT_FALSE(c.Open({"/dev/null"}, &message));  // not a serial line
  EXPECT_FALSE(c.Open({"\\\\.\\COM99"}, &message));
  EXPECT_FALSE(c.Open({pty.path, 9600, 6}, &message));
  EXPECT_FALSE(c.Open({pty.path, 9600, 8, 5}, &message));
}

long long Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST(SerialPort, ReadsEndOnAGapOrTheTotalTime) {
  Pty pty;
  SerialPort port;
  std::string message;
  ASSERT_TRUE(port.Open({pty.path, 115200}, &message));
  uint8_t buf[64];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Read(buf, sizeof buf, 150, 5), 0);
  EXPECT_GE(Ms(t0), 140);

  std::thread writer([&] {
    (void)!write(pty.master, "abc", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)!write(pty.master, "de", 2);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Read(buf, sizeof buf, 1000, 5), 3);  // the gap ends it
  EXPECT_LT(Ms(t0), 500);
  // The 5 ms gap counts only after a first byte has arrived. These two bytes come about 60 ms
  // after the others, so a gap timed from the start of the call would have returned 0 here.
  EXPECT_EQ(port.Read(buf, sizeof buf, 1000, 5), 2);
  // The thread uses pty.master by reference and must be finished before that descriptor is closed
  // below.
  writer.join();

  // Abort ends a long wait early.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Read(buf, sizeof buf, 5000, 5, [&] { return Ms(t0) > 100; }), 0);
  EXPECT_LT(Ms(t0), 1000);

  const uint8_t frame[] = {1, 2, 3, 4};
  EXPECT_EQ(port.Write(frame, 4, 200), 4);
  uint8_t got[4];
  EXPECT_EQ(read(pty.master, got, 4), 4);
  EXPECT_EQ(got[3], 4);

  // The other end gone: writes and reads fail.
  close(pty.master);
  // Gives the Pty destructor a valid descriptor to close, not a number that was already closed. A
  // lost line reports -1, distinct from the 0 of a time-out.
  pty.master = open("/dev/null", O_RDONLY);
  EXPECT_EQ(port.Write(frame, 4, 200), -1);
  EXPECT_EQ(port.Read(buf, sizeof buf, 100, 5), -1);
}

}  // namespace
}  // namespace plat
