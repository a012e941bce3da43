// CVolDb: the tools' state file (mirrex.pgf / stowex.pgf) on CPgFile64:
// the checked header, creation of a new file and the per-tag record slots.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/common/pg_file64.h"
#include "tools/common/state_records.h"

namespace tools {

// Results of OpenExisting / CreateNew.
enum VolDbResult : int {
  kVolOk = 0,
  kVolBadHeader = 2,
  kVolBadPath = 4,
  kVolNoSpace = 6,
  kVolIoError = 7,
};

// The three words a new header is made from; injectable for golden tests.
struct HeaderSeed {
  uint32_t tick;
  uint32_t time;
  uint32_t random;
};
using HeaderSeedFn = std::function<HeaderSeed()>;

// The banner of each kind, exactly as it goes into bytes 0..63.
const char* StateBanner(ToolKind kind);
uint32_t StateMagic(ToolKind kind);

class CVolDb : public CPgFile64 {
 public:
  explicit CVolDb(ToolKind kind);
  ~CVolDb() override;

  int OpenExisting(const char* path, Cpc_PageCache* cache);
  // The new file is made under a temporary name, written whole, synced and
  // renamed into place, so an interrupted creation leaves no state file.
  int CreateNew(const char* path, Cpc_PageCache* cache);
  void MakeHeader();

  int WriteRecord(int slot, const TagProgressRecord& record);
  int ClearRecord(int slot);

  // Replaces the whole file by a copy whose pages [first, first+count) are
  // `pages`: temporary file, sync, rename, then it is the open file. Used
  // for changes that cannot be written in place without a window in which
  // the file is wrong.
  int ReplacePages(int first, int count, const void* pages);

  const StateFileHeader& Header() const { return header_; }
  ToolKind Kind() const { return kind_; }

  // Header words for new files (null restores the system clock and PRNG).
  static void SetHeaderSeed(HeaderSeedFn fn);

 private:
  int CreateFail(const std::string& tmp);

  ToolKind kind_;
  StateFileHeader header_{};
};

// Where the header is valid for the kind.
bool HeaderValid(const StateFileHeader& h, ToolKind kind);
std::string TempPathOf(const std::string& path);

}  // namespace tools
