/*
 * Wraps the run-time loaded client library around one connection handle. The working order is
 * LoadLib, Create, Connect, then the data calls, and Unload or the destructor ends it. Most
 * members go through Forward, which checks library, handle and binding before each call, so a call
 * made too early returns RC_FAIL and does not crash on a null entry. The variant fixed at
 * construction picks the binding list and also gates a few members whose exports are bound for
 * other programs too.
 */
#include "apiwrap/qel_api.h"

#include <cstring>

#include "apiwrap/err_texts.h"

namespace apiwrap {

namespace {

// The variant alone chooses the list, whatever path LoadLib is given. kTool leaves the switch and
// takes the return below it.
std::span<const Qx> NamesOf(QelApiVariant v) {
  switch (v) {
    case QelApiVariant::kAcquisition: return AcqNames();
    case QelApiVariant::kX64: return X64Names();
    case QelApiVariant::kGraphics: return ExtNames();
    case QelApiVariant::kTool: break;
  }
  return ToolNames();
}

}  // namespace

std::string QelApiLibFor(QelApiVariant variant) {
  switch (variant) {
    // No separator is added after the folder, so ProgramFolder() has to end with one for the path
    // to be right.
    case QelApiVariant::kAcquisition: return plat::ProgramFolder() + "system/" + kQelApiLib;
    case QelApiVariant::kX64: return kQelApiLibX64;
    case QelApiVariant::kGraphics:
    case QelApiVariant::kTool: break;
  }
  return kQelApiLib;
}

CQelApi::CQelApi(QelApiVariant variant)
    : variant_(variant), lib_(variant == QelApiVariant::kX64 ? kQelApiLibX64 : kQelApiLib) {}

CQelApi::~CQelApi() { Unload(); }

void CQelApi::Unload() {
  if (!lib_.Loaded()) return;
  // Destroying the handle closes its connection; no separate disconnect.
  if (handle_ != nullptr) {
    // The destroy function lives inside the library, so it must run before lib_.Unload() makes its
    // address invalid. If the export is unbound, the handle is just forgotten.
    if (auto destroy = lib_.Fn<Qx::QX_Destory>()) destroy(handle_);
  }
  handle_ = nullptr;
  lib_.Unload();
}

int CQelApi::LoadLib(const char* path) {
  if (lib_.Loaded()) return 1;
  return lib_.Load(path, NamesOf(variant_)) ? 1 : 0;
}

QX_HANDLE CQelApi::Create() {
  // One object holds at most one handle: repeated calls return the same one, and a failed create
  // leaves it null so that the next call tries again.
  if (handle_ != nullptr) return handle_;
  if (!lib_.Loaded()) return nullptr;
  if (auto create = lib_.Fn<Qx::QX_Create>()) handle_ = create();
  return handle_;
}

int CQelApi::Destroy() {
  if (Is(QelApiVariant::kTool)) return RC_FAIL;
  // Tested before the library, so destroying twice, or after Unload, still answers RC_OK.
  if (handle_ == nullptr) return RC_OK;
  auto destroy = lib_.Loaded() ? lib_.Fn<Qx::QX_Destory>() : nullptr;
  if (destroy == nullptr) return RC_FAIL;
  destroy(handle_);
  // Cleared so that Unload does not destroy the same handle again and Create can make a new one.
  handle_ = nullptr;
  return RC_OK;
}

int CQelApi::Connect(const char* ip, uint16_t port, const char* user, const char* password) {
  // The cast keeps the 16 bits of the port but can change its sign: 40000 is passed as -25536.
  const int rc = Forward<Qx::QX_Connect>(ip, static_cast<short>(port), user, password);
  // Runs after every attempt, so a failed login also forgets the earlier operator. The zeros end
  // the copied name too, since strncpy writes at most 259 characters and adds no terminator to a
  // longer one.
  memset(operator_, 0, sizeof(operator_));
  if (rc == RC_OK && user != nullptr) strncpy(operator_, user, sizeof(operator_) - 1);
  return rc;
}

int CQelApi::DisConnect() {
  // The operator is emptied whatever the library answers; the handle is kept, so Connect can be
  // called again on it.
  memset(operator_, 0, sizeof(operator_));
  return Forward<Qx::QX_DisConnnect>();
}

int CQelApi::IsConnect() {
  int connected = 0;
  auto fn = Ready<Qx::QX_IsConnnect>();
  // A refused call, a failing result and a zero flag all give 0; the other overload lets the
  // acquisition program tell them apart.
  return fn != nullptr && fn(handle_, &connected) == RC_OK && connected != 0 ? 1 : 0;
}

int CQelApi::IsConnect(int* connected) {
  if (!Is(QelApiVariant::kAcquisition)) return RC_FAIL;
  return Forward<Qx::QX_IsConnnect>(connected);
}

int CQelApi::GetErrText(int code, char* dst) const { return CopyErrText(code, dst); }

// The apiwrap:: prefix is needed: inside the class the plain name finds this member first, and the
// call would recurse without end.
void CQelApi::RightsText(uint32_t rights, char* dst, size_t size) { apiwrap::RightsText(rights, dst, size); }

// These forwarders check no arguments of their own, so null pointers and odd counts reach the
// library as given.
int CQelApi::OptAddAct(const ActRecord* role) { return Forward<Qx::QX_OptAddAct>(role); }
int CQelApi::OptAddOpt(const OptRecord* op) { return Forward<Qx::QX_OptAddOpt>(op); }
int CQelApi::OptDelAct(const char* role) { return Forward<Qx::QX_OptDelAct>(role); }
int CQelApi::OptDelOpt(const char* user) { return Forward<Qx::QX_OptDelOpt>(user); }
int CQelApi::OptModPass(const char* user, const char* old_password, const char* new_password) {
  return Forward<Qx::QX_OptModPass>(user, old_password, new_password);
}
int CQelApi::OptGetActors(ActRecord* buffer, int max, int* count) {
  return Forward<Qx::QX_OptGetActors>(buffer, max, count);
}
int CQelApi::OptGetOperators(OptRecord* buffer, int max, int* count) {
  return Forward<Qx::QX_OptGetOperators>(buffer, max, count);
}
int CQelApi::TagInport(uint32_t modify_mask, t_qeltag* record, uint8_t* outcome) {
  return Forward<Qx::QX_TagInport>(modify_mask, record, outcome);
}
int CQelApi::TagDel(const char* name) { return Forward<Qx::QX_TagDel>(name); }
int CQelApi::TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind,
                      TagQueryCallback callback, void* user) {
  return Forward<Qx::QX_TagQuery>(name_pattern, desc_pattern, type, kind, callback, user);
}
int CQelApi::ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max,
                     int* count, int* done) {
  return Forward<Qx::QX_ReadHis>(name, t0, t1, step, mode, out, max, count, done);
}

int CQelApi::ReadHis_EX(CNameBaseVal* items, QelTime t, int n) {
  // Uses Ready rather than Forward because the items may be preset only once the call is known to
  // be possible; when it is refused, they keep their old contents.
  auto fn = Ready<Qx::QX_ReadHis_EX>();
  if (fn == nullptr) return RC_FAIL;
  if (items != nullptr) {
    for (int i = 0; i < n; ++i) {
      // Preset before the call, so an item the library does not touch cannot pass off an old value
      // as a fresh reading. With n at 0 or below nothing is preset, but the call is still made.
      memset(items[i].val.value.raw, 0, sizeof(items[i].val.value.raw));
      items[i].val.status = RC_NO_DATA;
    }
  }
  return fn(handle_, items, t, n);
}

int CQelApi::GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                          double* average, double* sum, int* count) {
  return Forward<Qx::QX_GetHisSumExp>(name, expr, t0, t1, min, max, average, sum, count);
}
int CQelApi::QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode,
                         CBaseVal* out, int max, int* count, int* done) {
  return Forward<Qx::QX_QueryHisExp>(name, expr, t0, t1, step, mode, out, max, count, done);
}
int CQelApi::CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration,
                         int* count) {
  return Forward<Qx::QX_CountHisExp>(name, expr, t0, t1, duration, count);
}
int CQelApi::CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                         int* count2) {
  return Forward<Qx::QX_CountKstAct>(name, t0, t1, open_value, closed_value, count1, count2);
}
int CQelApi::VolLoad(int volume) { return Forward<Qx::QX_VolLoad>(volume); }
int CQelApi::VolDown(int volume) { return Forward<Qx::QX_VolDown>(volume); }
int CQelApi::VolGetTab(VolumeEntry* buffer, int max, int* count) {
  return Forward<Qx::QX_VolGetTab>(buffer, max, count);
}
int CQelApi::ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode) {
  return Forward<Qx::QX_ReadOrigHis>(items, t, n, mode);
}

int CQelApi::WriteReal(CNameBaseVal* records, int count) {
  // QX_WriteReal is in every binding list, so Ready would let any program write; this test is what
  // limits it to the acquisition program.
  if (!Is(QelApiVariant::kAcquisition)) return RC_FAIL;
  return Forward<Qx::QX_WriteReal>(records, count);
}
int CQelApi::WriteRealVar(const char* name, int type, int reserved, QelTime t, int quality, const void* data,
                          int length) {
  if (!Is(QelApiVariant::kAcquisition)) return RC_FAIL;
  return Forward<Qx::QX_WriteRealVar>(name, type, reserved, t, quality, data, length);
}
int CQelApi::SoeWrite(const SoeRecord* record) {
  // SOE_Write is bound for all four kinds as well, so the tool and 64-bit variants are turned away
  // here.
  if (!Is(QelApiVariant::kAcquisition) && !Is(QelApiVariant::kGraphics)) return RC_FAIL;
  return Forward<Qx::SOE_Write>(record);
}

// The backup-support forwarders exist only in the 64-bit tools' build (the
// other lists leave their exports unbound, so Ready() refuses them there).
int CQelApi::HeartTestConnect() { return Forward<Qx::Heart_TestConnect>(); }
int CQelApi::WriteHisBaseYbVals(const char* name, const CBaseVal* samples, int n, int64_t* result) {
  // A missing argument gives the same RC_FAIL as a call that may not be made; CanCall tells the
  // two apart. The sample count n is not tested and goes to the library as it is.
  if (name == nullptr || samples == nullptr || result == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_WriteHisBaseYbVals>(name, samples, n, result);
}
int CQelApi::GetHisBaseYbVal(const char* name, QelTime from, CBaseVal* out, int max, int* count) {
  if (name == nullptr || out == nullptr || max == 0 || count == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_GetHisBaseYbVal>(name, from, out, max, count);
}
int CQelApi::VarBakRead(const char* name, QelTime from, CVarVal* out, int max, int* count) {
  if (name == nullptr || out == nullptr || max == 0 || count == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_VarBakRead>(name, from, out, max, count);
}
int CQelApi::VarBakWrite(const char* name, const CVarVal* items, int n, int* result) {
  // Here a count of 0 is refused before the library is asked, unlike in WriteHisBaseYbVals.
  if (name == nullptr || items == nullptr || n == 0 || result == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_VarBakWrite>(name, items, n, result);
}
int CQelApi::SoeBakWrite(const SoeRecord* record) {
  if (record == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_SoeBakWrite>(record);
}
int CQelApi::SoeGetNextForBak(QelTime after, uint32_t key, SoeRecord* out) {
  // Only the output record is checked; the time and key pass through unchanged.
  if (out == nullptr) return RC_FAIL;
  return Forward<Qx::QXK_SoeGetNextForBak>(after, key, out);
}

}  // namespace apiwrap
