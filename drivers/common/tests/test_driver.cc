// testdrv: a small driver on CDrvObj whose behaviour is switched by its
// configuration blob (see test_driver_cfg.h). Contract and host tests load
// it as they load a real driver.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drivers/common/drv_obj.h"
#include "drivers/common/drv_time.h"
#include "drivers/common/tests/test_driver_cfg.h"
#include "platform/core/archive.h"

namespace {

// Takes its whole behaviour from m_sw, which Serialize fills. It reports its steps as log lines,
// and the tests count these to see which calls were made and how often.
class CTestDrvObj : public CDrvObj {
 public:
  int GetTagDef(int index, DrvTagDef* out) override {
    if (index < 0 || index >= m_sw.tagCount) return DRV_ERR_NOMORETAGS;
    std::memset(out, 0, sizeof(*out));
    CopyDrvText(out->name, sizeof(out->name), TagName(index));
    out->type = VT_INT32;
    out->access = kDrvAccessWrite;
    return DRV_OK;
  }

  int Control(const char* tag, int type, const void* value, int valueLen, void*, int* outLen,
              char* outText) override {
    // Cleared before the checks, so a refused call leaves no stale length or text behind.
    if (outLen) *outLen = 0;
    if (outText) outText[0] = '\0';
    int index = -1;
    for (int i = 0; i < m_sw.tagCount && index < 0; ++i)
      if (TagName(i) == tag) index = i;
    if (index < 0) return kCtrlNoTag;
    if (type < VT_DIGITAL || type > VT_BLOB) return kCtrlBadType;
    CBaseVal val{};
    val.time = LocalQelTimeNow();
    val.type = static_cast<uint8_t>(type);
    // At most 8 bytes are taken, the size of the raw value. A shorter value, such as a 4-byte
    // integer, leaves the remaining bytes zero because val starts zeroed.
    if (value && valueLen > 0) std::memcpy(val.value.raw, value, std::min<size_t>(static_cast<size_t>(valueLen), 8));
    CDrvBatch batch = NewBatch();
    batch.Add(index, val, [&] { return TagName(index); });
    PostBatch(std::move(batch));
    return kCtrlOk;
  }

  int Config() override { return m_sw.configChanged; }

  void Serialize(plat::Archive& ar) override {
    if (ar.IsStoring()) {
      // The load below must read the fields in this same order, and the blobs built by the tests
      // follow it too.
      ar << testdrv::kMagic << m_sw.openResult << m_sw.threadFails << m_sw.tagCount << m_sw.periodMs
         << m_sw.configChanged;
      ar.WriteString(m_sw.prefix);
      return;
    }
    // A foreign blob is ignored without an error and the defaults stay.
    if (ar.Read<int32_t>() != testdrv::kMagic) return;
    m_sw.openResult = ar.Read<int32_t>();
    m_sw.threadFails = ar.Read<int32_t>();
    const int32_t count = ar.Read<int32_t>();
    // Held between 0 and kMaxTags: a count of -5 becomes 0.
    m_sw.tagCount = count < 0 ? 0 : std::min(count, testdrv::kMaxTags);
    m_sw.periodMs = ar.Read<int32_t>();
    m_sw.configChanged = ar.Read<int32_t>();
    m_sw.prefix = ar.ReadString();
  }

  int Open() override {
    // Logged before the result is returned, so a failing Open is counted as well.
    PostLog("open");
    return m_sw.openResult;
  }

  void Close() override { PostLog("close"); }

  int Run() override {
    SetRunning(1);
    PostLog("run begin");
    int32_t pass = 0;
    auto next = std::chrono::steady_clock::now();
    while (!StopRequested()) {
      if (m_sw.periodMs > 0 && std::chrono::steady_clock::now() >= next) {
        // Steps from the planned time, not from now. With a period of 20 ms and a pass that takes
        // 50, the passes due at 20 and 40 follow at once.
        next += std::chrono::milliseconds(m_sw.periodMs);
        ++pass;
        SendPass(pass);
      }
      // The short sleep also bounds how long an idle thread takes to notice a stop request.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PostLog("run end");
    SetRunning(0);
    return 0;
  }

 protected:
  void LaunchRunThread(std::thread& thread) override {
    // Thrown before the base is called, so no thread exists when Start handles the failure.
    if (m_sw.threadFails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    CDrvObj::LaunchRunThread(thread);
  }

 private:
  std::string TagName(int i) const { return m_sw.prefix + std::to_string(i); }

  // One pass in batches of 2000; the callbacks are serialised by the base.
  void SendPass(int32_t pass) {
    // All records of a pass share one time stamp and carry the pass number as their value.
    CBaseVal val{};
    val.time = LocalQelTimeNow();
    val.type = VT_INT32;
    val.value.i32 = pass;
    CDrvBatch batch = NewBatch();
    for (int i = 0; i < m_sw.tagCount; ++i) {
      batch.Add(i, val, [&] { return TagName(i); });
      // With 2500 tags the first batch leaves after index 1999 and the other 500 go out after the
      // loop. The moved batch is replaced before it is used again.
      if (batch.Size() == 2000) {
        QueueBatch(std::move(batch));
        batch = NewBatch();
      }
    }
    QueueBatch(std::move(batch));
    FlushPosts();
  }

  testdrv::Switches m_sw;
};

}  // namespace

CDrvObj* CreateDriverObject() { return new CTestDrvObj; }

void FillDrvInfo(DrvInfo* info) {
  std::strcpy(info->name, testdrv::kDrvName);
  std::strcpy(info->description, "Switchable driver for contract tests");
  std::strcpy(info->version, "4.0.0.0");
  info->interfaceVersion = kDrvInterfaceVersion;
}
