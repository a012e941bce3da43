// Binds the exports of the built qel4api shared object by name, as the
// suite's programs do: dlopen, then dlsym of every name of the export table.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clientlib/include/qel4api.h"
#include "common/digest.h"
#include "common/opt_records.h"
#include "common/result_codes.h"

// Every export of this build, spelled as exported.
#define QEL4API_EXPORTS(X)                                                                             \
  X(QX_Create) X(QX_Destory) X(QX_Connect) X(QX_DisConnnect) X(QX_IsConnnect)                        \
  X(QX_TagInport) X(QX_TagQuery) X(QX_TagGetAttr) X(QX_TagDel)                                        \
  X(QX_OptAddAct) X(QX_OptAddOpt) X(QX_OptDelAct) X(QX_OptDelOpt) X(QX_OptModPass)                    \
  X(QX_OptGetActors) X(QX_OptGetOperators)                                                             \
  X(QX_ReadReal) X(QX_WriteReal) X(QX_ReadRealVar) X(QX_ReadRealVars) X(QX_WriteRealVar)             \
  X(QX_WriteHis) X(QX_WriteHisVar) X(QX_ReadHisVar)                                                    \
  X(QX_ReadHis) X(QX_ReadHis_EX) X(QX_ReadOrigHis) X(QX_QueryHisExp) X(QX_CountHisExp)                \
  X(QX_CountKstAct) X(QX_GetHisSum) X(QX_GetHisSumExp) X(QX_GetHisSum_EX)                              \
  X(SOE_Write) X(SOE_OpenRST) X(SOE_GetNext) X(SOE_MoveFirst) X(SOE_CloseRST) X(SOE_ClearAllRST)      \
  X(QX_ctrl) X(Heart_TestConnect) X(QX_GetSysInfo) X(QX_VolLoad) X(QX_VolDown) X(QX_VolGetTab)        \
  X(QXK_WriteHisBaseYbVals) X(QXK_GetHisBaseYbVal) X(QXK_VarBakRead) X(QXK_VarBakWrite)               \
  X(QXK_SoeBakWrite) X(QXK_SoeGetNextForBak)                                                           \
  X(user_f001)

struct Qel4Api {
#define QEL4API_MEMBER(name) decltype(&::name) name = nullptr;
  QEL4API_EXPORTS(QEL4API_MEMBER)
#undef QEL4API_MEMBER

  void* lib = nullptr;

  // Loads the library and binds every export; false with the first missing
  // name (or the loader's message) in `missing`.
  bool Load(const char* path, std::string* missing) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      *missing = dlerror();
      return false;
    }
#define QEL4API_BIND(name)                                                \
  name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));        \
  if (name == nullptr) {                                                  \
    *missing = #name;                                                     \
    return false;                                                         \
  }
    QEL4API_EXPORTS(QEL4API_BIND)
#undef QEL4API_BIND
    return true;
  }
  ~Qel4Api() {
    if (lib != nullptr) dlclose(lib);
  }
};

// The library of this build (QEL4API_PATH), loaded once per test program; a
// library that does not load fails the test that asked for it.
inline Qel4Api& Api() {
  static Qel4Api api;
  static bool loaded = false;
  if (!loaded) {
    std::string missing;
    loaded = api.Load(QEL4API_PATH, &missing);
    if (!loaded) ADD_FAILURE() << "qel4api: " << missing;
  }
  return api;
}

// Adds, through the administrator's handle, a role "control" with the read
// and control rights and an enabled operator of that role (the
// administrators' role lacks the control right); the first failing answer,
// or RC_OK.
inline int AddControlOperator(QX_HANDLE admin, const char* name, const char* password) {
  ActRecord role;
  memset(&role, 0, sizeof(role));
  strcpy(role.name, "control");
  role.rights = RIGHT_READ | RIGHT_CTRL;
  if (const int rc = Api().QX_OptAddAct(admin, &role); rc != RC_OK) return rc;
  OptRecord op;
  memset(&op, 0, sizeof(op));
  strncpy(op.name, name, sizeof(op.name) - 1);
  strcpy(op.role, "control");
  Md5String(password, op.digest);
  op.enabled = 1;
  return Api().QX_OptAddOpt(admin, &op);
}
