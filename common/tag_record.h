// t_qeltag: the 256-byte tag definition record, the same in the main volume,
// on the wire and in every client; TagModifyMask, the attribute mask of the
// tag import command; NormaliseTagRecord, which brings a record into the
// allowed ranges (the server before it stores one, every reader of a tag CSV
// file for each row). Little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/value_records.h"  // kTagNameLen

inline constexpr int kTagDescLen = 80;
inline constexpr int kTagUnitLen = 16;
inline constexpr size_t kTagRecordSize = 256;

// Compression / exception test form (compMode).
enum CompMode : uint8_t {
  COMP_NONE = 0,
  COMP_PERCENT = 1,
  COMP_ABSOLUTE = 2,
};

// Every field sits on its natural alignment, so the layout needs no packing;
// the offsets below are checked one by one.
struct t_qeltag {
  uint32_t id;                     // 0: 0 in a create request
  uint8_t type;                    // 4: ValueType 1..7
  uint8_t kind;                    // 5: tag class 0..3, a search filter only
  uint8_t compMode;                // 6: CompMode
  uint8_t reserved1;               // 7
  float COMPDEV;                   // 8: compression deviation, >= 0
  char name[kTagNameLen];          // 12: key of the name index
  char description[kTagDescLen];   // 92
  char unit[kTagUnitLen];          // 172
  uint8_t precision;               // 188: display digits, for clients
  uint8_t reserved2;               // 189
  uint8_t interpolation;           // 190: 0 off, nonzero on
  uint8_t archive;                 // 191: 0 = the tag keeps no history
  float low;                       // 192: engineering limits, for clients
  float high;                      // 196
  float EXCDEV;                    // 200: 0 <= EXCDEV <= COMPDEV
  int16_t EXCMIN;                  // 204: seconds, 0 <= EXCMIN <= EXCMAX
  int16_t EXCMAX;                  // 206: seconds, 0..600
  int16_t COMPMIN;                 // 208: seconds, 0 <= COMPMIN < COMPMAX
  int16_t COMPMAX;                 // 210: seconds, 300..3600
  uint8_t reserved3[42];           // 212: stored and returned as sent
  uint8_t outcome;                 // 254: import reply: 0 same, 1 changed, 2 created
  uint8_t reserved4;               // 255
};

static_assert(sizeof(t_qeltag) == kTagRecordSize);
static_assert(offsetof(t_qeltag, type) == 4 && offsetof(t_qeltag, compMode) == 6);
static_assert(offsetof(t_qeltag, COMPDEV) == 8 && offsetof(t_qeltag, name) == 12);
static_assert(offsetof(t_qeltag, description) == 92 && offsetof(t_qeltag, unit) == 172);
static_assert(offsetof(t_qeltag, precision) == 188 && offsetof(t_qeltag, interpolation) == 190);
static_assert(offsetof(t_qeltag, archive) == 191 && offsetof(t_qeltag, low) == 192);
static_assert(offsetof(t_qeltag, high) == 196 && offsetof(t_qeltag, EXCDEV) == 200);
static_assert(offsetof(t_qeltag, EXCMIN) == 204 && offsetof(t_qeltag, EXCMAX) == 206);
static_assert(offsetof(t_qeltag, COMPMIN) == 208 && offsetof(t_qeltag, COMPMAX) == 210);
static_assert(offsetof(t_qeltag, reserved3) == 212 && offsetof(t_qeltag, outcome) == 254);

// Attributes of an existing tag that an import request is compared on. Name
// and id never change through it; bit 0x004 and the bits above 0x100 are
// unused, so 0xFFFF compares every attribute that can change.
using TagModifyMask = uint32_t;
inline constexpr TagModifyMask TM_DESC = 0x001;       // description
inline constexpr TagModifyMask TM_UNIT = 0x002;       // unit
inline constexpr TagModifyMask TM_COMP = 0x008;       // compMode, COMPDEV, EXCDEV, EXCMIN/MAX, COMPMIN/MAX
inline constexpr TagModifyMask TM_KIND = 0x010;       // kind
inline constexpr TagModifyMask TM_ARCHIVE = 0x020;    // archive
inline constexpr TagModifyMask TM_PRECISION = 0x040;  // precision
inline constexpr TagModifyMask TM_INTERP = 0x080;     // interpolation
inline constexpr TagModifyMask TM_LIMITS = 0x100;     // low, high

// Forces the text fields' last bytes to NUL and clears everything behind each
// text's end, then clamps deviations and times into their ranges (time fields
// compared as signed 16-bit; a NaN deviation is left as it is). Always true.
bool NormaliseTagRecord(t_qeltag& def);
// The server's callers still use the older spelling; the same function.
inline bool NormalizeTagRecord(t_qeltag& def) { return NormaliseTagRecord(def); }

// Length of a fixed-size text field that may fill its whole width without a
// NUL (records read from disk are not trusted to carry one).
inline size_t FieldLen(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return n;
}
