// The long runs over many tags: ImportRun sends the rows of a tag table one
// request each, DeleteRun deletes tags with their history, ExportJob writes
// a tag table. The runs go in steps bounded by records and time so a caller
// can show progress and stop between records; the first 31 (not connected)
// or 35 (no right) stops a run.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "tools/manage/tag_list.h"
#include "common/tag_csv.h"

namespace qel4tool {

// A row or record that was not taken: its line in the file (0 when it came
// from no file), its name and the reason (GBK).
struct RunFailure {
  int line = 0;
  std::string name;
  std::string text;
};

// The attribute words of "--update": desc, unit, comp, archive, precision,
// interp, limits, or all; false for an unknown word. The kind bit is never
// set: an import never changes an existing tag's kind.
bool ParseUpdateMask(const std::string& words, TagModifyMask* mask);

class ImportRun {
 public:
  // The rows read from a file; its refusals count as failures at once.
  ImportRun(apiwrap::CQelApi& api, const TagCsvRead& read, TagModifyMask mask);

  // Sends up to max_records records, or until the budget is spent or *stop
  // is set (checked before each record). False once the run has stopped on
  // 31 or 35.
  bool Step(int max_records, std::chrono::milliseconds budget, const std::atomic<bool>* stop = nullptr);
  bool Done() const { return next_ >= items_.size() || stop_rc_ != 0; }
  int StopResult() const { return stop_rc_; }

  int Total() const { return total_; }
  int Handled() const { return static_cast<int>(next_); }
  int Inserted() const { return inserted_; }
  int Changed() const { return changed_; }
  // Records the server left as they were.
  int Unchanged() const { return unchanged_; }
  const std::vector<RunFailure>& Failures() const { return failures_; }
  // "%d/%d": records handled of all records.
  std::string ProgressText() const;
  // "标签数: %d\r\n插入数: %d\r\n更改数: %d\r\n未改动: %d\r\n" (GBK); the
  // failures come apart.
  std::string Summary() const;

 private:
  apiwrap::CQelApi& api_;
  std::vector<TagCsvItem> items_;
  TagModifyMask mask_;
  size_t next_ = 0;
  int total_ = 0, inserted_ = 0, changed_ = 0, unchanged_ = 0;
  int stop_rc_ = 0;
  std::vector<RunFailure> failures_;
};

class DeleteRun {
 public:
  DeleteRun(apiwrap::CQelApi& api, std::vector<std::string> names) : api_(api), names_(std::move(names)) {}

  // As ImportRun::Step.
  bool Step(int max_records, std::chrono::milliseconds budget, const std::atomic<bool>* stop = nullptr);
  bool Done() const { return next_ >= names_.size() || stop_rc_ != 0; }
  int StopResult() const { return stop_rc_; }
  int Total() const { return static_cast<int>(names_.size()); }
  int Handled() const { return static_cast<int>(next_); }
  int Deleted() const { return deleted_; }
  // Names the server refused otherwise (48: already gone, ...).
  const std::vector<RunFailure>& Failures() const { return failures_; }
  std::string ProgressText() const;

 private:
  apiwrap::CQelApi& api_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  int deleted_ = 0;
  int stop_rc_ = 0;
  std::vector<RunFailure> failures_;
};

struct ExportResult {
  bool written = false;
  int count = 0;                       // rows written
  std::vector<std::string> refused;    // names of rows with a comma or line end (GBK)
  std::string error;                   // why the file could not be written
};

// Writes the listed tags (all, or the highlighted ones) as a tag table.
// Rows whose texts hold a comma or a line end are left out and named:
// written, they would read back shifted.
ExportResult ExportJob(const TagList& list, bool highlighted_only, const std::string& path);

}  // namespace qel4tool
