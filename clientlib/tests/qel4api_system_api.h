// The SOE, control, information, volume and backup exports of qel4api,
// bound by name from an already loaded library.
#pragma once

#include <dlfcn.h>

#include <string>

#include "clientlib/include/qel4api.h"

#define QEL4API_SYSTEM_EXPORTS(X)                                                                         \
  X(SOE_Write) X(SOE_OpenRST) X(SOE_GetNext) X(SOE_MoveFirst) X(SOE_CloseRST) X(SOE_ClearAllRST)        \
  X(QX_ctrl) X(Heart_TestConnect) X(QX_GetSysInfo) X(QX_VolLoad) X(QX_VolDown) X(QX_VolGetTab)          \
  X(QXK_WriteHisBaseYbVals) X(QXK_GetHisBaseYbVal) X(QXK_VarBakRead) X(QXK_VarBakWrite)                 \
  X(QXK_SoeBakWrite) X(QXK_SoeGetNextForBak)

struct SystemApi {
#define QEL4API_SYS_MEMBER(name) decltype(&::name) name = nullptr;
  QEL4API_SYSTEM_EXPORTS(QEL4API_SYS_MEMBER)
#undef QEL4API_SYS_MEMBER

  // False with the first missing name in `missing`.
  bool Bind(void* lib, std::string* missing) {
#define QEL4API_SYS_BIND(name)                                     \
  name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (name == nullptr) {                                           \
    *missing = #name;                                              \
    return false;                                                  \
  }
    QEL4API_SYSTEM_EXPORTS(QEL4API_SYS_BIND)
#undef QEL4API_SYS_BIND
    return true;
  }
};
