#include "drivers/common/drv_obj.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>

#include "platform/core/archive.h"
#include "platform/core/mem_file.h"

namespace {

// Driver blobs hold plain fields only, never object references.
const plat::ClassTable& NoClasses() {
  static const plat::ClassTable table;
  return table;
}

}  // namespace

CDrvObj::CDrvObj() = default;

CDrvObj::~CDrvObj() {
  // Only reached with a running thread when the owner forgot Stop; joining
  // keeps the process alive instead of std::terminate.
  if (m_thread.joinable()) {
    m_stop.store(1);
    m_thread.join();
  }
  delete m_handle;
}

int CDrvObj::GetErrMsg(std::string& text, int code) {
  const char* base = DrvErrText(code);
  if (!base) {
    text.clear();
    return DRV_ERR_NOCODE;
  }
  text = base;
  return DRV_OK;
}

int CDrvObj::WriteVal(int, int) { return DRV_OK; }
int CDrvObj::WriteVar(int, int) { return DRV_OK; }
int CDrvObj::GetTagDef(int, DrvTagDef*) { return DRV_ERR_NOMORETAGS; }

int CDrvObj::Control(const char*, int, const void*, int, void*, int*, char* outText) {
  if (outText) outText[0] = '\0';
  return DRV_ERR_UNSUPPORTED;
}

void CDrvObj::LoadConfig(const void* cfg, int cfgLen, DcValuesProc values, DcVarValueProc var,
                         DcLogProc log, DcSoeProc soe) {
  m_valuesProc = values;
  m_varProc = var;
  m_logProc = log;
  m_soeProc = soe;
  if (!cfg || cfgLen <= 0) return;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(cfg), static_cast<size_t>(cfgLen));
  try {
    plat::Archive ar(bytes, NoClasses());
    Serialize(ar);
  } catch (const plat::ArchiveError&) {
    // A damaged or short blob: the driver keeps what it read before it.
  }
}

bool CDrvObj::StoreConfig(plat::MemFile& file) {
  try {
    plat::Archive ar(file, NoClasses());
    Serialize(ar);
  } catch (const plat::ArchiveError&) {
    return false;
  }
  return file.GetLength() <= static_cast<size_t>(INT32_MAX);
}

int CDrvObj::GetConfigSize(int* size) {
  *size = 0;
  plat::MemFile file;
  if (!StoreConfig(file)) return DRV_ERR_CONFIG;
  *size = static_cast<int>(file.GetLength());
  return DRV_OK;
}

int CDrvObj::GetConfigData(void* buf, int bufSize, int* outLen) {
  *outLen = 0;
  plat::MemFile file;
  if (!StoreConfig(file)) return DRV_ERR_CONFIG;
  const std::span<const uint8_t> bytes = file.Bytes();
  // Too small a buffer is no error: the host sizes it with GetConfigSize.
  if (!buf || bufSize < 0 || bytes.size() > static_cast<size_t>(bufSize)) return DRV_OK;
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  *outLen = static_cast<int>(bytes.size());
  return DRV_OK;
}

void CDrvObj::LaunchRunThread(std::thread& thread) { thread = std::thread(&CDrvObj::ThreadBody, this); }

void CDrvObj::ThreadBody() {
  Run();
  // A Run that returns early without clearing the flag must not leave the
  // device looking busy.
  m_running.store(0);
}

int CDrvObj::Start() {
  std::lock_guard<std::mutex> guard(m_startStop);
  if (m_running.load() && m_thread.joinable()) return DRV_OK;
  // A run thread that ended on its own is collected before the next one.
  if (m_thread.joinable()) m_thread.join();
  // The stop flag is cleared only here, before the thread exists: a Stop
  // waiting on the mutex then always finds its request seen.
  m_stop.store(0);
  const int opened = Open();
  if (opened != DRV_OK) return opened;
  m_running.store(1);
  try {
    LaunchRunThread(m_thread);
  } catch (const std::system_error&) {
    Close();
    m_running.store(0);
    m_stop.store(0);
    return DRV_ERR_CREATE;
  }
  return DRV_OK;
}

int CDrvObj::Stop() {
  std::lock_guard<std::mutex> guard(m_startStop);
  m_stop.store(1);
  if (m_thread.joinable()) m_thread.join();
  Close();
  m_running.store(0);
  m_stop.store(0);
  return DRV_OK;
}

int CDrvObj::PostValues(const CNameBaseVal* records, int count) {
  return m_valuesProc && count > 0 ? m_valuesProc(m_handle, records, count) : 0;
}

int CDrvObj::PostLog(const char* text, int64_t time) {
  return m_logProc ? m_logProc(m_handle, time, text) : 0;
}

void CopyDrvText(char* field, size_t size, const std::string& text) {
  if (size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}
