#include "drivers/common/drv_obj.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>

#include "platform/core/archive.h"
#include "common/mem_file.h"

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

void CDrvBatch::CopyName(char* field, const std::string& name) { CopyDrvText(field, kDrvTagNameLen, name); }

void CDrvObj::SetStartStopOwner(bool inside) {
  QEL::CSafeLock g(&m_outMu);
  m_startStopOwner = inside ? std::this_thread::get_id() : std::thread::id();
}

int CDrvObj::Start() {
  int result;
  {
    QEL::CSafeLock guard(&m_startStop);
    SetStartStopOwner(true);
    result = StartLocked();
    SetStartStopOwner(false);
  }
  FlushPosts();  // what Open reported
  return result;
}

int CDrvObj::StartLocked() {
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
  {
    QEL::CSafeLock guard(&m_startStop);
    SetStartStopOwner(true);
    m_stop.store(1);
    if (m_thread.joinable()) m_thread.join();
    Close();
    m_running.store(0);
    m_stop.store(0);
    SetStartStopOwner(false);
  }
  FlushPosts();  // what the run thread and Close reported last
  return DRV_OK;
}

void CDrvObj::QueueBatch(CDrvBatch&& batch) {
  if (batch.Empty()) return;
  QEL::CSafeLock g(&m_outMu);
  Post& p = m_outbox.emplace_back();
  p.batch = std::move(batch);
}

void CDrvObj::QueueLog(const std::string& text, int64_t time) {
  QEL::CSafeLock g(&m_outMu);
  Post& p = m_outbox.emplace_back();
  p.is_log = true;
  p.text = text;
  p.time = time;
}

void CDrvObj::Deliver(Post& post) {
  if (post.is_log) {
    if (m_logProc) m_logProc(m_handle, post.time, post.text.c_str());
    return;
  }
  CDrvBatch& b = post.batch;
  if (b.ByIndex()) {
    // The host may have gone back to names since the batch was built.
    const DcIndexValuesProc proc = m_indexProc.load();
    if (proc) {
      proc(m_handle, b.indexed.data(), static_cast<int>(b.indexed.size()));
      return;
    }
    if (!m_valuesProc) return;
    std::vector<CNameBaseVal> named(b.indexed.size());
    DrvTagDef def;
    size_t n = 0;
    for (const DrvIndexVal& r : b.indexed) {
      if (GetTagDef(r.index, &def) != DRV_OK) continue;
      std::memcpy(named[n].name, def.name, sizeof named[n].name);
      named[n].val = r.val;
      ++n;
    }
    if (n > 0) m_valuesProc(m_handle, named.data(), static_cast<int>(n));
    return;
  }
  if (m_valuesProc && !b.named.empty()) m_valuesProc(m_handle, b.named.data(), static_cast<int>(b.named.size()));
}

void CDrvObj::FlushPosts() {
  const std::thread::id me = std::this_thread::get_id();
  {
    QEL::CSafeLock g(&m_outMu);
    // Inside Start or Stop the outer call delivers once it has let go of
    // its locks. While another thread (or an outer call on this one, from
    // within a callback) delivers, it also takes what was queued meanwhile:
    // nobody waits for a callback to return, so a callback may wait for
    // another thread that calls into the driver.
    if (m_startStopOwner == me || m_flusher != std::thread::id()) return;
    m_flusher = me;
  }
  for (;;) {
    std::deque<Post> items;
    {
      QEL::CSafeLock g(&m_outMu);
      if (m_outbox.empty()) {
        m_flusher = std::thread::id();
        return;
      }
      items.swap(m_outbox);
    }
    for (Post& p : items) Deliver(p);
  }
}

void CopyDrvText(char* field, size_t size, const std::string& text) {
  if (size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}
