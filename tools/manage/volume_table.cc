/*
 * Keeps a sorted copy of the server's volume list and answers from it whether a volume may be
 * loaded or unloaded. The checks see the state of the last successful Refresh, since a failed one
 * leaves the old entries.
 */
#include "tools/manage/volume_table.h"

#include <algorithm>

#include "tools/manage/tool_texts.h"

namespace qel4tool {

int VolumeTable::Refresh(apiwrap::CQelApi& api) {
  std::vector<VolumeEntry> buf(kVolumeTableMax);
  int count = 0;
  const int rc = api.VolGetTab(buf.data(), kVolumeTableMax, &count);
  if (rc != 0) return rc;
  // The reported count is held to the buffer: 700 becomes 640 and -1 becomes 0.
  buf.resize(static_cast<size_t>(std::clamp(count, 0, kVolumeTableMax)));
  std::stable_sort(buf.begin(), buf.end(), [](const VolumeEntry& a, const VolumeEntry& b) { return a.volume < b.volume; });
  entries_ = std::move(buf);
  return 0;
}

std::string VolumeTable::StateWord(uint32_t state) {
  const char* w = VolStateName(state);
  return w != nullptr ? w : "";
}

std::string VolumeTable::HeadLine() { return Gbk("卷标\t文件名\t状态"); }

std::string VolumeTable::RowLine(const VolumeEntry& e) {
  return Format("%d\t%s\t%s", static_cast<int>(e.volume), VolumeFileName(e).c_str(), StateWord(e.state).c_str());
}

// The pointer refers into entries_ and is valid only until the next successful Refresh.
const VolumeEntry* VolumeTable::Find(int volume) const {
  for (const VolumeEntry& e : entries_)
    if (static_cast<int>(e.volume) == volume) return &e;
  return nullptr;
}

std::string VolumeTable::CheckLoad(int volume) const {
  const VolumeEntry* e = Find(volume);
  if (e == nullptr) return Gbk("请选择一个卷!");
  // An unknown state has an empty word, so it passes here but is refused by CheckUnload.
  if (StateWord(e->state) == "ONLINE") return Gbk("该卷已经是ONLINE(在线状态)!");
  return {};
}

std::string VolumeTable::CheckUnload(int volume) const {
  const VolumeEntry* e = Find(volume);
  if (e == nullptr) return Gbk("请选择一个卷!");
  if (StateWord(e->state) != "ONLINE") return Gbk("该卷不是在线状态,无需再卸载!");
  return {};
}

}  // namespace qel4tool
