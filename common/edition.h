// The one table of edition constants. The full edition (qel4ux64, qel4srv)
// and the small edition (qel4m) are the same server built with these two
// columns; code takes its numbers from here, never from scattered tests.
#pragma once

#include <cstdint>

struct EditionTable {
  const char* program;      // program / deliverable name
  const char* file_prefix;  // "qe" or "qm": main, data and SOE volume names
  const char* ini_name;     // settings file name

  // Settings defaults and clamps.
  uint16_t tcpport;
  int32_t cachesize_def, cachesize_min, cachesize_max;        // MB
  int32_t read_ahead_pages_def, read_ahead_pages_min, read_ahead_pages_max;
  int32_t read_ahead_buf_def, read_ahead_buf_min, read_ahead_buf_max;  // MB
  uint32_t shutdown_def, shutdown_min, shutdown_max;           // ms

  // In-memory hash tables of the tag name index and the real-time tag table.
  uint32_t tag_buckets;

  // Main volume.
  uint32_t main_magic;
  uint32_t main_pages;            // pages at creation
  uint32_t latest_first_page;     // latest-volume table
  uint32_t latest_capacity;
  uint32_t latest_buckets;
  uint32_t tagdef_first_page;     // tag definition table
  uint32_t tagdef_capacity;
  uint32_t tagdef_buckets;

  // Data volumes.
  uint32_t data_magic;
  uint32_t data_pages;            // pages at creation
  uint32_t data_grow_pages;       // pages added per growth
  uint32_t dir_slots;             // tag directory slots (home + overflow)
  uint32_t dir_home_slots;        // home slot = tag id mod this
  uint32_t first_his_page;        // first page after the reserved area
  int32_t data_open_min_year;     // oldest year whose data volume may be opened

  // SOE volume.
  uint32_t soe_magic;
};

inline constexpr EditionTable kFullEdition{
    "qel4ux64", "qe", "qel4.ini",
    16088,
    600, 400, 4000,
    6, 4, 8,
    240, 160, 1000,
    20000, 20000, 300000,
    25600,
    0xB355793Du, 7168, 40, 102400, 25600, 240, 102400, 25600,
    0xD7A5595Du, 20480, 10240, 128000, 25600, 17056, 2011,
    0xC7B559ADu,
};

inline constexpr EditionTable kSmallEdition{
    "qel4m", "qm", "qel4m.ini",
    19088,
    400, 160, 640,
    4, 4, 8,
    160, 80, 240,
    60000, 20000, 300000,
    4096,
    0xB355793Fu, 1024, 40, 10240, 2560, 60, 10240, 2560,
    0xD7A5595Fu, 4096, 4096, 12800, 2560, 2656, 1,
    0xC7B559ADu,
};

// The edition this build is: the Linux daemon is the full edition.
inline constexpr const EditionTable& kEdition = kFullEdition;
