// Records of the tools' state files (mirrex.pgf, stowex.pgf): a file of
// 4096-byte pages holding a checked header, the connection settings, the
// SOE transfer position, the sync tool's job table and one progress record
// per tag. Little-endian, byte-exact; every size is checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qel_types.h"

namespace tools {

inline constexpr int kStatePageSize = 4096;
inline constexpr int kStatePageCount = 3216;          // a new file: 13,172,736 bytes
inline constexpr int64_t kStateFileBytes = int64_t{kStatePageCount} * kStatePageSize;
inline constexpr int kConfigPage = 1;
inline constexpr int kSoePage = 2;
inline constexpr int kJobPage = 3;                    // pages 3 and 4
inline constexpr int kRecordFirstPage = 6;            // pages 6..3205
inline constexpr int kRecordSlots = 102400;
inline constexpr int kRecordsPerPage = kStatePageSize / 128;
inline constexpr QelTime kQelTime2010 = 12623040000LL;  // 2010-01-01 00:00:00 UTC

// Which tool a state file belongs to; they differ in banner and magic.
enum class ToolKind { kMirrex, kStowex };

inline constexpr uint32_t kMirrexMagic = 0xA6DC575Bu;
inline constexpr uint32_t kStowexMagic = 0x96DB57B4u;

struct StateFileHeader {
  char banner[64];      // 0: never checked
  uint8_t zero1[32];    // 64
  uint32_t tick;        // 96: milliseconds since start-up at creation
  uint32_t created;     // 100: seconds since 1970, low 32 bits
  uint32_t magic;       // 104
  uint32_t check;       // 108: created XOR random
  uint32_t random;      // 112
  uint32_t refused;     // 116: nonzero -> the file is refused
  uint32_t crc;         // 120: CRC-32 of bytes 96..119
  uint32_t zero2;       // 124
};
static_assert(sizeof(StateFileHeader) == 128);
static_assert(offsetof(StateFileHeader, tick) == 96 && offsetof(StateFileHeader, magic) == 104 &&
              offsetof(StateFileHeader, refused) == 116 && offsetof(StateFileHeader, crc) == 120);

inline constexpr uint16_t kDefaultPort = 19088;
inline constexpr uint16_t kDefaultInterval = 5;

// Page 1. Texts NUL-terminated GBK; the password fields are stored in
// protected form (common/con_pass.h) and held in memory as text.
struct TransferConfig {
  char srcAddr[16];   // 0
  char srcUser[16];   // 16
  char srcPass[16];   // 32
  char dstAddr[16];   // 48
  char dstUser[16];   // 64
  char dstPass[16];   // 80
  uint16_t srcPort;   // 96
  uint16_t dstPort;   // 98
  uint16_t interval;  // 100: minutes, backup tool only
  uint8_t zero[26];   // 102
};
static_assert(sizeof(TransferConfig) == 128);
static_assert(offsetof(TransferConfig, dstAddr) == 48 && offsetof(TransferConfig, dstPass) == 80 &&
              offsetof(TransferConfig, srcPort) == 96 && offsetof(TransferConfig, interval) == 100);

// Ends the address and user texts of settings read from a file within
// their fields: a text that fills all 16 bytes keeps its first 15, so none
// runs on into the field behind it (a password among them). The password
// fields are rebuilt from their stored form by whoever reads them.
inline void EndTextsInFields(TransferConfig* c) {
  for (char* field : {c->srcAddr, c->srcUser, c->dstAddr, c->dstUser}) field[sizeof(c->srcAddr) - 1] = '\0';
}

// Page 2, bytes 0..23.
struct SoeProgress {
  QelTime position;     // 0: time of the last SOE record copied
  uint32_t index;       // 8: its index word
  uint32_t caughtUp;    // 12
  int64_t lastSoeTime;  // 16: seconds since 1970
};
static_assert(sizeof(SoeProgress) == 24);

enum SyncJobState : uint32_t { kJobPending = 0, kJobPaused = 1, kJobRunning = 2, kJobDone = 3 };

struct SyncJob {
  uint32_t id;         // 0
  uint32_t state;      // 4: SyncJobState
  int64_t start;       // 8: seconds since 1970
  int64_t end;         // 16
  int64_t stateTime;   // 24: seconds since 1970 of the last state change
};
static_assert(sizeof(SyncJob) == 32);

inline constexpr int kMaxJobs = 255;

// Pages 3 and 4 (8192 bytes).
struct SyncJobTable {
  uint32_t count;      // 0
  uint32_t nextId;     // 4
  uint8_t zero[24];    // 8
  SyncJob jobs[kMaxJobs];  // 32
};
static_assert(sizeof(SyncJobTable) == 8192);
static_assert(offsetof(SyncJobTable, jobs) == 32);

// One slot of pages 6..3205; a first byte of zero marks an empty slot. The
// sync tool uses caughtUp, the backup tool lastPass and valueKind.
struct TagProgressRecord {
  char name[80];        // 0
  QelTime progress;     // 80: last sample or item copied
  int64_t lastPass;     // 88: backup: seconds since 1970 of the last catch-up, 0 = due
  uint32_t caughtUp;    // 96: sync: the tag reached the job's end
  uint32_t valueKind;   // 100: backup: 1 for STRING or BLOB
  uint8_t zero[24];     // 104
};
static_assert(sizeof(TagProgressRecord) == 128);
static_assert(offsetof(TagProgressRecord, progress) == 80 && offsetof(TagProgressRecord, lastPass) == 88 &&
              offsetof(TagProgressRecord, caughtUp) == 96 && offsetof(TagProgressRecord, valueKind) == 100);

}  // namespace tools
