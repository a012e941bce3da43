// The exports of the client library the wrappers bind, and the lists of
// names each kind of program binds, in binding order. A name a program does
// not list stays unbound there, so its forwarder answers 1.
#pragma once

#include <cstddef>
#include <span>

#include "clientlib/include/qel4api.h"

namespace apiwrap {

// Every export any wrapper binds, spelled as exported ("Destory",
// "DisConnnect" and "IsConnnect" included).
#define APIWRAP_EXPORTS(X)                                                                                    \
  X(QX_Create) X(QX_Destory) X(QX_Connect) X(QX_DisConnnect) X(QX_IsConnnect) X(QX_OptAddAct)              \
  X(QX_OptAddOpt) X(QX_OptDelAct) X(QX_OptDelOpt) X(QX_OptModPass) X(QX_OptGetActors) X(QX_OptGetOperators) \
  X(QX_TagInport) X(QX_TagGetAttr) X(QX_TagQuery) X(QX_TagDel) X(QX_WriteReal) X(QX_WriteHis)                \
  X(QX_WriteRealVar) X(QX_WriteHisVar) X(QX_ReadReal) X(QX_ReadRealVar) X(QX_ReadRealVars) X(QX_ReadHis)     \
  X(QX_ReadHis_EX) X(QX_ReadHisVar) X(QX_GetHisSum) X(QX_GetHisSumExp) X(QX_GetHisSum_EX) X(QX_QueryHisExp)  \
  X(QX_CountHisExp) X(QX_CountKstAct) X(QX_VolLoad) X(QX_VolDown) X(QX_VolGetTab) X(QX_ctrl)                 \
  X(QX_ReadOrigHis) X(SOE_Write) X(SOE_OpenRST) X(SOE_GetNext) X(SOE_MoveFirst) X(SOE_CloseRST)              \
  X(SOE_ClearAllRST) X(Heart_TestConnect) X(QXK_WriteHisBaseYbVals) X(QXK_GetHisBaseYbVal)                   \
  X(QXK_VarBakRead) X(QXK_VarBakWrite) X(QXK_SoeBakWrite) X(QXK_SoeGetNextForBak) X(user_f001)

enum class Qx : int {
#define APIWRAP_ENUM(name) name,
  APIWRAP_EXPORTS(APIWRAP_ENUM)
#undef APIWRAP_ENUM
  kCount
};
inline constexpr size_t kQxCount = static_cast<size_t>(Qx::kCount);

// The function type of an export, from the library's own declarations.
template <Qx E>
struct QxFn;
#define APIWRAP_FN(name)          \
  template <>                     \
  struct QxFn<Qx::name> {         \
    using type = decltype(&::name); \
  };
APIWRAP_EXPORTS(APIWRAP_FN)
#undef APIWRAP_FN

// The export's name as the loader looks it up.
const char* QxName(Qx e);

// Binding lists: the management tool and the OPC server (43 names), the
// acquisition program (42: without QX_ReadRealVars), the 64-bit sync and
// backup tools (50: the 43, the heartbeat and the six QXK_ exports) and the
// graphics hosts' extended wrapper (45: with user_f001 and the heartbeat).
std::span<const Qx> ToolNames();
std::span<const Qx> AcqNames();
std::span<const Qx> X64Names();
std::span<const Qx> ExtNames();

}  // namespace apiwrap
