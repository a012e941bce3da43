/* qel4api.h: the C interface of qel4api.so, the client library of the QEL4
 * real-time and history database. Self-contained (only <stdint.h>), for C99
 * and later and for C++.
 *
 * One handle from QX_Create is one connection to one server, used by one
 * thread at a time. Every call takes the handle first and returns a result
 * code (RC_* below): 0 done, 1 a null handle or required pointer or a bad
 * argument, 31 not connected (or the link broke during the call), 64 a time
 * outside 2010-01-01 .. 2350-01-01 UTC, otherwise the server's status. The
 * caller owns every record and buffer it passes; the library keeps no
 * pointer to them after a call returns.
 *
 * Times are QelTime: signed 64-bit tenths of a second since 1970-01-01 UTC.
 * The records are packed as they cross the wire, little-endian.
 *
 * Linking: pkg-config --cflags --libs qel4api (the library is named exactly
 * qel4api.so, so the linker is given -l:qel4api.so).
 *
 * The library's own sources see these declarations too (through
 * clientlib/include/qel4api.h, with QEL4API_NATIVE_RECORDS defined and the
 * suite's C++ records in place of the ones below), so a declaration here that
 * differs from the library's does not compile; a test compares the records'
 * layout field by field.
 */
#ifndef QEL4API_C_H
#define QEL4API_C_H

#include <stdint.h>

#ifndef QEL4API_NATIVE_RECORDS

typedef int64_t QelTime;

/* Value types of tags and samples. */
enum {
  VT_DIGITAL = 1,
  VT_INT32 = 2,
  VT_FLOAT32 = 3,
  VT_INT64 = 4,
  VT_FLOAT64 = 5,
  VT_STRING = 6,
  VT_BLOB = 7
};

/* Result codes. */
enum {
  RC_OK = 0,
  RC_FAIL = 1,
  RC_EXPR = 16,
  RC_EXPR_VAR = 17,
  RC_EXPR_TAGS = 18,
  RC_NOT_CONNECTED = 31,
  RC_NO_ROLE = 32,
  RC_NO_USER = 33,
  RC_BAD_PASSWORD = 34,
  RC_NO_RIGHT = 35,
  RC_DUP_USER = 36,
  RC_DUP_ROLE = 37,
  RC_ROLE_IN_USE = 38,
  RC_NOT_LOGGED_IN = 39,
  RC_USER_FROZEN = 40,
  RC_USERS_FULL = 41,
  RC_ROLES_FULL = 42,
  RC_NO_TAG = 48,
  RC_NOT_ARCHIVED = 50,
  RC_BAD_TIME = 64,
  RC_BAD_TYPE = 65,
  RC_BAD_QUALITY = 66,
  RC_NO_DATA = 67,
  RC_FAILED = 81,
  RC_VOL_FOREIGN = 82,
  RC_NOT_VOL = 83,
  RC_VOL_IO = 84,
  RC_CTRL_ARGS = 97,
  RC_CTRL_NO_DEVICE = 98,
  RC_CTRL_NO_TAG = 99,
  RC_CTRL_READONLY = 100,
  RC_CTRL_TIMEOUT = 101,
  RC_CTRL_COMM = 102,
  RC_CTRL_DRIVER = 103,
  RC_BAD_RST = 129,
  RC_RST_FULL = 130,
  RC_RST_ARGS = 131,
  RC_BAD_LOGIN_FRAME = 253,
  RC_BAD_FRAME = 254,
  RC_NO_COMMAND = 255
};

/* Rights bits of a role. */
enum { RIGHT_READ = 1, RIGHT_WRITE = 2, RIGHT_TAGCFG = 4, RIGHT_ADMIN = 8, RIGHT_CTRL = 16 };

/* Attributes QX_TagInport changes on an existing tag (modifyMask). */
enum {
  TM_DESC = 0x001,
  TM_UNIT = 0x002,
  TM_COMP = 0x008,
  TM_KIND = 0x010,
  TM_ARCHIVE = 0x020,
  TM_PRECISION = 0x040,
  TM_INTERP = 0x080,
  TM_LIMITS = 0x100
};

/* Compression modes of a tag (t_qeltag.compMode). */
enum { COMP_NONE = 0, COMP_PERCENT = 1, COMP_ABSOLUTE = 2 };

/* A tag definition (256 bytes). */
typedef struct t_qeltag {
  uint32_t id;              /* 0 in a create request */
  uint8_t type;             /* VT_* */
  uint8_t kind;             /* tag class 0..3, a search filter only */
  uint8_t compMode;         /* COMP_* */
  uint8_t reserved1;
  float COMPDEV;            /* compression deviation, >= 0 */
  char name[80];
  char description[80];
  char unit[16];
  uint8_t precision;        /* display digits */
  uint8_t reserved2;
  uint8_t interpolation;    /* 0 off, nonzero on */
  uint8_t archive;          /* 0: the tag keeps no history */
  float low;                /* engineering limits */
  float high;
  float EXCDEV;             /* 0 <= EXCDEV <= COMPDEV */
  int16_t EXCMIN;           /* seconds, 0 <= EXCMIN <= EXCMAX */
  int16_t EXCMAX;           /* seconds, 0..600 */
  int16_t COMPMIN;          /* seconds, 0 <= COMPMIN < COMPMAX */
  int16_t COMPMAX;          /* seconds, 300..3600 */
  uint8_t reserved3[42];
  uint8_t outcome;          /* import reply: 0 same, 1 changed, 2 created */
  uint8_t reserved4;
} t_qeltag;

#pragma pack(push, 1)

/* One numeric sample (24 bytes). */
typedef struct CBaseVal {
  QelTime time;
  union {                   /* DIGITAL/INT32 i32, FLOAT32 f32, INT64 i64, FLOAT64 f64 */
    int32_t i32;
    float f32;
    int64_t i64;
    double f64;
    uint8_t raw[8];
  } value;
  uint8_t type;             /* VT_* */
  uint8_t quality;
  uint8_t status;           /* per-record result of batch calls */
  uint8_t reserved1;
  uint32_t reserved2;
} CBaseVal;

/* One string or blob value (1024 bytes). */
typedef struct CVarVal {
  QelTime time;             /* 0: no value yet */
  uint8_t zero[8];
  uint8_t type;             /* VT_STRING or VT_BLOB */
  uint8_t quality;
  uint8_t reserved[4];
  uint16_t length;          /* at most 1000 (a string at most 999, NUL at data[length]) */
  uint8_t data[1000];
} CVarVal;

typedef struct CNameBaseVal {
  char name[80];
  CBaseVal val;
} CNameBaseVal;

typedef struct CNameVarVal {
  char name[80];
  CVarVal val;
} CNameVarVal;

/* An event record (512 bytes). */
typedef struct SoeRecord {
  QelTime time;
  int32_t key;              /* given by the server; tells apart equal times */
  int32_t type;
  int16_t argtype;
  uint16_t arglen;          /* used bytes of arg, at most 240 */
  uint8_t reserved1[4];
  char src[80];             /* NUL-terminated */
  char des[160];            /* NUL-terminated */
  uint8_t arg[240];
  uint8_t reserved2[8];
} SoeRecord;

#pragma pack(pop)

/* A statistics interval of QX_GetHisSum_EX (88 bytes). */
typedef struct HisSumRecord {
  QelTime start;
  QelTime end;
  int32_t count;
  int32_t zero;
  double average;
  double sum;
  CBaseVal min;
  CBaseVal max;
} HisSumRecord;

/* An operator (160 bytes). */
typedef struct OptRecord {
  char name[16];
  uint8_t digest[16];       /* MD5 of the password text */
  char role[16];
  char description[80];
  int32_t enabled;          /* nonzero: may log in */
  uint8_t reserved[28];
} OptRecord;

/* A role (128 bytes). */
typedef struct ActRecord {
  char name[16];
  char description[80];
  uint32_t rights;          /* RIGHT_* */
  uint8_t reserved[28];
} ActRecord;

/* A connection of QX_GetSysInfo (64 bytes). */
typedef struct ConnInfoEntry {
  uint32_t wid;
  uint16_t port;
  uint16_t zero;
  char peer[16];            /* dotted IPv4 */
  char user[16];
  char role[16];
  uint8_t reserved[8];
} ConnInfoEntry;

/* A volume of QX_VolGetTab (32 bytes). */
typedef struct VolumeEntry {
  uint32_t volume;          /* month YYYYMM */
  uint32_t state;           /* 0 online, 1 offline, 5 failed to open */
  char file_name[24];       /* "qe%d.vol", NUL-padded */
} VolumeEntry;

/* The sizes the wire and the library expect (a negative array size when not). */
typedef char qel4api_size_check[(sizeof(t_qeltag) == 256 && sizeof(CBaseVal) == 24 && sizeof(CVarVal) == 1024 &&
                                 sizeof(CNameBaseVal) == 104 && sizeof(CNameVarVal) == 1104 &&
                                 sizeof(SoeRecord) == 512 && sizeof(HisSumRecord) == 88 &&
                                 sizeof(OptRecord) == 160 && sizeof(ActRecord) == 128 &&
                                 sizeof(ConnInfoEntry) == 64 && sizeof(VolumeEntry) == 32)
                                    ? 1
                                    : -1];

#endif /* QEL4API_NATIVE_RECORDS */

/* A connection handle; opaque. */
typedef void* QX_HANDLE;

/* Receives one page of QX_TagQuery (at most 1000 records; also called once
   with 0 records when nothing matches). The records are valid during the call. */
typedef void (*TagQueryCallback)(const t_qeltag* records, int count, void* user);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles, connection ---- */
/* A new, not connected handle; null when memory is short. */
QX_HANDLE QX_Create(void);
/* Closes the connection and releases the handle. */
int QX_Destory(QX_HANDLE h);
/* Connects to a dotted-decimal IPv4 address (at most 5 s) and logs in. */
int QX_Connect(QX_HANDLE h, const char* address, short port, const char* user, const char* password);
int QX_DisConnnect(QX_HANDLE h);
/* connected = 1 when the handle is connected and logged in, else 0. */
int QX_IsConnnect(QX_HANDLE h, int* connected);

/* ---- tags ---- */
int QX_TagInport(QX_HANDLE h, uint32_t modifyMask, t_qeltag* record, uint8_t* outcome);
int QX_TagQuery(QX_HANDLE h, const char* namePattern, const char* descPattern, int type, int kind,
                TagQueryCallback callback, void* user);
int QX_TagGetAttr(QX_HANDLE h, t_qeltag* record);
int QX_TagDel(QX_HANDLE h, const char* name);

/* ---- operators and roles ---- */
int QX_OptAddAct(QX_HANDLE h, const ActRecord* role);
int QX_OptDelAct(QX_HANDLE h, const char* role);
int QX_OptAddOpt(QX_HANDLE h, const OptRecord* op);
int QX_OptDelOpt(QX_HANDLE h, const char* user);
int QX_OptModPass(QX_HANDLE h, const char* user, const char* oldPassword, const char* newPassword);
int QX_OptGetActors(QX_HANDLE h, ActRecord* buffer, int max, int* count);
int QX_OptGetOperators(QX_HANDLE h, OptRecord* buffer, int max, int* count);

/* ---- current values ---- */
int QX_ReadReal(QX_HANDLE h, CNameBaseVal* records, int count);
int QX_WriteReal(QX_HANDLE h, CNameBaseVal* records, int count);
int QX_WriteHis(QX_HANDLE h, CNameBaseVal* records, int count);
int QX_ReadRealVars(QX_HANDLE h, CNameVarVal* records, int count);
int QX_ReadRealVar(QX_HANDLE h, const char* name, CVarVal* out);
int QX_WriteRealVar(QX_HANDLE h, const char* name, int type, int reserved, QelTime t, int quality, const void* data,
                    int length);
int QX_WriteHisVar(QX_HANDLE h, const char* name, int type, int reserved, QelTime t, int quality, const void* data,
                   int length);
int QX_ReadHisVar(QX_HANDLE h, const char* name, QelTime t, int mode, CVarVal* out);

/* ---- history ---- */
int QX_ReadHis(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out,
               int max, int* count, int* done);
int QX_QueryHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode,
                   CBaseVal* out, int max, int* count, int* done);
int QX_ReadHis_EX(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count);
int QX_ReadOrigHis(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count, int mode);
int QX_CountHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* seconds,
                   int* count);
int QX_CountKstAct(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, int valueA, int valueB, int* countB,
                   int* countA);
int QX_GetHisSum(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                 double* average, double* sum, int* count);
int QX_GetHisSumExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min,
                    CBaseVal* max, double* average, double* sum, int* count);
int QX_GetHisSum_EX(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step, HisSumRecord* out, int max,
                    int* count);

/* ---- SOE records and record sets ---- */
int SOE_Write(QX_HANDLE h, const SoeRecord* record);
int SOE_OpenRST(QX_HANDLE h, QelTime t0, QelTime t1, const char* filter, int* rst);
int SOE_GetNext(QX_HANDLE h, int rst, SoeRecord* out);
int SOE_MoveFirst(QX_HANDLE h, int rst);
int SOE_CloseRST(QX_HANDLE h, int rst);
int SOE_ClearAllRST(QX_HANDLE h);

/* ---- control, heartbeat, server information, volumes ---- */
int QX_ctrl(QX_HANDLE h, const char* address, uint16_t port, const char* device, const char* tag, int kind,
            int dataLength, const void* data, uint8_t* outByte, char* outText, int* outWord, uint8_t* outData);
int Heart_TestConnect(QX_HANDLE h);
int QX_GetSysInfo(QX_HANDLE h, int* word1, int* word2, int* word3, int* word4, ConnInfoEntry* buffer, int max,
                  int* count);
int QX_VolLoad(QX_HANDLE h, int volumeNumber);
int QX_VolDown(QX_HANDLE h, int volumeNumber);
int QX_VolGetTab(QX_HANDLE h, VolumeEntry* buffer, int max, int* count);

/* ---- backup transfers ---- */
int QXK_WriteHisBaseYbVals(QX_HANDLE h, const char* name, const CBaseVal* samples, int count, int64_t* result);
int QXK_GetHisBaseYbVal(QX_HANDLE h, const char* name, QelTime t, CBaseVal* out, int max, int* count);
int QXK_VarBakRead(QX_HANDLE h, const char* name, QelTime t, CVarVal* out, int max, int* count);
int QXK_VarBakWrite(QX_HANDLE h, const char* name, const CVarVal* items, int count, int* result);
int QXK_SoeBakWrite(QX_HANDLE h, const SoeRecord* record);
int QXK_SoeGetNextForBak(QX_HANDLE h, QelTime after, uint32_t key, SoeRecord* out);

/* ---- authenticity ---- */
/* Replaces a 16-byte challenge with the library's answer; needs no handle. */
int user_f001(uint8_t* buffer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL4API_C_H */
