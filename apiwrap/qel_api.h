// CQelApi: a client program's one way to the database server. It loads the
// client library at run time (never linked), binds its exports by name,
// owns the connection handle, remembers who is logged in and holds the
// message texts of the result codes. Every other member forwards the handle
// and its arguments to one export and returns the export's ResultCode as
// it is; a forwarder answers 1 (RC_FAIL) when the library is not loaded,
// there is no handle, its export is not bound or it does not belong to the
// program kind the object was made for.
//
// No lock and no thread: one object per program, called from one thread.
// The graphics hosts use the extended wrapper (apiwrap/qel_api_ext.h), which
// owns one of these (variant kGraphics) and adds its lock and connect
// worker around it.
#pragma once

#include <cstdint>
#include <string>

#include "apiwrap/qel_lib.h"
#include "clientlib/include/qel4api.h"
#include "common/result_codes.h"

namespace apiwrap {

// The kind of program the object serves; it decides the binding list, the
// default library file and the extra members.
enum class QelApiVariant {
  kTool,         // management tool and OPC server: qel4api.so, 43 names
  kAcquisition,  // acquisition program: <program folder>/system/qel4api.so, 42 names,
                 // Destroy, IsConnect(int*), WriteReal, WriteRealVar, SoeWrite
  kX64,          // sync and backup tools: qel4api_x64.so, 50 names, Destroy,
                 // HeartTestConnect and the backup-support forwarders
  kGraphics,     // graphics hosts, inside the extended wrapper: qel4api.so, the
                 // extended list, Destroy, SoeWrite
};

// The library file a program of that kind loads (a bare name means the
// program's own folder).
std::string QelApiLibFor(QelApiVariant variant);

class CQelApi {
 public:
  explicit CQelApi(QelApiVariant variant = QelApiVariant::kTool);
  virtual ~CQelApi();
  CQelApi(const CQelApi&) = delete;
  CQelApi& operator=(const CQelApi&) = delete;

  QelApiVariant Variant() const { return variant_; }

  // 1 when the library is bound (at once, with nothing done, when one is
  // already loaded, whatever the path); 0 for a null path, a path of 260
  // characters or more, or a file that does not load.
  int LoadLib(const char* path);
  // Destroys the handle (which closes its connection) and frees the library.
  void Unload();
  bool Loaded() const { return lib_.Loaded(); }
  // The connection handle; QX_Create is called until it gives one.
  QX_HANDLE Create();
  // Acquisition and 64-bit tools: 0 when there is no handle (or it was
  // destroyed); 1 when the library or QX_Destory is missing.
  int Destroy();

  // Logs in; on 0 `user` becomes the current operator, on anything else the
  // operator is emptied.
  int Connect(const char* ip, uint16_t port, const char* user, const char* password);
  int DisConnect();
  // 1 when the library reports the handle connected, else 0.
  int IsConnect();
  // Acquisition: the raw result of QX_IsConnnect with its flag.
  int IsConnect(int* connected);

  const char* CurrentOperator() const { return operator_; }
  const char* LibPath() const { return lib_.Path(); }
  // The export's entry address, null when unbound.
  void* ProcOf(Qx e) const { return lib_.Proc(e); }

  // dst holds 80 bytes (GBK); 1 for 0 <= code < 256, else 0 with dst empty.
  int GetErrText(int code, char* dst) const;
  // The rights mask as GBK text ("读,写," ...); dst holds `size` bytes.
  static void RightsText(uint32_t rights, char* dst, size_t size);

  int OptAddAct(const ActRecord* role);
  int OptAddOpt(const OptRecord* op);
  int OptDelAct(const char* role);
  int OptDelOpt(const char* user);
  // Changes a password; the old one must match (the library sends digests).
  int OptModPass(const char* user, const char* old_password, const char* new_password);
  int OptGetActors(ActRecord* buffer, int max, int* count);
  int OptGetOperators(OptRecord* buffer, int max, int* count);
  int TagInport(uint32_t modify_mask, t_qeltag* record, uint8_t* outcome);
  int TagDel(const char* name);
  int TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind, TagQueryCallback callback,
               void* user);
  int ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max, int* count,
              int* done);
  // Items the server leaves unfilled read value 0 and status 67 (RC_NO_DATA).
  int ReadHis_EX(CNameBaseVal* items, QelTime t, int n);
  int GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                   double* average, double* sum, int* count);
  int QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out,
                  int max, int* count, int* done);
  int CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration, int* count);
  int CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                  int* count2);
  int VolLoad(int volume);
  int VolDown(int volume);
  int VolGetTab(VolumeEntry* buffer, int max, int* count);
  int ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode);

  // Acquisition program only.
  int WriteReal(CNameBaseVal* records, int count);
  int WriteRealVar(const char* name, int type, int reserved, QelTime t, int quality, const void* data, int length);
  int SoeWrite(const SoeRecord* record);

  // 64-bit tools only; the backup forwarders also answer 1 without a call
  // when a required pointer is null or a required count is 0.
  int HeartTestConnect();
  int WriteHisBaseYbVals(const char* name, const CBaseVal* samples, int n, int64_t* result);
  int GetHisBaseYbVal(const char* name, QelTime from, CBaseVal* out, int max, int* count);
  int VarBakRead(const char* name, QelTime from, CVarVal* out, int max, int* count);
  int VarBakWrite(const char* name, const CVarVal* items, int n, int* result);
  int SoeBakWrite(const SoeRecord* record);
  int SoeGetNextForBak(QelTime after, uint32_t key, SoeRecord* out);

  // Whether a call of export `e` may be made: library loaded, handle
  // present, export bound.
  bool CanCall(Qx e) const { return lib_.Loaded() && handle_ != nullptr && lib_.Proc(e) != nullptr; }
  // The call of export E with the handle and `args`, its result as it is;
  // 1 (RC_FAIL) when it may not be made. For a wrapper's own members.
  template <Qx E, class... A>
  int Forward(A... args) {
    auto fn = Ready<E>();
    return fn != nullptr ? fn(handle_, args...) : RC_FAIL;
  }
  // A bound export without the handle (the library's own checks), or null.
  template <Qx E>
  typename QxFn<E>::type Export() const {
    return lib_.Loaded() ? lib_.Fn<E>() : nullptr;
  }

 private:
  // The export's entry when the call may be made: library loaded, handle
  // present, export bound; else null.
  template <Qx E>
  typename QxFn<E>::type Ready() const {
    if (!lib_.Loaded() || handle_ == nullptr) return nullptr;
    return lib_.Fn<E>();
  }
  bool Is(QelApiVariant v) const { return variant_ == v; }

  const QelApiVariant variant_;
  char operator_[260] = {};
  QelLib lib_;
  QX_HANDLE handle_ = nullptr;
};

}  // namespace apiwrap
