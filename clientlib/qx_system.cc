// Exports of qel4api: the control relay, the heartbeat, server information
// and the data-volume commands.
#include "clientlib/include/qel4api.h"
#include "clientlib/qx_util.h"
#include "common/ctrl_records.h"
#include "common/digest.h"
#include "common/protocol_cmds.h"
#include "common/sysinfo_records.h"
#include "common/volume_entry.h"

using qx::Client;
using qx::kHeader;

namespace {

constexpr int kCtrlReply = kHeader + static_cast<int>(kCtrlDatagramSize);
constexpr int kCtrlKindMin = VT_DIGITAL;
constexpr int kCtrlKindMax = VT_BLOB;
// Answer fields by their place in the datagram (4 bytes of CRC in front).
constexpr size_t kAnsResult = 4;
constexpr size_t kAnsDetail = 5;
constexpr size_t kAnsLength = 6;
constexpr size_t kAnsText = 8;
constexpr size_t kAnsData = 104;
constexpr int kVolReply = kHeader + 4;
constexpr int kVolEntry = static_cast<int>(sizeof(VolumeEntry));
constexpr int kConnEntry = static_cast<int>(sizeof(ConnInfoEntry));

// Runs one volume command. The return value has two sources: a code from this side or a refusal's
// status, or else the 4-byte number in the server's reply, passed on unchanged.
int VolCommand(void* h, uint8_t sub, int volume) {
  if (h == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  if (!qx::PutRecord(p, VolNumberRequest{static_cast<uint32_t>(volume)})) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_VOL, sub, r);
  if (rc != RC_OK) return rc;
  // A refusal (no right) comes as a bare header with its status.
  if (r.length == kHeader && r.status != RC_OK) return r.status;
  // A bare header with RC_OK lands here too: without its number the reply does not count as
  // success.
  if (r.length != kVolReply) return RC_FAIL;
  return static_cast<int>(qx::LoadU32(r.Payload()));
}

}  // namespace

extern "C" {

// Sends one command for the given address and port and hands back the answer. The four outputs may
// be null; outText needs room for kCtrlAnswerTextEnd - kAnsText characters and a terminator,
// outData for kCtrlDataMax bytes whatever dataLength was. The first three are cleared early, while
// outData is written only with a valid answer.
QX_EXPORT int QX_STDCALL QX_ctrl(QX_HANDLE h, const char* address, uint16_t port, const char* device,
                                 const char* tag, int kind, int dataLength, const void* data, uint8_t* outByte,
                                 char* outText, int* outWord, uint8_t* outData) {
  if (h == nullptr || address == nullptr || device == nullptr || tag == nullptr || data == nullptr) return RC_FAIL;
  if (outByte != nullptr) *outByte = 0;
  if (outText != nullptr) outText[0] = '\0';
  if (outWord != nullptr) *outWord = 0;
  const size_t addrLen = qx::TextLen(address, kCtrlAddressLen);
  const size_t devLen = qx::TextLen(device, kCtrlDeviceLen);
  const size_t tagLen = qx::TextLen(tag, kCtrlTagLen);
  // A text as long as its field is refused, since the zeroed field must keep at least one zero
  // byte at its end.
  if (addrLen >= kCtrlAddressLen || devLen >= kCtrlDeviceLen || tagLen >= kCtrlTagLen) return RC_CTRL_ARGS;
  if (kind < kCtrlKindMin || kind > kCtrlKindMax) return RC_CTRL_ARGS;
  if (dataLength < 1 || dataLength > static_cast<int>(kCtrlDataMax)) return RC_CTRL_ARGS;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;

  CtrlRequest req;
  // Zeroed first because the CRC covers the structure as bytes: unset fields, text tails and any
  // padding must have fixed values.
  memset(&req, 0, sizeof(req));
  memcpy(req.address, address, addrLen);
  req.port = port;
  CtrlCommand cmd;
  memset(&cmd, 0, sizeof(cmd));
  memcpy(cmd.device, device, devLen);
  memcpy(cmd.tag, tag, tagLen);
  cmd.type = static_cast<uint16_t>(kind);
  cmd.length = static_cast<uint16_t>(dataLength);
  memcpy(cmd.data, data, static_cast<size_t>(dataLength));
  memcpy(req.command, &cmd, sizeof(cmd));
  const uint8_t* image = reinterpret_cast<const uint8_t*>(&req);
  // Comes after the command has been copied in, since the CRC covers that copy as well; it skips
  // its own bytes at the front.
  req.crc = Crc32(image + sizeof(req.crc), sizeof(req) - sizeof(req.crc));

  QelReply r;
  const int rc = c->Request(GRP_CTRL, CMD_CTRL, &req, static_cast<int>(sizeof(req)), r);
  // Not sent in time or no reply within the wait.
  if (rc == RC_FAIL) return RC_CTRL_TIMEOUT;
  if (rc != RC_OK) return rc;
  // A bare header brings no answer datagram, so its status is the result.
  if (r.length == kHeader) return r.status;
  if (r.length != kCtrlReply) return RC_BAD_FRAME;
  CtrlDatagram answer;
  memcpy(&answer, r.Payload(), sizeof(answer));
  // The datagram is validated before its fields reach the outputs, so a damaged answer leaves the
  // cleared values in place.
  if (!CtrlDatagramValid(answer)) return RC_BAD_FRAME;
  const uint8_t* a = r.Payload();
  if (outByte != nullptr) *outByte = a[kAnsDetail];
  if (outText != nullptr) {
    // The text may fill its area without a terminator; the search is bounded and the zero byte is
    // added here.
    const size_t n = strnlen(reinterpret_cast<const char*>(a + kAnsText), kCtrlAnswerTextEnd - kAnsText);
    memcpy(outText, a + kAnsText, n);
    outText[n] = '\0';
  }
  // Low byte first: the bytes 0x34 0x12 give 0x1234, which is 4660.
  if (outWord != nullptr) *outWord = static_cast<int>(static_cast<uint16_t>(a[kAnsLength] | (a[kAnsLength + 1] << 8)));
  if (outData != nullptr) memcpy(outData, a + kAnsData, kCtrlDataMax);
  // The answer's result byte becomes the return value, 0 to 255.
  return a[kAnsResult];
}

QX_EXPORT int QX_STDCALL Heart_TestConnect(QX_HANDLE h) {
  if (h == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  QelReply r;
  // A reply of any status shows the link carries data; no reply in time
  // (or nothing sent) is a failure, a broken link closes the handle (31).
  return c->Request(GRP_HEART, CMD_HEART, nullptr, 0, r);
}

QX_EXPORT int QX_STDCALL QX_GetSysInfo(QX_HANDLE h, int* word1, int* word2, int* word3, int* word4,
                                       ConnInfoEntry* buffer, int max, int* count) {
  if (h == nullptr || word1 == nullptr || word2 == nullptr || word3 == nullptr || word4 == nullptr ||
      buffer == nullptr || count == nullptr)
    return RC_FAIL;
  *count = 0;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  QelReply r;
  const int rc = c->Request(GRP_OPT, CMD_GETSYSINFO, nullptr, 0, r);
  if (rc != RC_OK) return rc;
  if (r.length <= kHeader) return r.status != RC_OK ? static_cast<int>(r.status) : static_cast<int>(RC_FAIL);
  if (r.status != RC_OK) return r.status;
  // The four words come ahead of the connection entries, and a payload too short for that head is
  // refused before a word is read.
  if (r.PayloadLength() < static_cast<int>(kSysInfoHeadSize)) return RC_FAIL;
  const uint8_t* p = r.Payload();
  *word1 = static_cast<int>(qx::LoadU32(p));
  *word2 = static_cast<int>(qx::LoadU32(p + 4));
  *word3 = static_cast<int>(qx::LoadU32(p + 8));
  *word4 = static_cast<int>(qx::LoadU32(p + 12));
  // Counts whole entries behind the head and cuts them to max. A max of 0 or less still delivers
  // the four words, with count 0.
  int n = (r.PayloadLength() - static_cast<int>(kSysInfoHeadSize)) / kConnEntry;
  if (n > max) n = max > 0 ? max : 0;
  if (n > 0) memcpy(buffer, p + kSysInfoHeadSize, static_cast<size_t>(n) * sizeof(ConnInfoEntry));
  for (int i = 0; i < n; ++i) {
    // The last byte of each text is forced to zero, so reading it as a string stops inside the
    // field whatever the server filled in.
    buffer[i].peer[kConnInfoTextLen - 1] = '\0';
    buffer[i].user[kConnInfoTextLen - 1] = '\0';
    buffer[i].role[kConnInfoTextLen - 1] = '\0';
  }
  *count = n;
  return RC_OK;
}

QX_EXPORT int QX_STDCALL QX_VolLoad(QX_HANDLE h, int volumeNumber) { return VolCommand(h, CMD_VOLLOAD, volumeNumber); }

QX_EXPORT int QX_STDCALL QX_VolDown(QX_HANDLE h, int volumeNumber) { return VolCommand(h, CMD_VOLDOWN, volumeNumber); }

QX_EXPORT int QX_STDCALL QX_VolGetTab(QX_HANDLE h, VolumeEntry* buffer, int max, int* count) {
  if (h == nullptr || buffer == nullptr || count == nullptr || max <= 0) return RC_FAIL;
  *count = 0;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  QelReply r;
  const int rc = c->Request(GRP_VOL, CMD_VOLGETTAB, nullptr, 0, r);
  if (rc != RC_OK) return rc;
  if (r.length < kHeader) return RC_FAIL;
  // A refused request is not an empty table.
  if (r.status != RC_OK) return r.status;
  // Whole entries only, cut to max: a table of 12 entries with max 8 gives count 8, with no sign
  // that more exist.
  int n = r.PayloadLength() / kVolEntry;
  if (n > max) n = max;
  if (n > 0) memcpy(buffer, r.Payload(), static_cast<size_t>(n) * sizeof(VolumeEntry));
  *count = n;
  return RC_OK;
}

}  // extern "C"
