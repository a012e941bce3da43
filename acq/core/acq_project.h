// The project archive project/<name>.dap: the devices with their driver,
// configuration blob and tags. Little-endian, in the picture archive's
// primitive and text forms:
//   u32 magic 0x2A553822, u32 next device key, text reserved, u32 count,
//   per device: i32 key, text name, text driver file, i32 blob size, blob,
//   i32 tag count, tags (i32 type, seven texts, text "%d\n%s\n").
// Every length and count is bounded by the bytes left; a file that breaks
// any rule (another magic included) is unreadable as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acq/core/tag_item.h"

namespace acq {

inline constexpr uint32_t kProjectMagic = 0x2A553822;

struct DeviceData {
  int32_t key = 0;
  std::string name;
  std::string driver;
  std::vector<uint8_t> blob;
  std::vector<CTagItem> tags;
};

struct ProjectData {
  uint32_t next_key = 1;
  std::string reserved;
  std::vector<DeviceData> devices;  // in file order
};

// The archive bytes of a project (devices in the order given).
std::vector<uint8_t> EncodeProject(const ProjectData& project);
// False, with the reason in *error, when the bytes are not a whole project.
bool DecodeProject(const std::vector<uint8_t>& bytes, ProjectData* project, std::string* error);

enum class LoadResult { kRead, kMissing, kUnreadable };
LoadResult ReadProjectFile(const std::string& path, ProjectData* project, std::string* error);
// Temp file, sync, rename over the old file. False when any step fails.
bool WriteProjectFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Renames an unreadable file aside as "<path>.bad-YYYYmmdd-HHMMSS"; the new
// name, empty when the rename failed.
std::string KeepBadFile(const std::string& path);

}  // namespace acq
