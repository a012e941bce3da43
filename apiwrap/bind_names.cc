/*
 * Turns the export lists into constant data for binding: a table of name strings indexed by Qx
 * value, and four lists built largely from a shared head and tail. QxName gives the string of one
 * entry, while ToolNames, AcqNames, X64Names and ExtNames hand out views of the static lists,
 * which stay valid for the life of the program.
 */
#include "apiwrap/bind_names.h"

#include <array>

namespace apiwrap {

namespace {

// Filled from the same macro list that declares Qx, so the string at index i belongs to the entry
// of value i; a name added there lands in both.
constexpr const char* kNames[kQxCount] = {
#define APIWRAP_NAME(name) #name,
    APIWRAP_EXPORTS(APIWRAP_NAME)
#undef APIWRAP_NAME
};

// The 43 names of the basic wrapper, in its binding order.
#define APIWRAP_TOOL_HEAD                                                                                    \
  Qx::QX_Create, Qx::QX_Destory, Qx::QX_Connect, Qx::QX_DisConnnect, Qx::QX_IsConnnect, Qx::QX_OptAddAct,   \
      Qx::QX_OptAddOpt, Qx::QX_OptDelAct, Qx::QX_OptDelOpt, Qx::QX_OptModPass, Qx::QX_OptGetActors,          \
      Qx::QX_OptGetOperators, Qx::QX_TagInport, Qx::QX_TagGetAttr, Qx::QX_TagQuery, Qx::QX_TagDel,           \
      Qx::QX_WriteReal, Qx::QX_WriteHis, Qx::QX_WriteRealVar, Qx::QX_WriteHisVar, Qx::QX_ReadReal,           \
      Qx::QX_ReadRealVar
// The split marks the place of QX_ReadRealVars: 22 head names, that one and 20 tail names make 43,
// and leaving it out makes 42.
#define APIWRAP_TOOL_TAIL                                                                                    \
  Qx::QX_ReadHis, Qx::QX_ReadHis_EX, Qx::QX_ReadHisVar, Qx::QX_GetHisSum, Qx::QX_GetHisSumExp,               \
      Qx::QX_GetHisSum_EX, Qx::QX_QueryHisExp, Qx::QX_CountHisExp, Qx::QX_CountKstAct, Qx::QX_VolLoad,        \
      Qx::QX_VolDown, Qx::QX_VolGetTab, Qx::QX_ctrl, Qx::QX_ReadOrigHis, Qx::SOE_Write, Qx::SOE_OpenRST,      \
      Qx::SOE_GetNext, Qx::SOE_MoveFirst, Qx::SOE_CloseRST, Qx::SOE_ClearAllRST

constexpr Qx kTool[] = {APIWRAP_TOOL_HEAD, Qx::QX_ReadRealVars, APIWRAP_TOOL_TAIL};
constexpr Qx kAcq[] = {APIWRAP_TOOL_HEAD, APIWRAP_TOOL_TAIL};
constexpr Qx kX64[] = {APIWRAP_TOOL_HEAD,           Qx::QX_ReadRealVars,         APIWRAP_TOOL_TAIL,
                       Qx::Heart_TestConnect,       Qx::QXK_WriteHisBaseYbVals, Qx::QXK_GetHisBaseYbVal,
                       Qx::QXK_VarBakRead,          Qx::QXK_VarBakWrite,         Qx::QXK_SoeBakWrite,
                       Qx::QXK_SoeGetNextForBak};
// The graphics hosts bind QX_ReadOrigHis right after the statistics.
constexpr Qx kExt[] = {
    APIWRAP_TOOL_HEAD,  Qx::QX_ReadRealVars, Qx::QX_ReadHis,     Qx::QX_ReadHis_EX,  Qx::QX_ReadHisVar,
    Qx::QX_GetHisSum,   Qx::QX_GetHisSumExp, Qx::QX_GetHisSum_EX, Qx::QX_ReadOrigHis, Qx::QX_QueryHisExp,
    Qx::QX_CountHisExp, Qx::QX_CountKstAct,  Qx::QX_VolLoad,     Qx::QX_VolDown,     Qx::QX_VolGetTab,
    Qx::QX_ctrl,        Qx::SOE_Write,       Qx::SOE_OpenRST,    Qx::SOE_GetNext,    Qx::SOE_MoveFirst,
    Qx::SOE_CloseRST,   Qx::SOE_ClearAllRST, Qx::user_f001,      Qx::Heart_TestConnect};

#undef APIWRAP_TOOL_HEAD
#undef APIWRAP_TOOL_TAIL

// Catches a dropped or extra name by count alone; a changed order, or one name put in another's
// place, still compiles.
static_assert(std::size(kTool) == 43 && std::size(kAcq) == 42 && std::size(kX64) == 50 && std::size(kExt) == 45);

}  // namespace

const char* QxName(Qx e) {
  // A negative value turns into a huge size_t, so the single test below rejects both ends; kCount
  // also gives the empty string.
  const auto i = static_cast<size_t>(e);
  return i < kQxCount ? kNames[i] : "";
}

std::span<const Qx> ToolNames() { return kTool; }
std::span<const Qx> AcqNames() { return kAcq; }
std::span<const Qx> X64Names() { return kX64; }
std::span<const Qx> ExtNames() { return kExt; }

}  // namespace apiwrap
