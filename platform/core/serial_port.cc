/*
 * Opens a tty by name, puts it into raw mode through termios2 and moves bytes under time limits.
 * Open does the whole setup on one descriptor and sends its failures through one helper that
 * closes it, so once Open returns, fd_ is either -1 or a configured line. Write and Read loop over
 * non-blocking calls and sleep in poll between them, against deadlines on the steady clock.
 */
#include "platform/core/serial_port.h"

// termios2 (any baud rate through BOTHER) lives in the kernel's headers,
// which clash with the C library's <termios.h> and <sys/ioctl.h>; so this file
// speaks to the line through ioctl alone.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

// Has to match the C library's function, since the linker does not compare the types of extern "C"
// symbols.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace plat {
namespace {

// Modem-control bits, as in the kernel's <asm-generic/termios.h>.
constexpr int kModemDtr = 0x002;
constexpr int kModemRts = 0x004;
// How often a waiting read looks at its abort question.
constexpr int kAbortSliceMs = 20;

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and gives 0 once the deadline has passed, because poll takes a
// negative timeout as "wait forever". The cap of 1 << 30 (about 12 days) keeps the result within
// an int.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string SerialDevicePath(std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  constexpr std::string_view kPrefix = "\\\\.\\com";
  // A bare prefix is refused here as well, so digits[0] below has a character to read.
  if (name.size() <= kPrefix.size() || !EqualNoCase(name.substr(0, kPrefix.size()), kPrefix)) return "";
  std::string_view digits = name.substr(kPrefix.size());
  // Two digits at most keep n small, and refusing a leading zero leaves one spelling per port:
  // COM1 passes, COM01 does not.
  if (digits.size() > 2 || digits[0] == '0') return "";
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "";
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 16) return "";
  // COM3 becomes /dev/ttyS2.
  return "/dev/ttyS" + std::to_string(n - 1);
}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const SerialSettings& s, std::string* message) {
  // A line opened earlier is given up first, even when the new settings then turn out to be bad.
  Close();
  // The reason string is complete before ::close runs, so close cannot disturb the errno it
  // quotes.
  auto fail = [&](const std::string& why) {
    if (message) *message = why;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  };
  if (message) message->clear();
  std::string path = SerialDevicePath(s.name);
  if (path.empty()) return fail("not a serial port name: " + s.name);
  if (s.baud <= 0) return fail("bad baud rate " + std::to_string(s.baud));
  if (s.dataBits != 7 && s.dataBits != 8) return fail("bad data bits " + std::to_string(s.dataBits));

  // O_NOCTTY keeps the line from becoming the controlling terminal, O_NONBLOCK keeps open from
  // waiting for a carrier and makes later calls return at once, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return fail(path + ": " + std::strerror(errno));
  // Exclusive: the tty refuses further opens, and flock keeps out other
  // programs that respect it (TIOCEXCL does not stop root).
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail(path + ": in use by another program");
  if (ioctl(fd_, TIOCEXCL) != 0) return fail(path + ": " + std::strerror(errno));

  struct termios2 tio;
  if (ioctl(fd_, TCGETS2, &tio) != 0) return fail(path + ": not a serial line (" + std::strerror(errno) + ")");
  // Input bytes must arrive unchanged: no CR/LF translation, no stripped eighth bit, and no
  // XON/XOFF that would swallow 0x11 and 0x13.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | IGNPAR | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Clears what the previous user of the line may have left, including both speed fields; the
  // input speed sits IBSHIFT bits above the output speed.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
  // CLOCAL ignores the carrier line, so a three-wire cable works; CREAD turns the receiver on.
  tio.c_cflag |= CREAD | CLOCAL | (s.dataBits == 7 ? CS7 : CS8);
  switch (s.parity) {
    case kParityNone: break;
    case kParityOdd: tio.c_cflag |= PARENB | PARODD; break;
    case kParityEven: tio.c_cflag |= PARENB; break;
    // With CMSPAR the parity bit is constant: 1 with PARODD (mark), 0 without it (space).
    case kParityMark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return fail("bad parity code " + std::to_string(s.parity));
  }
  // With IGNPAR and PARMRK cleared above, a byte that fails the check is read as 0 and keeps its
  // place in the stream.
  if (s.parity != kParityNone) tio.c_iflag |= INPCK;
  switch (s.stopBits) {
    case kStopOne: break;
    case kStopOneHalf:
      tio.c_cflag |= CSTOPB;
      // The note survives only if the remaining steps succeed, since a failure overwrites it.
      if (message) *message = path + ": 1.5 stop bits are not available, using 2";
      break;
    case kStopTwo: tio.c_cflag |= CSTOPB; break;
    default: return fail("bad stop bits code " + std::to_string(s.stopBits));
  }
  // BOTHER makes the kernel take the rates as plain numbers from c_ispeed and c_ospeed.
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(s.baud);
  tio.c_ospeed = static_cast<speed_t>(s.baud);
  // With both at 0 the driver does not hold a read back for more bytes; the waiting is left to
  // poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd_, TCSETS2, &tio) != 0) return fail(path + ": line settings refused (" + std::strerror(errno) + ")");

  // DTR on, RTS off; pseudo terminals have no modem lines and refuse both.
  int bits = kModemDtr;
  (void)ioctl(fd_, TIOCMBIS, &bits);
  bits = kModemRts;
  (void)ioctl(fd_, TIOCMBIC, &bits);
  // Drops bytes that came in before the new settings applied.
  Purge();
  return true;
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  (void)ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also drops the flock
  // Makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

bool SerialPort::Purge() {
  if (fd_ < 0) return false;
  return ioctl(fd_, TCFLSH, TCIOFLUSH) == 0;
}

int SerialPort::Write(const uint8_t* data, int len, int timeoutMs) {
  if (fd_ < 0) return -1;
  // A line whose other end is gone (adapter unplugged, pty peer closed) may
  // still take bytes; its hangup is the sign.
  pollfd hup{fd_, POLLOUT, 0};
  // A zero timeout only looks at the line's state and does not wait.
  if (::poll(&hup, 1, 0) > 0 && (hup.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, data + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    // Time is checked only after the driver took nothing, so even timeoutMs 0 sends what fits at
    // once.
    int left = MsLeft(deadline);
    if (left == 0) return done;
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, left);
    // After a signal the loop tries the write again with the time that is left.
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  }
  return done;
}

int SerialPort::Read(uint8_t* buf, int n, int totalMs, int intervalMs, const std::function<bool()>& abort) {
  if (fd_ < 0) return -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  int got = 0;
  Clock::time_point lastByte{};
  while (got < n) {
    int left = MsLeft(deadline);
    // The gap limit counts from the latest byte and applies only after the first. With totalMs
    // 1000 and intervalMs 50, a lone byte at 200 ms ends the read at about 250 ms.
    if (got > 0) left = std::min(left, MsLeft(lastByte + std::chrono::milliseconds(intervalMs)));
    // Comes before the poll, so totalMs 0 returns 0 even when bytes are waiting.
    if (left == 0) break;
    if (abort && abort()) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, std::min(left, kAbortSliceMs));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) continue;
    // Looked at before the hangup flags, so bytes that arrived ahead of a hangup are still read.
    if (p.revents & POLLIN) {
      ssize_t k = ::read(fd_, buf + got, static_cast<size_t>(n - got));
      if (k > 0) {
        got += static_cast<int>(k);
        lastByte = Clock::now();
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return -1;  // 0 from a line in raw non-blocking mode, or an error: the line is gone
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  }
  return got;
}

}  // namespace plat
