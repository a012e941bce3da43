// The fourteen DC_ exports over the driver's CDrvObj, and the optional
// fifteenth, DC_SetIndexValuesProc. Compiled into every
// driver library; the only symbols a driver shows (see drv_exports.map).
// No exception leaves an export: each body runs inside Guard.

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "drivers/common/drv_obj.h"

// Turns the host's flat C calls into method calls on one driver object that travels inside the
// handle. DC_Create builds object and handle and loads the configuration; the host passes that
// handle to the other calls until DC_Destroy frees both. ObjectOf resolves the handle, mostly by
// way of Guard, whose second argument is the answer when the driver throws.
#define DRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The cast back from void* is valid because DC_Create stores exactly a CDrvObj*, not a pointer to
// a derived class.
CDrvObj* ObjectOf(DrvHandle* h) { return h ? static_cast<CDrvObj*>(h->object) : nullptr; }

// Runs body(obj) for a valid handle; 1 for a null handle or object, and
// `failed` for anything thrown (a driver bug must not unwind into the host).
template <typename Body>
int Guard(DrvHandle* h, int failed, Body body) {
  CDrvObj* obj = ObjectOf(h);
  if (!obj) return DRV_ERR_HANDLE;
  try {
    return body(obj);
  } catch (...) {
    return failed;
  }
}

}  // namespace

DRV_EXPORT int DC_GetDrvInfo(DrvInfo* out) {
  if (!out) return DRV_ERR_HANDLE;
  std::memset(out, 0, sizeof(DrvInfo));
  try {
    FillDrvInfo(out);
  } catch (...) {
    // FillDrvInfo may have filled some fields before it threw; the host gets zeroes, not half a
    // record.
    std::memset(out, 0, sizeof(DrvInfo));
    return DRV_ERR_CREATE;
  }
  return DRV_OK;
}

DRV_EXPORT DrvHandle* DC_Create(int user1, int user2, int user3, const void* cfg, int cfgLen,
                                DcValuesProc values, DcVarValueProc var, DcLogProc log,
                                DcSoeProc soe) {
  CDrvObj* obj = nullptr;
  try {
    obj = CreateDriverObject();
    if (!obj) return nullptr;
    auto* h = new DrvHandle{obj, user1, user2, user3};
    // From here the object's destructor frees the handle, so this comes before LoadConfig, which
    // may throw. LoadConfig absorbs archive errors itself: a damaged blob still yields a driver.
    obj->SetHandle(h);
    obj->LoadConfig(cfg, cfgLen, values, var, log, soe);
    return h;
  } catch (...) {
    delete obj;  // frees the handle too when it was made
    return nullptr;
  }
}

DRV_EXPORT int DC_Destroy(DrvHandle* h) {
  CDrvObj* obj = ObjectOf(h);
  if (!obj) return DRV_ERR_HANDLE;
  try {
    // Stop joins the run thread and delivers its last queued values while the handle still exists.
    // If it throws, the object is deleted all the same.
    obj->Stop();
  } catch (...) {
  }
  delete obj;
  return DRV_OK;
}

DRV_EXPORT int DC_Start(DrvHandle* h) {
  return Guard(h, DRV_ERR_CREATE, [](CDrvObj* obj) { return obj->Start(); });
}

DRV_EXPORT int DC_Stop(DrvHandle* h) {
  return Guard(h, DRV_OK, [](CDrvObj* obj) { return obj->Stop(); });
}

DRV_EXPORT int DC_GetRunStatus(DrvHandle* h, int* running) {
  return Guard(h, DRV_OK, [running](CDrvObj* obj) -> int {
    if (running) *running = obj->IsRunning() ? 1 : 0;
    return DRV_OK;
  });
}

DRV_EXPORT int DC_GetErrMsg(DrvHandle* h, int code, char* buf, int bufSize, int* outLen) {
  if (outLen) *outLen = 0;
  return Guard(h, DRV_ERR_NOCODE, [=](CDrvObj* obj) -> int {
    std::string text;
    const int r = obj->GetErrMsg(text, code);
    if (r != DRV_OK) return r;
    // No room for even the terminator: nothing is written.
    if (!buf || bufSize <= 0) return DRV_OK;
    // One byte is kept for the terminator: a 10-byte text with bufSize 8 gives n = 7, NUL at
    // buf[7] and outLen 7.
    const size_t n = std::min(text.size(), static_cast<size_t>(bufSize) - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    if (outLen) *outLen = static_cast<int>(n);
    return DRV_OK;
  });
}

DRV_EXPORT int DC_GetTagDef(DrvHandle* h, int index, DrvTagDef* out) {
  return Guard(h, DRV_ERR_NOMORETAGS, [=](CDrvObj* obj) -> int {
    if (!out) return DRV_ERR_NOMORETAGS;
    return obj->GetTagDef(index, out);
  });
}

DRV_EXPORT int DC_GetConfigSize(DrvHandle* h, int* size) {
  if (size) *size = 0;
  return Guard(h, DRV_ERR_CONFIG, [=](CDrvObj* obj) -> int {
    int n = 0;
    // The method writes through its pointer unconditionally, so it gets a local and the host may
    // pass a null size.
    const int r = obj->GetConfigSize(&n);
    if (size) *size = n;
    return r;
  });
}

DRV_EXPORT int DC_GetConfigData(DrvHandle* h, void* buf, int bufSize, int* outLen) {
  if (outLen) *outLen = 0;
  return Guard(h, DRV_ERR_CONFIG, [=](CDrvObj* obj) -> int {
    int n = 0;
    const int r = obj->GetConfigData(buf, bufSize, &n);
    // A buffer too small for the blob also returns DRV_OK; outLen 0 shows that nothing was copied.
    if (outLen) *outLen = n;
    return r;
  });
}

DRV_EXPORT int DC_Config(DrvHandle* h, int* changed) {
  if (changed) *changed = 0;
  return Guard(h, DRV_OK, [=](CDrvObj* obj) -> int {
    const int r = obj->Config();
    // Any nonzero result becomes -1. If Config throws, changed stays 0 and the call still returns
    // DRV_OK.
    if (changed) *changed = r != 0 ? -1 : 0;
    return DRV_OK;
  });
}

DRV_EXPORT int DC_WriteVal(DrvHandle* h, int a, int b) {
  return Guard(h, DRV_ERR_UNSUPPORTED, [=](CDrvObj* obj) -> int { return obj->WriteVal(a, b); });
}

DRV_EXPORT int DC_WriteVar(DrvHandle* h, int a, int b) {
  return Guard(h, DRV_ERR_UNSUPPORTED, [=](CDrvObj* obj) -> int { return obj->WriteVar(a, b); });
}

DRV_EXPORT int DC_Control(DrvHandle* h, const char* tag, int type, const void* value, int valueLen,
                          void* outData, int* outLen, char* outText) {
  // An exception becomes control result 103, but a null handle still answers 1.
  return Guard(h, kCtrlNoDevice, [=](CDrvObj* obj) -> int {
    if (!tag) return kCtrlNoTag;
    return obj->Control(tag, type, value, valueLen, outData, outLen, outText);
  });
}

DRV_EXPORT int DC_SetIndexValuesProc(DrvHandle* h, DcIndexValuesProc proc) {
  return Guard(h, DRV_ERR_HANDLE, [=](CDrvObj* obj) -> int {
    // Batches already queued by index are converted to names at delivery if proc is null by then.
    obj->SetIndexValuesProc(proc);
    return DRV_OK;
  });
}
