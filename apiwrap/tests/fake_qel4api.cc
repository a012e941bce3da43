// A stand-in client library for what the real one cannot show: it exports
// the same names, answers every call with a settable result and counts the
// calls. Built in three forms: complete, without QX_TagDel and user_f001
// (FAKE_NO_AUTH), and with a wrong user_f001 answer (FAKE_BAD_AUTH).
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "clientlib/include/qel4api.h"
#include "common/lib_auth.h"
#include "common/safe_lock.h"
#include "common/thread_annotations.h"

namespace {

// Held by Call and by the three test controls for as long as each touches the maps. It is released
// when each of them returns, so an export may use a control after Call without locking twice.
QEL::CMutex g_mu;
// Keyed by the export's own name as __func__ gives it, so a lookup has to use the same spelling,
// QX_Destory and QX_IsConnnect included.
std::map<std::string, int> g_calls GUARDED_BY(g_mu);
// Only names given to fake_set_result have an entry; a name without one answers 0.
std::map<std::string, int> g_results GUARDED_BY(g_mu);
// Only its address is used: it gives QX_Create a non-null handle to return, the same one on each
// call.
int g_handle_token = 0;

// Counts the call, then picks the answer, both under one lock. After fake_set_result("QX_VolLoad",
// 5), a call of QX_VolLoad returns 5 and raises its count from 0 to 1; a set result does not keep
// the call from being counted.
int Call(const char* name) {
  QEL::CSafeLock g(&g_mu);
  // operator[] starts a new name at 0, so the first call leaves 1.
  ++g_calls[name];
  auto it = g_results.find(name);
  return it == g_results.end() ? 0 : it->second;
}

}  // namespace

// C linkage keeps the plain name that dlsym looks up, and default visibility keeps the symbol
// exported even when the library is built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Test controls.
FAKE_EXPORT int fake_calls(const char* name) {
  // Uses find, so asking about a name that was not called gives 0 and leaves no entry behind.
  QEL::CSafeLock g(&g_mu);
  auto it = g_calls.find(name);
  return it == g_calls.end() ? 0 : it->second;
}
// The result stays in force for each later call of that name until it is replaced or fake_reset
// clears it; the count is left alone.
FAKE_EXPORT void fake_set_result(const char* name, int rc) {
  QEL::CSafeLock g(&g_mu);
  g_results[name] = rc;
}
// Clears counts and results together, so one test's settings do not reach the next.
FAKE_EXPORT void fake_reset() {
  QEL::CSafeLock g(&g_mu);
  g_calls.clear();
  g_results.clear();
}

QX_HANDLE QX_Create(void) {
  // The result is dropped because the return value is a handle: a result set for QX_Create changes
  // nothing, yet the call is still counted.
  Call(__func__);
  return &g_handle_token;
}
int QX_Destory(QX_HANDLE) { return Call(__func__); }
int QX_Connect(QX_HANDLE, const char*, short, const char*, const char*) { return Call(__func__); }
int QX_DisConnnect(QX_HANDLE) { return Call(__func__); }
// Reports a live connection whatever result is set, so a failing return code still comes with the
// flag at 1. The pointer is written unchecked and must be valid.
int QX_IsConnnect(QX_HANDLE, int* connected) {
  *connected = 1;
  return Call(__func__);
}
int QX_TagInport(QX_HANDLE, uint32_t, t_qeltag*, uint8_t*) { return Call(__func__); }
// The callback is not invoked: a query is counted and answered, but delivers no tags.
int QX_TagQuery(QX_HANDLE, const char*, const char*, int, int, TagQueryCallback, void*) { return Call(__func__); }
// Each fetch leaves its number in the description.
int QX_TagGetAttr(QX_HANDLE, t_qeltag* record) {
  // Has to run before the description is written, so that the number includes this fetch: the
  // first one after a reset reads "fetch 1". The code is kept in rc, since asking Call again would
  // count twice.
  const int rc = Call(__func__);
  snprintf(record->description, sizeof(record->description), "fetch %d", fake_calls(__func__));
  return rc;
}
#ifndef FAKE_NO_AUTH
int QX_TagDel(QX_HANDLE, const char*) { return Call(__func__); }
#endif
int QX_OptAddAct(QX_HANDLE, const ActRecord*) { return Call(__func__); }
int QX_OptDelAct(QX_HANDLE, const char*) { return Call(__func__); }
int QX_OptAddOpt(QX_HANDLE, const OptRecord*) { return Call(__func__); }
int QX_OptDelOpt(QX_HANDLE, const char*) { return Call(__func__); }
int QX_OptModPass(QX_HANDLE, const char*, const char*, const char*) { return Call(__func__); }
int QX_OptGetActors(QX_HANDLE, ActRecord*, int, int*) { return Call(__func__); }
int QX_OptGetOperators(QX_HANDLE, OptRecord*, int, int*) { return Call(__func__); }
int QX_ReadReal(QX_HANDLE, CNameBaseVal*, int) { return Call(__func__); }
int QX_WriteReal(QX_HANDLE, CNameBaseVal*, int) { return Call(__func__); }
int QX_WriteHis(QX_HANDLE, CNameBaseVal*, int) { return Call(__func__); }
int QX_ReadRealVars(QX_HANDLE, CNameVarVal*, int) { return Call(__func__); }
int QX_ReadRealVar(QX_HANDLE, const char*, CVarVal*) { return Call(__func__); }
int QX_WriteRealVar(QX_HANDLE, const char*, int, int, QelTime, int, const void*, int) { return Call(__func__); }
int QX_WriteHisVar(QX_HANDLE, const char*, int, int, QelTime, int, const void*, int) { return Call(__func__); }
int QX_ReadHisVar(QX_HANDLE, const char*, QelTime, int, CVarVal*) { return Call(__func__); }
// As in the other stubs that only return Call, the output arguments are left untouched, so the
// caller finds in them what it put there.
int QX_ReadHis(QX_HANDLE, const char*, QelTime, QelTime, QelTime, int, CBaseVal*, int, int*, int*) {
  return Call(__func__);
}
int QX_QueryHisExp(QX_HANDLE, const char*, const char*, QelTime, QelTime, QelTime, int, CBaseVal*, int, int*,
                   int*) {
  return Call(__func__);
}
int QX_ReadHis_EX(QX_HANDLE, CNameBaseVal*, QelTime, int) { return Call(__func__); }
int QX_ReadOrigHis(QX_HANDLE, CNameBaseVal*, QelTime, int, int) { return Call(__func__); }
int QX_CountHisExp(QX_HANDLE, const char*, const char*, QelTime, QelTime, int64_t*, int*) { return Call(__func__); }
int QX_CountKstAct(QX_HANDLE, const char*, QelTime, QelTime, int, int, int*, int*) { return Call(__func__); }
int QX_GetHisSum(QX_HANDLE, const char*, QelTime, QelTime, CBaseVal*, CBaseVal*, double*, double*, int*) {
  return Call(__func__);
}
int QX_GetHisSumExp(QX_HANDLE, const char*, const char*, QelTime, QelTime, CBaseVal*, CBaseVal*, double*, double*,
                    int*) {
  return Call(__func__);
}
int QX_GetHisSum_EX(QX_HANDLE, const char*, QelTime, QelTime, QelTime, HisSumRecord*, int, int*) {
  return Call(__func__);
}
int SOE_Write(QX_HANDLE, const SoeRecord*) { return Call(__func__); }
int SOE_OpenRST(QX_HANDLE, QelTime, QelTime, const char*, int*) { return Call(__func__); }
int SOE_GetNext(QX_HANDLE, int, SoeRecord*) { return Call(__func__); }
int SOE_MoveFirst(QX_HANDLE, int) { return Call(__func__); }
int SOE_CloseRST(QX_HANDLE, int) { return Call(__func__); }
int SOE_ClearAllRST(QX_HANDLE) { return Call(__func__); }
int QX_ctrl(QX_HANDLE, const char*, uint16_t, const char*, const char*, int, int, const void*, uint8_t*, char*,
            int*, uint8_t*) {
  return Call(__func__);
}
int Heart_TestConnect(QX_HANDLE) { return Call(__func__); }
int QX_GetSysInfo(QX_HANDLE, int*, int*, int*, int*, ConnInfoEntry*, int, int*) { return Call(__func__); }
int QX_VolLoad(QX_HANDLE, int) { return Call(__func__); }
int QX_VolDown(QX_HANDLE, int) { return Call(__func__); }
int QX_VolGetTab(QX_HANDLE, VolumeEntry*, int, int*) { return Call(__func__); }
int QXK_WriteHisBaseYbVals(QX_HANDLE, const char*, const CBaseVal*, int, int64_t*) { return Call(__func__); }
int QXK_GetHisBaseYbVal(QX_HANDLE, const char*, QelTime, CBaseVal*, int, int*) { return Call(__func__); }
int QXK_VarBakRead(QX_HANDLE, const char*, QelTime, CVarVal*, int, int*) { return Call(__func__); }
int QXK_VarBakWrite(QX_HANDLE, const char*, const CVarVal*, int, int*) { return Call(__func__); }
int QXK_SoeBakWrite(QX_HANDLE, const SoeRecord*) { return Call(__func__); }
int QXK_SoeGetNextForBak(QX_HANDLE, QelTime, uint32_t, SoeRecord*) { return Call(__func__); }
#ifndef FAKE_NO_AUTH
int user_f001(uint8_t* buffer) {
  LibAuthAnswer(buffer);
#ifdef FAKE_BAD_AUTH
  // Flipping one bit of the eighth byte makes the answer differ from the right one whatever that
  // byte holds, which a fixed value could not ensure.
  buffer[7] ^= 1;
#endif
  // The return code does not depend on the buffer: the wrong-answer build still returns 0 by
  // default, so only the buffer's content gives it away.
  return Call(__func__);
}
#endif
