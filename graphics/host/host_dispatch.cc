/*
 * Serves requests that arrive as a window message carrying a record. DispatchHostRequest checks
 * the record and its code, wraps the argument block in Slots and lets Serve call the matching API
 * function; codes Serve does not list go on to Local, which works on the project's tags and
 * values. The outcome travels in the record, as nResult and dwAck, and not in the message result,
 * which is 0 on every path.
 */
#include "graphics/host/host_dispatch.h"

#include <type_traits>

namespace {

using apiwrap::ext::CQelApi;

// The argument block of a request, read slot by slot as the sender filled
// it: 32-bit arguments from the low four bytes, times and pointers whole,
// the port from the low two bytes.
class Slots {
 public:
  // Keeps only the pointer, so the block must outlive this object. The indexes are not checked;
  // each case below has to use the slots its code defines.
  explicit Slots(const HmiArgBlock* block) : b_(block) {}
  template <class T>
  T* Ptr(int i) const {
    return HmiSlotAsPtr<T>(b_->slot[i]);
  }
  int32_t Int(int i) const { return HmiSlotAsInt(b_->slot[i]); }
  QelTime Time(int i) const { return static_cast<QelTime>(b_->slot[i]); }
  uint16_t Port(int i) const { return static_cast<uint16_t>(b_->slot[i] & 0xFFFF); }
  const char* Text(int i) const { return Ptr<const char>(i); }

 private:
  const HmiArgBlock* b_;
};

// Requests answered from the project's own data. Without a project, each of them fails with 1.
int Local(int32_t code, const Slots& s, CPrjData* prj) {
  if (prj == nullptr) return 1;
  switch (code) {
    case HSV_LOCALTAGDEF: return prj->tags.GetDef(s.Int(0), s.Ptr<t_localtag>(1));
    // The value store returns 1 for success, while a request reports 0 for success, so the result
    // is turned round here and in the three cases below. GetDef's result above is passed on
    // unchanged.
    case HSV_WRITELOCALVAL: return prj->values.SetNumVal(s.Text(0), s.Ptr<const CBaseVal>(1)) == 1 ? 0 : 1;
    case HSV_WRITELOCALVAR: return prj->values.SetVarVal(s.Text(0), s.Ptr<const CVarVal>(1)) == 1 ? 0 : 1;
    case HSV_READLOCALVAL: return prj->values.GetNumVal(s.Text(0), s.Ptr<CBaseVal>(1)) == 1 ? 0 : 1;
    case HSV_READLOCALVAR: return prj->values.GetVarVal(s.Text(0), s.Ptr<CVarVal>(1)) == 1 ? 0 : 1;
    default: return 1;
  }
}

// The slot numbers and types in each case are the contract with the sender: a wrong index or type
// still compiles but reads another argument.
int Serve(int32_t code, const Slots& s, CQelApi& api, CPrjData* prj) {
  switch (code) {
    case HSV_TAGGETATTR: return api.TagGetAttr(s.Ptr<t_qeltag>(0));
    case HSV_TAGQUERY:
      // TagQueryCallback is itself a pointer type and Ptr adds a pointer, so one level is taken
      // off first.
      return api.TagQuery(s.Text(0), s.Text(1), s.Int(2), s.Int(3), s.Ptr<std::remove_pointer_t<TagQueryCallback>>(4),
                          s.Ptr<void>(5));
    case HSV_READREAL: return api.ReadReal(s.Ptr<CNameBaseVal>(0), s.Int(1));
    case HSV_READREALVAR: return api.ReadRealVar(s.Text(0), s.Ptr<CVarVal>(1));
    case HSV_READHIS:
      return api.ReadHis(s.Text(0), s.Time(1), s.Time(2), s.Time(3), s.Int(4), s.Ptr<CBaseVal>(5), s.Int(6),
                         s.Ptr<int>(7), s.Ptr<int>(8));
    case HSV_READHIS_EX: return api.ReadHis_EX(s.Ptr<CNameBaseVal>(0), s.Time(1), s.Int(2));
    case HSV_QUERYHISEXP:
      return api.QueryHisExp(s.Text(0), s.Text(1), s.Time(2), s.Time(3), s.Time(4), s.Int(5), s.Ptr<CBaseVal>(6),
                             s.Int(7), s.Ptr<int>(8), s.Ptr<int>(9));
    case HSV_READORIGHIS: return api.ReadOrigHis(s.Ptr<CNameBaseVal>(0), s.Time(1), s.Int(2), s.Int(3));
    case HSV_GETHISSUM:
      return api.GetHisSum(s.Text(0), s.Time(1), s.Time(2), s.Ptr<CBaseVal>(3), s.Ptr<CBaseVal>(4),
                           s.Ptr<double>(5), s.Ptr<double>(6), s.Ptr<int>(7));
    case HSV_GETHISSUM_EX:
      return api.GetHisSum_EX(s.Text(0), s.Time(1), s.Time(2), s.Time(3), s.Ptr<HisSumRecord>(4), s.Int(5),
                              s.Ptr<int>(6));
    case HSV_GETHISSUMEXP:
      return api.GetHisSumExp(s.Text(0), s.Text(1), s.Time(2), s.Time(3), s.Ptr<CBaseVal>(4), s.Ptr<CBaseVal>(5),
                              s.Ptr<double>(6), s.Ptr<double>(7), s.Ptr<int>(8));
    case HSV_READHISVAR: return api.ReadHisVar(s.Text(0), s.Time(1), s.Int(2), s.Ptr<CVarVal>(3));
    case HSV_COUNTHISEXP:
      return api.CountHisExp(s.Text(0), s.Text(1), s.Time(2), s.Time(3), s.Ptr<int64_t>(4), s.Ptr<int>(5));
    case HSV_COUNTKSTACT:
      return api.CountKstAct(s.Text(0), s.Time(1), s.Time(2), s.Int(3), s.Int(4), s.Ptr<int>(5), s.Ptr<int>(6));
    case HSV_SOEWRITE: return api.SoeWrite(s.Ptr<const SoeRecord>(0));
    case HSV_SOEOPENRST: return api.SoeOpenRST(s.Time(0), s.Time(1), s.Text(2), s.Ptr<int>(3));
    case HSV_SOEGETNEXT: return api.SoeGetNext(s.Int(0), s.Ptr<SoeRecord>(1));
    case HSV_SOEMOVEFIRST: return api.SoeMoveFirst(s.Int(0));
    case HSV_SOECLOSERST: return api.SoeCloseRST(s.Int(0));
    case HSV_SOECLEARALLRST: return api.SoeClearAllRST();
    case HSV_CTRL:
      return api.Ctrl(s.Text(0), s.Port(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5), s.Ptr<const void>(6),
                      s.Ptr<uint8_t>(7), s.Ptr<char>(8), s.Ptr<int>(9), s.Ptr<uint8_t>(10));
    case HSV_TESTCONNECT: return api.HeartTestConnect();
    case HSV_READREALVARS: return api.ReadRealVars(s.Ptr<CNameVarVal>(0), s.Int(1));
    default: return Local(code, s, prj);
  }
}

}  // namespace

// A plain range test, so the codes must stay contiguous between these two ends. A code inside the
// range that no case handles ends in Local and gets 1.
bool IsHostServiceCode(int32_t code) { return code >= HSV_TAGGETATTR && code <= HSV_READLOCALVAR; }

LRESULT DispatchHostRequest(const HostContext& ctx, WPARAM wParam, LPARAM lParam) {
  // Without an API nothing is touched, so the record keeps whatever acknowledgement the sender put
  // there.
  if (ctx.api == nullptr) return 0;
  HmiRequest* rec = HmiRequestFrom(wParam, lParam);
  if (rec == nullptr) return 0;
  if (!IsHostServiceCode(rec->nCode)) {
    // A foreign code is marked as not acknowledged, and nResult is left alone.
    rec->dwAck = 0;
    return 0;
  }
  const auto* block = reinterpret_cast<const HmiArgBlock*>(rec->pArg);
  // Every code but these two reads its arguments from the block.
  const bool no_slots = rec->nCode == HSV_SOECLEARALLRST || rec->nCode == HSV_TESTCONNECT;
  if (block == nullptr && !no_slots) {
    // Missing arguments count as a served request that failed: the result is 1 and the
    // acknowledgement below is still set.
    rec->nResult = 1;
  } else {
    // Gives Slots a zeroed block to point at for the two codes that take no arguments.
    static const HmiArgBlock kNone{};
    rec->nResult = Serve(rec->nCode, Slots(block != nullptr ? block : &kNone), *ctx.api, ctx.prj);
  }
  // Set after nResult, and for failed calls too: it says that the request was handled, while
  // nResult says how it went.
  rec->dwAck = HMIREQ_ACK;
  return 0;
}
