// Tag table exchange of a stopped device: pull the driver's tag list under
// a policy, check every tag's driver tag name against the driver, import a
// "dactags" file, export the rows as "dactags" or as the database's
// "qel4tag" table. Each returns the text the program shows (UTF-8) and
// leaves device and project unchanged on a refusal.
#pragma once

#include <string>
#include <vector>

#include "acq/core/drv_item.h"

namespace acq {

struct ExchangeResult {
  bool changed = false;  // the caller saves the project
  bool refused = false;
  std::string message;
};

// Policy bits: 1 description, 2 unit, 4 type (existing tags), 8 add missing
// ones; db_name_is_tag_name picks "设备标签名" over "设备名.设备标签名".
ExchangeResult PullTags(CDrvItem* device, int policy, bool db_name_is_tag_name);
// The names of rows whose driver tag name the driver does not list;
// message "共发现 %d 个无法对应的标签!".
ExchangeResult CheckTags(CDrvItem* device, std::vector<std::string>* unmatched);
// Policy bits as CTagTable::ImportCsv.
ExchangeResult ImportTags(CDrvItem* device, const std::string& path, int policy);
// All rows of the device, or the selected ones.
ExchangeResult ExportTags(CDrvItem* device, const std::string& path, bool qel4_table, bool selected_only);

}  // namespace acq
