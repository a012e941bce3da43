// qel4api: the client library of the QEL4 real-time and history database.
// One handle from QX_Create is one connection to one server, used by one
// thread at a time. Every call takes the handle first and returns a
// ResultCode (common/result_codes.h): 0 done, 1 a null handle or required
// pointer or a bad argument, 31 not connected (or the link broke during the
// call), 64 a time outside 2010-01-01 .. 2350-01-01 UTC, otherwise the
// server's status. The caller owns every record and buffer it passes; the
// library keeps no pointer to them after a call returns.
//
// Programs of the suite load the library by name (qel4api.so, or
// qel4api_x64.so for the 64-bit tools) and bind the exports with dlsym; the
// declarations below also serve programs that link it at build time
// (decltype(&QX_ReadReal) gives the type to cast a dlsym result to).
//
// Times are QelTime: signed 64-bit tenths of a second since 1970-01-01 UTC.
#pragma once

#include <cstdint>

#include "common/his_sum_record.h"
#include "common/opt_records.h"
#include "common/qel_types.h"
#include "common/result_codes.h"
#include "common/soe_record.h"
#include "common/sysinfo_records.h"
#include "common/tag_record.h"
#include "common/value_records.h"
#include "common/volume_entry.h"

// The records cross the interface byte for byte.
static_assert(sizeof(t_qeltag) == 256 && sizeof(CBaseVal) == 24 && sizeof(CVarVal) == 1024);
static_assert(sizeof(CNameBaseVal) == 104 && sizeof(CNameVarVal) == 1104);
static_assert(sizeof(OptRecord) == 160 && sizeof(ActRecord) == 128 && sizeof(HisSumRecord) == 88);

#if defined(_WIN32) && !defined(_WIN64)
#define QX_STDCALL __stdcall
#else
#define QX_STDCALL
#endif

#if defined(_WIN32)
#define QX_EXPORT
#else
#define QX_EXPORT __attribute__((visibility("default")))
#endif

// A connection handle; opaque.
typedef void* QX_HANDLE;

// Receives one page of QX_TagQuery (at most 1000 records; also called once
// with 0 records when nothing matches). The records are valid during the call.
typedef void(QX_STDCALL* TagQueryCallback)(const t_qeltag* records, int count, void* user);

extern "C" {

// ---- handles, connection ---------------------------------------------------------
// A new, not connected handle; null when memory is short.
QX_EXPORT QX_HANDLE QX_STDCALL QX_Create(void);
// Closes the connection and releases the handle.
QX_EXPORT int QX_STDCALL QX_Destory(QX_HANDLE h);
// Connects to a dotted-decimal IPv4 address (at most 5 s) and logs in. Login
// refusals: 32 no role, 33 no such user, 34 wrong password, 40 disabled. A
// connected handle answers 0 at once whatever the arguments.
QX_EXPORT int QX_STDCALL QX_Connect(QX_HANDLE h, const char* address, short port, const char* user,
                                    const char* password);
QX_EXPORT int QX_STDCALL QX_DisConnnect(QX_HANDLE h);
// connected = 1 when the handle is connected and logged in, else 0.
QX_EXPORT int QX_STDCALL QX_IsConnnect(QX_HANDLE h, int* connected);

// ---- tags -------------------------------------------------------------------------
// Creates a tag or changes the attributes of an existing one named by
// modifyMask (TM_* of common/tag_record.h). The record's text fields are
// normalised in place; outcome = 0 same, 1 changed, 2 created; on success
// the record is replaced by the server's (tag id filled in).
QX_EXPORT int QX_STDCALL QX_TagInport(QX_HANDLE h, uint32_t modifyMask, t_qeltag* record, uint8_t* outcome);
// Pages through the tags matching both patterns ('*' and '?' wildcards,
// empty or "*" for all), type and kind (-1 any), calling back once per page.
QX_EXPORT int QX_STDCALL QX_TagQuery(QX_HANDLE h, const char* namePattern, const char* descPattern, int type,
                                     int kind, TagQueryCallback callback, void* user);
// Fills the record of the tag whose name it carries (48 when there is none).
QX_EXPORT int QX_STDCALL QX_TagGetAttr(QX_HANDLE h, t_qeltag* record);
QX_EXPORT int QX_STDCALL QX_TagDel(QX_HANDLE h, const char* name);

// ---- operators and roles ------------------------------------------------------------
// Adds a role, or changes the description and rights of an existing one.
QX_EXPORT int QX_STDCALL QX_OptAddAct(QX_HANDLE h, const ActRecord* role);
QX_EXPORT int QX_STDCALL QX_OptDelAct(QX_HANDLE h, const char* role);
// Adds an operator (digest = Md5String of the password), or changes the role,
// description and enabled flag of an existing one (its password stays).
QX_EXPORT int QX_STDCALL QX_OptAddOpt(QX_HANDLE h, const OptRecord* op);
QX_EXPORT int QX_STDCALL QX_OptDelOpt(QX_HANDLE h, const char* user);
QX_EXPORT int QX_STDCALL QX_OptModPass(QX_HANDLE h, const char* user, const char* oldPassword,
                                       const char* newPassword);
// Copies at most max records; count = records copied.
QX_EXPORT int QX_STDCALL QX_OptGetActors(QX_HANDLE h, ActRecord* buffer, int max, int* count);
QX_EXPORT int QX_STDCALL QX_OptGetOperators(QX_HANDLE h, OptRecord* buffer, int max, int* count);

// ---- current values ---------------------------------------------------------------------
// Batches of any size (sent in chunks); each record's status byte receives
// its own result. The names are normalised in place (byte 79 NUL, zeros
// after the end). A failing chunk ends the call; earlier chunks are done.
QX_EXPORT int QX_STDCALL QX_ReadReal(QX_HANDLE h, CNameBaseVal* records, int count);
QX_EXPORT int QX_STDCALL QX_WriteReal(QX_HANDLE h, CNameBaseVal* records, int count);
// Writes history samples (the tags must keep history).
QX_EXPORT int QX_STDCALL QX_WriteHis(QX_HANDLE h, CNameBaseVal* records, int count);
QX_EXPORT int QX_STDCALL QX_ReadRealVars(QX_HANDLE h, CNameVarVal* records, int count);
// String and blob values of one tag: data of 1 to 1000 bytes.
QX_EXPORT int QX_STDCALL QX_ReadRealVar(QX_HANDLE h, const char* name, CVarVal* out);
QX_EXPORT int QX_STDCALL QX_WriteRealVar(QX_HANDLE h, const char* name, int type, int reserved, QelTime t,
                                         int quality, const void* data, int length);
QX_EXPORT int QX_STDCALL QX_WriteHisVar(QX_HANDLE h, const char* name, int type, int reserved, QelTime t,
                                        int quality, const void* data, int length);
QX_EXPORT int QX_STDCALL QX_ReadHisVar(QX_HANDLE h, const char* name, QelTime t, int mode, CVarVal* out);

// ---- history ---------------------------------------------------------------------------
// Samples of t0 <= time < t1, raw (step 0) or one per step, at most max.
// done = 1 only when every sample of the range was delivered; a read cut off
// by max or by a failing page leaves done = 0 (the result is 0 when some
// samples were delivered, else the failure).
QX_EXPORT int QX_STDCALL QX_ReadHis(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step,
                                    int mode, CBaseVal* out, int max, int* count, int* done);
// The same, keeping only samples for which the expression holds.
QX_EXPORT int QX_STDCALL QX_QueryHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0,
                                        QelTime t1, QelTime step, int mode, CBaseVal* out, int max, int* count,
                                        int* done);
// The value of every item's tag at time t (interpolated / as stored).
QX_EXPORT int QX_STDCALL QX_ReadHis_EX(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count);
QX_EXPORT int QX_STDCALL QX_ReadOrigHis(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count, int mode);
// How long (tenths of a second) and how often the expression held.
QX_EXPORT int QX_STDCALL QX_CountHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0, QelTime t1,
                                        int64_t* seconds, int* count);
// Switches of a two-state tag to valueB and to valueA.
QX_EXPORT int QX_STDCALL QX_CountKstAct(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, int valueA,
                                        int valueB, int* countB, int* countA);
QX_EXPORT int QX_STDCALL QX_GetHisSum(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, CBaseVal* min,
                                      CBaseVal* max, double* average, double* sum, int* count);
QX_EXPORT int QX_STDCALL QX_GetHisSumExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0,
                                         QelTime t1, CBaseVal* min, CBaseVal* max, double* average, double* sum,
                                         int* count);
// One record per step interval of t0..t1, at most max.
QX_EXPORT int QX_STDCALL QX_GetHisSum_EX(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step,
                                         HisSumRecord* out, int max, int* count);

// ---- SOE records and record sets ---------------------------------------------------
// Stores one record (the server gives it its key).
QX_EXPORT int QX_STDCALL SOE_Write(QX_HANDLE h, const SoeRecord* record);
// Opens one of the handle's 16 record sets over t0..t1 (filter may be null);
// rst = its index, -1 on failure (130 all in use, 131 bad range or filter).
QX_EXPORT int QX_STDCALL SOE_OpenRST(QX_HANDLE h, QelTime t0, QelTime t1, const char* filter, int* rst);
// The next record of the set; 67 after the last, 129 for a bad set.
QX_EXPORT int QX_STDCALL SOE_GetNext(QX_HANDLE h, int rst, SoeRecord* out);
QX_EXPORT int QX_STDCALL SOE_MoveFirst(QX_HANDLE h, int rst);
QX_EXPORT int QX_STDCALL SOE_CloseRST(QX_HANDLE h, int rst);
QX_EXPORT int QX_STDCALL SOE_ClearAllRST(QX_HANDLE h);

// ---- control, heartbeat, server information, volumes ----------------------------------
// Passes a control command through the server to the control service at
// address:port (UDP) and returns the far side's result (101 no answer,
// 254 damaged answer). outByte, outText (96 bytes), outWord and outData
// (400 bytes) may be null.
QX_EXPORT int QX_STDCALL QX_ctrl(QX_HANDLE h, const char* address, uint16_t port, const char* device,
                                 const char* tag, int kind, int dataLength, const void* data, uint8_t* outByte,
                                 char* outText, int* outWord, uint8_t* outData);
// 0 when the server answered, 1 no answer in time, 31 the link is gone.
QX_EXPORT int QX_STDCALL Heart_TestConnect(QX_HANDLE h);
QX_EXPORT int QX_STDCALL QX_GetSysInfo(QX_HANDLE h, int* word1, int* word2, int* word3, int* word4,
                                       ConnInfoEntry* buffer, int max, int* count);
// The result of loading / unloading the data volume of month YYYYMM.
QX_EXPORT int QX_STDCALL QX_VolLoad(QX_HANDLE h, int volumeNumber);
QX_EXPORT int QX_STDCALL QX_VolDown(QX_HANDLE h, int volumeNumber);
QX_EXPORT int QX_STDCALL QX_VolGetTab(QX_HANDLE h, VolumeEntry* buffer, int max, int* count);

// ---- backup transfers -------------------------------------------------------------------
// Stored samples written as they are (chunks of 1024); result = the time of
// the last sample stored.
QX_EXPORT int QX_STDCALL QXK_WriteHisBaseYbVals(QX_HANDLE h, const char* name, const CBaseVal* samples, int count,
                                                int64_t* result);
// Stored numeric samples from t on, at most max.
QX_EXPORT int QX_STDCALL QXK_GetHisBaseYbVal(QX_HANDLE h, const char* name, QelTime t, CBaseVal* out, int max,
                                             int* count);
// Stored string/blob items from t on (at most 32 a call) and their writing
// (at most 32 items a call; result = items stored).
QX_EXPORT int QX_STDCALL QXK_VarBakRead(QX_HANDLE h, const char* name, QelTime t, CVarVal* out, int max, int* count);
QX_EXPORT int QX_STDCALL QXK_VarBakWrite(QX_HANDLE h, const char* name, const CVarVal* items, int count, int* result);
// Stores a record with its own time and key unless it is stored already.
QX_EXPORT int QX_STDCALL QXK_SoeBakWrite(QX_HANDLE h, const SoeRecord* record);
// The record after (after, key) in the whole store.
QX_EXPORT int QX_STDCALL QXK_SoeGetNextForBak(QX_HANDLE h, QelTime after, uint32_t key, SoeRecord* out);

// ---- authenticity -------------------------------------------------------------------------
// Replaces a 16-byte challenge with the library's answer (common/lib_auth.h).
QX_EXPORT int QX_STDCALL user_f001(uint8_t* buffer);

}  // extern "C"

// The C header installed for programs that link the library
// (include/qel4api.h) declares the same functions over the records above:
// a declaration there that differs from the one here fails to compile.
#define QEL4API_NATIVE_RECORDS 1
#include "clientlib/include/qel4api_c.h"
