/*
 * Polls the configured slaves in turn and carries out single writes, both through one port. Run
 * calls Exchange for one request per device and pass, and ParseReply turns the answer into values;
 * Control looks up a tag, builds a frame and waits for its answer in the caller's thread. The
 * port, the configuration and the tables derived from it are used under m_lock, while reports and
 * log lines are queued there and passed on by FlushPosts after the lock is released.
 * RebuildRuntime must follow each change of m_cfg, and BuildTagIndex each reordering of the
 * running points.
 */
#include "drivers/modbus/mod_drv.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "drivers/common/drv_time.h"
#include "drivers/modbus/mod_frame.h"
#include "platform/core/archive.h"
#include "platform/core/sat_int.h"

namespace modbus {
namespace {

using Lock = QEL::CSafeLock;

// GBK texts of the driver's own codes and messages.
constexpr const char* kTextComOpen = "\xb4\xf2\xbf\xaa" "COM\xcd\xa8\xd0\xc5\xbf\xda\xb4\xed!";  // 打开COM通信口错!
constexpr const char* kTextComMode = "\xb2\xbb\xd6\xa7\xb3\xd6\xb5\xc4\xcd\xa8\xd0\xc5\xb7\xbd\xca\xbd!";  // 不支持的通信方式!
constexpr const char* kTextTcpConnect =
    "\xc1\xac\xbd\xd3" "TCP\xb7\xfe\xce\xf1\xc6\xf7\xb4\xed\xce\xf3!";  // 连接TCP服务器错误!
// Modbus TCP不能连接到服务器<%s;%d>!
constexpr const char* kLogTcpConnect =
    "Modbus TCP\xb2\xbb\xc4\xdc\xc1\xac\xbd\xd3\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7<%s;%d>!";
// Modbus 485不能打开<%s>!
constexpr const char* kLog485Open = "Modbus 485\xb2\xbb\xc4\xdc\xb4\xf2\xbf\xaa<%s>!";
// 设备工作状态
constexpr const char* kStatusDescription = "\xc9\xe8\xb1\xb8\xb9\xa4\xd7\xf7\xd7\xb4\xcc\xac";

// The first and further answers use buffers of this one size, so copying a later answer over an
// earlier one always fits.
constexpr int kAnswerCapacity = 512;
// Answers to other requests read past before giving up on the right one: a
// slave that answered late keeps its later answers coming one behind.
constexpr int kForeignReads = 4;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Control values: int32 (DIGITAL, INT32), float, int64 or double.
int64_t ControlInteger(int type, const void* value) {
  switch (type) {
    case VT_FLOAT32: {
      float f;
      std::memcpy(&f, value, 4);
      // A plain cast of NaN or of a value beyond the integer range would be undefined in C++,
      // hence the saturating conversion.
      return plat::SatInt64(f);
    }
    case VT_INT64: {
      int64_t v;
      std::memcpy(&v, value, 8);
      return v;
    }
    case VT_FLOAT64: {
      double d;
      std::memcpy(&d, value, 8);
      return plat::SatInt64(d);
    }
    default: {
      int32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
  }
}

float ControlFloat(int type, const void* value) {
  switch (type) {
    case VT_FLOAT32: {
      float f;
      std::memcpy(&f, value, 4);
      return f;
    }
    case VT_FLOAT64: {
      double d;
      std::memcpy(&d, value, 8);
      // NaN needs its own test because fmin and fmax ignore a NaN operand: it would come out as
      // FLT_MAX. Other values are clamped before the cast, so 1e300 and infinity both become
      // FLT_MAX.
      if (std::isnan(d)) return 0.0f;
      return static_cast<float>(std::fmax(-FLT_MAX, std::fmin(FLT_MAX, d)));
    }
    default: return static_cast<float>(ControlInteger(type, value));
  }
}

void SetOutText(char* outText, const std::string& text) {
  if (outText) CopyDrvText(outText, kDrvCtrlOutTextLen, text);
}

}  // namespace

// Index keys, reported names and tag definitions all come from here, so a name that is too long is
// shortened the same way everywhere and still matches.
std::string DriverTagName(const std::string& device, const std::string& point) {
  std::string key = device + "." + point;
  if (key.size() > kDrvTagNameLen - 1) key.resize(kDrvTagNameLen - 1);
  return key;
}

CModDrv::~CModDrv() = default;

int CModDrv::GetErrMsg(std::string& text, int code) {
  switch (code) {
    case DRV_ERR_COMOPEN: text = kTextComOpen; return DRV_OK;
    case DRV_ERR_COMMODE: text = kTextComMode; return DRV_OK;
    case DRV_ERR_TCPCONNECT: text = kTextTcpConnect; return DRV_OK;
    default: break;
  }
  // Codes 0 to 99 belong to the base class; an unknown code outside that range clears the text
  // instead of leaving the caller's old one.
  if (code >= 0 && code < 100) return CDrvObj::GetErrMsg(text, code);
  text.clear();
  return DRV_ERR_NOCODE;
}

void CModDrv::Serialize(plat::Archive& ar) {
  Lock lock(&m_lock);
  if (ar.IsStoring()) {
    m_cfg.Serialize(ar);
    return;
  }
  try {
    m_cfg.Serialize(ar);
  } catch (...) {
    RebuildRuntime();  // what was read before the damage still runs
    throw;
  }
  RebuildRuntime();
}

CModBusCfg CModDrv::GetSettings() {
  Lock lock(&m_lock);
  return m_cfg;
}

// An open port keeps the parameters it was created with; new ones take effect when Open creates
// the next port. Open also calls BuildRequests for the devices copied here.
void CModDrv::SetSettings(const CModBusCfg& cfg) {
  Lock lock(&m_lock);
  m_cfg = cfg;
  if (m_cfg.devices.size() > static_cast<size_t>(kMaxDevices)) m_cfg.devices.resize(kMaxDevices);
  RebuildRuntime();
}

// Expects m_lock to be held. The running devices are copies with status and requests reset, so
// sorting their points leaves the configured order alone. m_index refers to a device by its
// position in m_devices, so the two must be rebuilt together.
void CModDrv::RebuildRuntime() {
  m_index.clear();
  m_devices.clear();
  size_t points = 0;
  for (const CModDec& d : m_cfg.devices) {
    if (m_devices.size() >= static_cast<size_t>(kMaxDevices)) break;
    CModDec& rt = m_devices.emplace_back(d);
    rt.status = 0;
    rt.requests.Clear();
    points += d.points.size();
  }
  m_index.reserve(points | 1);
  for (size_t i = 0; i < m_devices.size(); ++i)
    for (const CModItem& p : m_devices[i].points)
      m_index[DriverTagName(m_devices[i].name, p.name)] = CModItemIndex{static_cast<int>(i), p};
  BuildTagIndex();
}

// DC_GetTagDef counts the status points of all configured devices first,
// then every device's points in configured order. The run-time points of a
// device may be sorted (BuildRequests): each finds its configured twin.
void CModDrv::BuildTagIndex() {
  // With two devices of 3 and 2 points, indexes 0 and 1 are the status points, 2 to 4 the first
  // device's points, and 5 and 6 the second's. GetTagDef counts the same way, and the two must
  // stay in step.
  m_tagIndex.assign(m_devices.size(), {});
  int base = static_cast<int>(m_cfg.devices.size());
  for (size_t i = 0; i < m_devices.size() && i < m_cfg.devices.size(); ++i) {
    const std::vector<CModItem>& configured = m_cfg.devices[i].points;
    const std::vector<CModItem>& running = m_devices[i].points;
    // Each configured point is given out once, so two identical points still get different
    // indexes.
    std::vector<bool> used(configured.size(), false);
    std::vector<int>& out = m_tagIndex[i];
    out.assign(running.size(), -1);
    for (size_t r = 0; r < running.size(); ++r) {
      // Usually in place (not yet sorted, or already in order).
      size_t c = r < configured.size() && !used[r] && configured[r] == running[r] ? r : configured.size();
      for (size_t k = 0; c == configured.size() && k < configured.size(); ++k)
        if (!used[k] && configured[k] == running[r]) c = k;
      // A running point without a configured twin keeps -1.
      if (c == configured.size()) continue;
      used[c] = true;
      out[r] = base + static_cast<int>(c);
    }
    base += static_cast<int>(configured.size());
  }
}

void CModDrv::AddStatus(size_t device, CDrvBatch* batch) {
  const CModDec& dev = m_devices[device];
  CBaseVal val{};
  val.time = LocalQelTimeNow();
  val.type = VT_DIGITAL;
  val.value.i32 = dev.status;
  // The position of the device serves as tag index, because the status points come first in the
  // numbering.
  batch->Add(static_cast<int>(device), val, [&dev] { return DriverTagName(dev.name, kStatusPointName); });
}

// The first device with this address gets the status; an address no device has is ignored.
void CModDrv::ReportDeviceStatus(int address, int status, CDrvBatch* batch) {
  for (size_t i = 0; i < m_devices.size(); ++i) {
    if (m_devices[i].address != address) continue;
    m_devices[i].status = status;
    AddStatus(i, batch);
    return;
  }
}

void CModDrv::ReportAllStatus(int status) {
  CDrvBatch batch = NewBatch();
  for (size_t i = 0; i < m_devices.size(); ++i) {
    m_devices[i].status = status;
    // One call per device, as each status is its own report.
    AddStatus(i, &batch);
    QueueBatch(std::move(batch));
    batch = NewBatch();
  }
}

int CModDrv::Open() {
  Lock lock(&m_lock);
  for (CModDec& d : m_devices) d.BuildRequests();
  // Needed after BuildRequests, which may have sorted the points that the index refers to by
  // position.
  BuildTagIndex();
  // Opening while a port exists drops that port, reports every device as 0 and returns an error;
  // the next call then starts with a new one.
  if (m_port) {
    m_port.reset();
    ReportAllStatus(0);
    return DRV_ERR_COMOPEN;
  }
  char line[512];
  if (m_cfg.IsTcp()) {
    m_port = std::make_unique<CModComTcp>(m_cfg.serverAddress, m_cfg.serverPort, m_cfg.crcInTcp != 0,
                                          m_cfg.readTimeout);
    std::snprintf(line, sizeof line, kLogTcpConnect, m_cfg.serverAddress.c_str(), m_cfg.serverPort);
  } else {
    auto serial = std::make_unique<CModCom485>();
    serial->SetParams(m_cfg.comPort, m_cfg.baud, m_cfg.dataBits, m_cfg.parity, m_cfg.stopBits, m_cfg.readTimeout);
    m_port = std::move(serial);
    std::snprintf(line, sizeof line, kLog485Open, m_cfg.comPort.c_str());
  }
  // Lets a read that is waiting for a silent device end early when the driver is told to stop.
  m_port->SetAbort([this] { return StopRequested(); });
  // Port log lines are queued: the port reports under m_lock.
  m_port->SetLog([this](const std::string& text) { QueueLog(text); });
  if (m_port->Open()) {
    ReportAllStatus(1);
  } else {
    QueueLog(line);
    ReportAllStatus(0);
  }
  // A port that did not open is opened again by the run loop.
  return DRV_OK;
}

// Run keeps going after this: it finds no port and idles in steps of 100 ms until a stop is
// requested.
void CModDrv::Close() {
  Lock lock(&m_lock);
  ReportAllStatus(0);
  m_port.reset();
}

void CModDrv::ParseReply(size_t device, const uint8_t* request, const uint8_t* answer, int length,
                         CDrvBatch* batch) {
  const CModDec& dev = m_devices[device];
  std::vector<PointValue> values;
  // A refused or empty answer adds no values, yet Exchange still reports the device as 1, since
  // something was received.
  if (DecodeReply(dev, request, answer, length, &values) != ReplyCheck::kOk || values.empty()) return;
  const QelTime now = LocalQelTimeNow();  // one time for every value of an answer
  const std::vector<int>& tag_index = m_tagIndex[device];
  for (const PointValue& v : values) {
    const size_t point = static_cast<size_t>(v.point);
    CBaseVal val = v.val;
    val.time = now;
    const int index = point < tag_index.size() ? tag_index[point] : -1;
    batch->Add(index, val, [&dev, point] { return DriverTagName(dev.name, dev.points[point].name); });
  }
}

// The caller holds m_lock and has checked that the port is open. With no request to send, the
// device's status stays as it was.
void CModDrv::Exchange(size_t device) {
  CModDec& dev = m_devices[device];
  uint8_t request[ModFrameQueue::kFrameMax];
  int length = dev.requests.Next(request, sizeof request);
  if (length <= 0) return;
  // The devices share this port, so a failed send marks all of them as 0, whereas a missing answer
  // marks only the one that was asked.
  if (m_port->Write(request, length) == 0) {
    ReportAllStatus(0);
    return;
  }
  uint8_t answer[kAnswerCapacity];
  int got = m_port->Read(answer, sizeof answer, dev.seqCrc);
  // At most five reads are made for one request: the first and four more. The lock is held
  // throughout, so a Control call waits for the whole exchange.
  for (int extra = 0; got > 0 && extra < kForeignReads && IsForeignReply(CheckReadReply(request, answer, got));
       ++extra) {
    uint8_t next[kAnswerCapacity];
    int more = m_port->Read(next, sizeof next, dev.seqCrc);
    if (more <= 0) break;
    std::memcpy(answer, next, static_cast<size_t>(more));
    got = more;
  }
  // One batch per answer: its values, then the status point.
  CDrvBatch batch = NewBatch();
  if (got > 0) ParseReply(device, request, answer, got, &batch);
  ReportDeviceStatus(request[0], got > 0 ? 1 : 0, &batch);
  QueueBatch(std::move(batch));
}

int CModDrv::Run() {
  while (!StopRequested()) {
    bool ready;
    {
      Lock lock(&m_lock);
      ready = m_port && m_port->IsOpen();
      // One attempt is made per pass, followed by the 100 ms pause. Even after a successful open
      // ready stays false, so polling begins with the next pass, and the devices return to 1 as
      // they answer.
      if (m_port && !ready && !m_port->Open()) ReportAllStatus(0);
    }
    FlushPosts();
    if (!ready) {
      SleepMs(100);
      continue;
    }
    // One request per device per pass, each exchange under the lock on its own.
    for (size_t i = 0; !StopRequested(); ++i) {
      {
        Lock lock(&m_lock);
        // Tested again for each device because the lock was free in between: Close may have
        // removed the port, or SetSettings may have shortened the list.
        if (i >= m_devices.size() || !m_port || !m_port->IsOpen()) break;
        Exchange(i);
      }
      FlushPosts();  // the answer's batch, outside the lock
      // The lock is free during this pause, which gives Control, Close and the settings calls a
      // chance between two devices.
      SleepMs(1);
    }
    SleepMs(1);
  }
  {
    Lock lock(&m_lock);
    ReportAllStatus(0);
  }
  // The final statuses are passed on before the driver is marked as no longer running.
  FlushPosts();
  SetRunning(0);
  return 0;
}

int CModDrv::GetTagDef(int index, DrvTagDef* out) {
  Lock lock(&m_lock);
  // A negative index is treated as 0.
  if (index < 0) index = 0;
  std::memset(out, 0, sizeof *out);
  const size_t devices = m_cfg.devices.size();
  if (static_cast<size_t>(index) < devices) {
    const CModDec& d = m_cfg.devices[static_cast<size_t>(index)];
    CopyDrvText(out->name, sizeof out->name, DriverTagName(d.name, kStatusPointName));
    CopyDrvText(out->description, sizeof out->description, kStatusDescription);
    out->type = VT_DIGITAL;
    out->access = kDrvAccessRead;
    return DRV_OK;
  }
  // Walks the configured devices, taking off each one's points. With 3 and 2 points, index 6
  // leaves 4, then 1 after the first device: the second point of the second device. Index 7 runs
  // past the end and gives DRV_ERR_NOMORETAGS.
  size_t rest = static_cast<size_t>(index) - devices;
  for (const CModDec& d : m_cfg.devices) {
    if (rest >= d.points.size()) {
      rest -= d.points.size();
      continue;
    }
    const CModItem& p = d.points[rest];
    CopyDrvText(out->name, sizeof out->name, DriverTagName(d.name, p.name));
    CopyDrvText(out->description, sizeof out->description, p.description);
    CopyDrvText(out->unit, sizeof out->unit, p.unit);
    out->type = p.ValueTypeCode();
    out->access = p.Writable() ? kDrvAccessWrite : kDrvAccessRead;
    return DRV_OK;
  }
  return DRV_ERR_NOMORETAGS;
}

int CModDrv::Control(const char* tag, int type, const void* value, int valueLen, void*, int* outLen,
                     char* outText) {
  if (outLen) *outLen = 0;
  if (outText) outText[0] = '\0';
  if (type < VT_DIGITAL || type > VT_FLOAT64 || value == nullptr) return kCtrlBadType;
  // Types up to VT_FLOAT32 carry 4 bytes and the later ones 8. ControlInteger and ControlFloat
  // copy that many without checking, so a wrong length must be refused here.
  if (valueLen != (type <= VT_FLOAT32 ? 4 : 8)) return kCtrlBadType;
  if (tag == nullptr) return kCtrlNoTag;

  int result;
  {
    Lock lock(&m_lock);
    result = QueueWrite(tag, type, value, outText);
  }
  FlushPosts();  // the device's status after the write
  return result;
}

int CModDrv::QueueWrite(const char* tag, int type, const void* value, char* outText) {
  // ExecuteWrite pops one frame, so the queue is emptied first to make that the frame built below.
  m_writes.Clear();
  auto it = m_index.find(tag);
  if (it == m_index.end()) return kCtrlNoTag;
  const CModItemIndex& entry = it->second;
  const CModDec& dev = m_devices[static_cast<size_t>(entry.device)];
  const CModItem& p = entry.point;
  uint8_t frame[kWriteRequestMax];
  int length;
  switch (p.function) {
    case 5:
      length = BuildWriteCoil(frame, dev, p.reg, static_cast<uint32_t>(ControlInteger(type, value)) != 0);
      break;
    case 6:
      // Function 6 writes a single register, so 32-bit types are refused. The cast keeps the low
      // 16 bits: -1 goes out as 0xFFFF for both SHORT and WORD.
      if (p.type != kTypeShort && p.type != kTypeWord) return kCtrlBadType;
      length = BuildWriteRegister(frame, dev, p.reg, static_cast<uint16_t>(ControlInteger(type, value)));
      break;
    case 16:
      if (p.type == kTypeFloat) {
        length = BuildWriteFloat(frame, dev, p.reg, ControlFloat(type, value));
      } else if (p.type == kTypeLong || p.type == kTypeDword) {
        length = BuildWriteLong(frame, dev, p.reg, static_cast<uint32_t>(ControlInteger(type, value)));
      } else {
        return kCtrlBadType;
      }
      break;
    // Points with functions 1 to 4 can only be read.
    default: return kCtrlNotWritable;
  }
  m_writes.Push(frame, length);
  return ExecuteWrite(outText);
}

int CModDrv::ExecuteWrite(char* outText) {
  uint8_t frame[ModFrameQueue::kFrameMax];
  int length = m_writes.Pop(frame, sizeof frame);
  if (length <= 0) return kCtrlOk;
  // The device is looked up by the frame's first byte, its address, to get the CRC order needed
  // for reading the answer.
  const CModDec* dev = nullptr;
  for (const CModDec& d : m_devices)
    if (d.address == frame[0]) {
      dev = &d;
      break;
    }
  if (dev == nullptr || !m_port) return kCtrlNoDevice;
  char why[kDrvCtrlOutTextLen];
  if (m_port->Write(frame, length) == 0) {
    ReportAllStatus(0);
    std::snprintf(why, sizeof why, "write to device %d not sent", frame[0]);
    SetOutText(outText, why);
    return kCtrlNoAnswer;
  }
  uint8_t answer[kAnswerCapacity];
  int got = m_port->Read(answer, sizeof answer, dev->seqCrc);
  int exception = 0;
  // Captures by reference, so each call judges the answer currently in the buffer and updates the
  // exception code with it.
  auto foreign = [&] {
    ReplyCheck c = CheckWriteAnswer(frame, answer, got, &exception);
    return IsForeignReply(c) || c == ReplyCheck::kBadEcho;  // also the echo of an earlier write
  };
  for (int extra = 0; got > 0 && extra < kForeignReads && foreign(); ++extra) {
    uint8_t next[kAnswerCapacity];
    int more = m_port->Read(next, sizeof next, dev->seqCrc);
    if (more <= 0) break;
    std::memcpy(answer, next, static_cast<size_t>(more));
    got = more;
  }
  CDrvBatch status = NewBatch();
  // Any answer counts as a sign of life, even one that refuses the write.
  ReportDeviceStatus(frame[0], got > 0 ? 1 : 0, &status);
  QueueBatch(std::move(status));
  if (got <= 0) {
    std::snprintf(why, sizeof why, "no answer from device %d", frame[0]);
    SetOutText(outText, why);
    return kCtrlNoAnswer;
  }
  // Checked once more because the loop can also end at its read limit or on a failed read, with an
  // unsuitable answer still in the buffer.
  ReplyCheck check = CheckWriteAnswer(frame, answer, got, &exception);
  if (check == ReplyCheck::kOk) return kCtrlOk;
  if (check == ReplyCheck::kException)
    std::snprintf(why, sizeof why, "device %d refused the write: exception %d", frame[0], exception);
  else
    std::snprintf(why, sizeof why, "device %d: %s", frame[0], ReplyCheckText(check));
  SetOutText(outText, why);
  // A refusal shares its code with a missing answer; outText tells the two apart.
  return kCtrlNoAnswer;
}

}  // namespace modbus
