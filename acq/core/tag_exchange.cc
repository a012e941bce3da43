/*
 * Moves tag definitions between a device's table, its driver and CSV files. Each operation first
 * refuses a running device and then reports through an ExchangeResult, whose changed flag is set
 * only when rows were updated or added. Pulling and checking walk the driver's list by index until
 * GetTagDef returns nonzero, while merging, parsing and formatting are left to the tag table and
 * the CSV helpers. Whatever can refuse a pull or an import is decided before a row is altered.
 */
#include "acq/core/tag_exchange.h"

#include <cstdio>
#include <unordered_set>

namespace acq {
namespace {

constexpr int kMaxDriverTags = 10000000;  // a driver that never says "no more" is cut off

// Takes up to three ints; a format that uses fewer ignores the rest, and text past 255 bytes is
// cut.
std::string Fmt(const char* format, int a, int b = 0, int c = 0) {
  char buf[256];
  snprintf(buf, sizeof(buf), format, a, b, c);
  return buf;
}

ExchangeResult Refuse(const std::string& message) {
  ExchangeResult r;
  r.refused = true;
  r.message = message;
  return r;
}

}  // namespace

ExchangeResult PullTags(CDrvItem* device, int policy, bool db_name_is_tag_name) {
  if (device->IsRunning()) return Refuse("请停止设备后提取驱动标签!");
  if ((policy & 15) == 0) return Refuse("没有策略，取消提取!");
  int read = 0, updated = 0, added = 0;
  DrvTagDef def;
  for (int i = 0; i < kMaxDriverTags && device->GetTagDef(i, &def) == 0; ++i) {
    ++read;
    // Ends each text inside its array, whatever the driver wrote there, because MergeDriverTag
    // reads them as C strings.
    def.name[sizeof(def.name) - 1] = '\0';
    def.description[sizeof(def.description) - 1] = '\0';
    def.unit[sizeof(def.unit) - 1] = '\0';
    const int r = device->tags.MergeDriverTag(device->name, def.name, def.description, def.unit, def.type,
                                              policy & 15, db_name_is_tag_name);
    if (r == 1) ++updated;
    if (r == 2) ++added;
  }
  ExchangeResult out;
  out.changed = updated + added > 0;
  out.message = Fmt("提取%d个，更新%d个, 添加%d个!", read, updated, added);
  return out;
}

ExchangeResult CheckTags(CDrvItem* device, std::vector<std::string>* unmatched) {
  if (device->IsRunning()) return Refuse("请停止设备后校验!");
  unmatched->clear();
  // An empty table is answered without asking the driver, and the message stays empty.
  if (device->tags.Count() == 0) return ExchangeResult{};
  // A set of the driver's names replaces a scan per row, so the work grows with the sum of both
  // lists and not with their product.
  std::unordered_set<std::string> names;
  names.reserve(device->tags.Count());
  DrvTagDef def;
  for (int i = 0; i < kMaxDriverTags && device->GetTagDef(i, &def) == 0; ++i) {
    def.name[sizeof(def.name) - 1] = '\0';
    names.insert(def.name);
  }
  for (size_t i = 0; i < device->tags.Count(); ++i) {
    const CTagItem* t = device->tags.At(i);
    if (!names.count(t->drv_name)) unmatched->push_back(t->name);
  }
  ExchangeResult out;
  out.message = Fmt("共发现 %d 个无法对应的标签!", static_cast<int>(unmatched->size()));
  return out;
}

ExchangeResult ImportTags(CDrvItem* device, const std::string& path, int policy) {
  if (device->IsRunning()) return Refuse("请停止设备后导入!");
  if (policy == 0) return Refuse("更新0个，添加0个");
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return Refuse("不能打开文件!");
  int updated = 0, added = 0, lines = 0;
  const int ok = device->tags.ImportCsv(f, &updated, &added, &lines, policy);
  fclose(f);
  // ImportCsv gives 0 only for a wrong first field, before it touches a tag, so this refusal
  // leaves the table as it was.
  if (!ok) return Refuse("文件格式不对!");
  ExchangeResult out;
  out.changed = updated + added > 0;
  out.message = Fmt("导入完成!\n\n更新%d个，添加%d个", updated, added);
  return out;
}

ExchangeResult ExportTags(CDrvItem* device, const std::string& path, bool qel4_table, bool selected_only) {
  if (device->IsRunning()) return Refuse("请停止设备后导出!");
  std::vector<CTagItem> rows;
  for (size_t i = 0; i < device->tags.Count(); ++i) rows.push_back(*device->tags.At(i));
  if (selected_only) {
    bool any = false;
    for (const CTagItem& t : rows) any = any || t.selected;
    if (!any) return Refuse("没有选择标签!");
  }
  int written = 0;
  if (qel4_table) {
    // The database's table goes through its one writer: a crash leaves the
    // old file or the whole new one.
    const std::vector<TagCsvRow> table = QelTagCsvRows(rows, selected_only);
    if (!WriteTagCsvFile(path, table, nullptr)) return Refuse("文件不能写！");
    written = static_cast<int>(table.size());
  } else {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return Refuse("文件不能写！");
    const int ok = ExportTagCsv(f, rows, &written, selected_only);
    // fclose stands first in the test, so the file is closed on either outcome, and it reports
    // buffered bytes that could not be written.
    if (fclose(f) != 0 || !ok) return Refuse("文件不能写！");
  }
  ExchangeResult out;
  out.message = qel4_table ? Fmt("导出选择的qel4实时库标签完成!\n\n%d标签\n\n请用Excel修改例外和压缩参数后导入qel4实时数据库。", written)
                           : Fmt("导出qelacq标签完成!\n\n%d标签", written);
  return out;
}

}  // namespace acq
