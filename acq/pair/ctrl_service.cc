/*
 * Takes control requests from a UDP socket and sends back the handler's answers. The poll thread
 * loops over Poll: wait, read one datagram, check the sender against the allow list, call the
 * handler, send, log. AnswerCtrlDatagram turns one request into one answer and checks length, then
 * CRC, then data length before the control callback runs. The poll thread reads handler, log and
 * allow list without a lock, so they are set before Start. Close does nothing while that thread
 * runs, so Stop comes first.
 */
#include "acq/pair/ctrl_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/byte_io.h"
#include "common/frame_header.h"
#include "common/gbk.h"
#include "common/net/net_util.h"

namespace acq {

namespace {

constexpr size_t kDeviceAt = 4;
constexpr size_t kTagAt = 20;
constexpr size_t kTypeAt = 100;
constexpr size_t kLengthAt = 102;
constexpr size_t kDataAt = 104;
// answer
constexpr size_t kResultAt = 4;
constexpr size_t kDetailAt = 5;
constexpr size_t kOutLengthAt = 6;
constexpr size_t kTextAt = 8;
constexpr size_t kOutAt = 104;

// A refusal of the datagram itself: the CRC field stays 0.
void Refuse(uint8_t* answer, uint8_t result, uint8_t detail, const char* text_utf8) {
  answer[kResultAt] = result;
  answer[kDetailAt] = detail;
  // At most kCtrlTextLen - 1 bytes are copied, so the last text byte keeps the 0 from the caller's
  // memset.
  std::string text = plat::Utf8ToGbk(text_utf8);
  memcpy(answer + kTextAt, text.data(), std::min(text.size(), kCtrlTextLen - 1));
}

// The CRC covers the kCtrlBodySize bytes after the CRC field, so this runs after the last change
// to the answer.
void Seal(uint8_t* answer) { FrameStoreLe32(answer, Crc32(answer + 4, kCtrlBodySize)); }

std::string AddressText(uint32_t host_order) {
  char buf[20];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xFF, (host_order >> 8) & 0xFF,
           host_order & 0xFF);
  return buf;
}

}  // namespace

int AnswerCtrlDatagram(const uint8_t* data, size_t length, uint8_t* answer, const CtrlControlFn& control) {
  memset(answer, 0, kCtrlDatagramSize);
  if (length != kCtrlDatagramSize) {
    Refuse(answer, kCtrlBadDatagram, 1, "报文长度错误!");
    return kCtrlDatagramSize;
  }
  if (Crc32(data + 4, kCtrlBodySize) != FrameLoadLe32(data)) {
    Refuse(answer, kCtrlBadDatagram, 2, "报文CRC校验错误!");
    return kCtrlDatagramSize;
  }
  char device[kCtrlDeviceLen];
  char tag[kCtrlTagLen];
  memcpy(device, data + kDeviceAt, sizeof(device));
  memcpy(tag, data + kTagAt, sizeof(tag));
  // The fields may arrive unterminated. Forcing the last byte to 0 gives the callback C strings,
  // at the cost of the last byte of a name that fills its field.
  device[sizeof(device) - 1] = '\0';
  tag[sizeof(tag) - 1] = '\0';
  const int type = LoadRaw<uint16_t>(data + kTypeAt);
  const int data_length = LoadRaw<uint16_t>(data + kLengthAt);

  int result;
  int out_length = 0;
  // Zeroed because the whole block is copied into the answer, not just out_length bytes; what the
  // callback leaves unwritten goes out as 0.
  uint8_t out[kCtrlDataMax] = {0};
  char text[kCtrlTextLen] = {0};
  if (data_length > static_cast<int>(kCtrlDataMax)) {
    // A driver would read past the datagram's data.
    result = kCtrlBadLength;
    std::string t = plat::Utf8ToGbk("数据长度错误!");
    memcpy(text, t.data(), std::min(t.size(), sizeof(text) - 1));
  } else {
    result = control ? control(device, tag, type, data + kDataAt, data_length, out, &out_length, text)
                     : kCtrlNoDevice;
  }
  // The callback may set out_length to anything; the clamp keeps the reported length within the
  // block that is sent.
  if (out_length < 0) out_length = 0;
  if (out_length > static_cast<int>(kCtrlDataMax)) out_length = static_cast<int>(kCtrlDataMax);
  text[sizeof(text) - 1] = '\0';
  answer[kResultAt] = static_cast<uint8_t>(result);
  answer[kDetailAt] = static_cast<uint8_t>(result);
  StoreRaw<uint16_t>(answer + kOutLengthAt, static_cast<uint16_t>(out_length));
  memcpy(answer + kTextAt, text, sizeof(text));
  memcpy(answer + kOutAt, out, sizeof(out));
  Seal(answer);
  return kCtrlDatagramSize;
}

// Stop joins the poll thread, whose last act is to clear m_running; without that Close would leave
// the socket open.
CUdpServer::~CUdpServer() {
  Stop();
  Close();
}

void CUdpServer::Log(const std::string& line) {
  if (m_log) m_log(line);
}

bool CUdpServer::Open(uint16_t port) {
  Close();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(m_bind);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return false;
  }
  m_port = ntohs(a.sin_port);
  m_socket = fd;
  return true;
}

void CUdpServer::Close() {
  if (m_running.load()) return;  // the poll thread still uses it
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
}

bool CUdpServer::Start() {
  if (m_thread.joinable()) return true;
  m_stop = false;
  // Set before the thread exists, so a Close straight after Start already sees it and leaves the
  // socket open.
  m_running = true;
  try {
    m_thread = std::thread(&CUdpServer::Run, this);
  } catch (...) {
    m_running = false;
    return false;
  }
  return true;
}

bool CUdpServer::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_stop = false;
  return true;
}

void CUdpServer::Run() {
  while (!m_stop.load()) Poll();
  m_running = false;
}

void CUdpServer::Poll() {
  if (m_socket < 0) {
    usleep(kPollMs * 1000);
    return;
  }
  pollfd p{m_socket, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return;
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t n = recvfrom(m_socket, m_recv, sizeof(m_recv), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0 || from.sin_family != AF_INET) return;
  const uint32_t sender = ntohl(from.sin_addr.s_addr);
  if (!m_allow.Allows(sender)) {
    ++m_refusedSinceLog;
    const int64_t now = SteadyMs();
    // The first refusal is logged at once, later ones at most once per 60 s with the count since
    // the last line. Refusals at 0, 10 and 61 s give two lines, counting 1 and 2.
    if (m_lastRefusedLogMs == 0 || now - m_lastRefusedLogMs >= 60000) {
      Log("控制请求被拒绝: " + AddressText(sender) + " 不在ctrlallow中 (" + std::to_string(m_refusedSinceLog) + "次)");
      m_lastRefusedLogMs = now;
      m_refusedSinceLog = 0;
    }
    return;
  }
  if (!m_handler) return;
  int answer_length = m_handler(m_recv, static_cast<size_t>(n), m_answer);
  if (answer_length <= 0) return;
  if (static_cast<size_t>(answer_length) > sizeof(m_answer)) answer_length = sizeof(m_answer);
  sendto(m_socket, m_answer, static_cast<size_t>(answer_length), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
         from_len);
  char line[256];
  // From 104 bytes on, the request's header is complete. In a shorter datagram the device and tag
  // bytes of m_recv could be left over from an earlier one, so only its length is logged.
  if (static_cast<size_t>(n) >= kDataAt) {
    char device[kCtrlDeviceLen + 1] = {0};
    char tag[kCtrlTagLen + 1] = {0};
    memcpy(device, m_recv + kDeviceAt, kCtrlDeviceLen);
    memcpy(tag, m_recv + kTagAt, kCtrlTagLen);
    snprintf(line, sizeof(line), "控制请求 %s:%u 设备<%s> 点<%s> 结果%u", AddressText(sender).c_str(),
             ntohs(from.sin_port), plat::GbkToUtf8(device).c_str(), plat::GbkToUtf8(tag).c_str(), m_answer[kResultAt]);
  } else {
    snprintf(line, sizeof(line), "控制请求 %s:%u 长度%zd 结果%u", AddressText(sender).c_str(), ntohs(from.sin_port),
             n, m_answer[kResultAt]);
  }
  Log(line);
}

}  // namespace acq
