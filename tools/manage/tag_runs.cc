/*
 * Imports or deletes tags on the server one request at a time, and writes a tag list to a file.
 * Each run remembers its place in next_, so the caller repeats Step until Done and can read
 * counts, failures and progress in between. A tag that fails is noted and the run goes on, unless
 * the result is one that ends the whole run. ExportJob works in a single call and sends nothing to
 * the server.
 */
#include "tools/manage/tag_runs.h"

#include "tools/manage/tool_session.h"
#include "tools/manage/tool_texts.h"
#include "common/result_codes.h"

namespace qel4tool {

namespace {

bool RunStops(int rc) { return rc == RC_NOT_CONNECTED || rc == RC_NO_RIGHT; }

}  // namespace

bool ParseUpdateMask(const std::string& words, TagModifyMask* mask) {
  static const MaskWord kUpdateWords[] = {{"desc", TM_DESC},           {"unit", TM_UNIT},
                                          {"comp", TM_COMP},           {"archive", TM_ARCHIVE},
                                          {"precision", TM_PRECISION}, {"interp", TM_INTERP},
                                          {"limits", TM_LIMITS}};
  return WordsToMask(words, kUpdateWords, "all", mask);
}

ImportRun::ImportRun(apiwrap::CQelApi& api, const TagCsvRead& read, TagModifyMask mask)
    : api_(api), items_(read.items), mask_(mask), total_(static_cast<int>(read.RowCount())) {
  // The refusals go in first, so they stand ahead of the failures met while sending.
  for (const TagCsvRefusal& r : read.refusals) failures_.push_back({r.line, r.name, r.why});
}

// True means only that no stopping result has come; whether records are left is for Done to say. A
// stop through the flag is not remembered, so a later Step can carry on from the same record.
bool ImportRun::Step(int max_records, std::chrono::milliseconds budget, const std::atomic<bool>* stop) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < max_records && next_ < items_.size() && stop_rc_ == 0; ++n) {
    if (stop != nullptr && stop->load()) break;
    TagCsvItem& it = items_[next_];
    uint8_t outcome = 0;
    const int rc = api_.TagInport(mask_, &it.tag, &outcome);
    if (RunStops(rc)) {
      // Leaves before next_ moves, so this record counts neither as handled nor as a failure.
      // stop_rc_ is not cleared again, which makes the stop final for this object.
      stop_rc_ = rc;
      break;
    }
    ++next_;
    if (rc != RC_OK) {
      failures_.push_back({it.line, std::string(it.tag.name, FieldLen(it.tag.name, sizeof(it.tag.name))),
                           ResultText(api_, rc)});
    } else if (outcome & 2) {
      // This bit is tested first, so an outcome of 3 counts once, as inserted.
      ++inserted_;
    } else if (outcome & 1) {
      ++changed_;
    } else {
      ++unchanged_;
    }
    // Tested after a record, so even a budget of 0 sends one and the run moves forward. A slow
    // request can overrun the budget.
    if (std::chrono::steady_clock::now() - t0 >= budget) break;
  }
  return stop_rc_ == 0;
}

// Counts against the items to be sent, while the total in Summary comes from the table's RowCount.
std::string ImportRun::ProgressText() const { return Format("%d/%d", Handled(), static_cast<int>(items_.size())); }

std::string ImportRun::Summary() const {
  return Format(Gbk("标签数: %d\r\n插入数: %d\r\n更改数: %d\r\n未改动: %d\r\n").c_str(), total_, inserted_, changed_,
             unchanged_);
}

bool DeleteRun::Step(int max_records, std::chrono::milliseconds budget, const std::atomic<bool>* stop) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < max_records && next_ < names_.size() && stop_rc_ == 0; ++n) {
    if (stop != nullptr && stop->load()) break;
    const int rc = api_.TagDel(names_[next_].c_str());
    if (RunStops(rc)) {
      stop_rc_ = rc;
      break;
    }
    if (rc == RC_OK) ++deleted_;
    else failures_.push_back({0, names_[next_], ResultText(api_, rc)});
    // Moved on only now, because the failure entry above still reads names_[next_].
    ++next_;
    if (std::chrono::steady_clock::now() - t0 >= budget) break;
  }
  return stop_rc_ == 0;
}

std::string DeleteRun::ProgressText() const { return Format("%d/%d", Handled(), Total()); }

ExportResult ExportJob(const TagList& list, bool highlighted_only, const std::string& path) {
  ExportResult out;
  std::vector<TagCsvRow> rows;
  for (size_t i = 0; i < list.Count(); ++i) {
    const TagItem& it = list.At(i);
    if (highlighted_only && !it.highlight) continue;
    TagCsvRow row = FormatTagCsvRow(it.tag);
    if (!TagCsvRowWritable(row)) {
      // Field 0 is the tag's name, the same text RowTexts puts in column 1.
      out.refused.push_back(row[0]);
      continue;
    }
    rows.push_back(std::move(row));
  }
  out.written = WriteTagCsvFile(path, rows, &out.error);
  // A failed write reports 0 rows, but the refused names are still returned.
  out.count = out.written ? static_cast<int>(rows.size()) : 0;
  return out;
}

}  // namespace qel4tool
