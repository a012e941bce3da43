// VolumeTable: the server's data-volume catalogue as the volume list shows
// it (by number, at most 640 entries), and the checks before a volume is
// loaded or unloaded.
#pragma once

#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/volume_entry.h"

namespace qel4tool {

inline constexpr int kVolumeTableMax = 640;

class VolumeTable {
 public:
  // The library's result; on 0 the entries are those the server sent, in
  // ascending order of their numbers.
  int Refresh(apiwrap::CQelApi& api);
  const std::vector<VolumeEntry>& Entries() const { return entries_; }
  // "ONLINE", "OFFLINE", ... ; empty for an unknown state.
  static std::string StateWord(uint32_t state);
  // Rows "卷标", "文件名", "状态" (GBK).
  static std::string HeadLine();
  static std::string RowLine(const VolumeEntry& e);

  // Empty when the volume may be loaded / unloaded as listed; else the
  // message: "请选择一个卷!" (not listed), "该卷已经是ONLINE(在线状态)!",
  // "该卷不是在线状态,无需再卸载!".
  std::string CheckLoad(int volume) const;
  std::string CheckUnload(int volume) const;

 private:
  const VolumeEntry* Find(int volume) const;
  std::vector<VolumeEntry> entries_;
};

}  // namespace qel4tool
