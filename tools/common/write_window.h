// CWriteWindow: several backup writes to the target in flight at once.
//
// A backup write is answered only once its samples are in the target's
// pages, after the target's ordering syncs; one write at a time leaves the
// target syncing for a single batch each time. The client library allows
// one request in flight per connection (a request waits for its reply on
// its own socket), so the window keeps `width` connections to the target,
// each with a writer thread of its own: up to `width` batches are written
// at the same time, and the target's group writer shares its syncs among
// them.
//
// The caller hands batches in (Submit) and takes them back answered in the
// order it handed them in (TakeOldest), whatever order the target answered
// them in; so a progress record that it writes from an answered batch only
// ever moves past batches the target confirmed. The caller never has two
// batches of one tag in flight: their order on the target would then be
// the threads' order.
//
// The writers' connections are made by Connect on the caller's thread while
// nothing is in flight; a writer whose connection is lost answers its
// batches with RC_NOT_CONNECTED until the next Connect.
//
// Lock order: mu_ is the window's only lock and is never held during a
// call of the client library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/safe_lock.h"
#include "common/thread_annotations.h"
#include "tools/common/disk_map.h"
#include "tools/common/source_reader.h"
#include "tools/common/state_records.h"

namespace tools {

// Batches in flight per target unless set otherwise; the target answers
// with ten request threads, so more than that only queue there.
inline constexpr int kDefaultWindow = 8;
inline constexpr int kMaxWindow = 10;

// One batch on its way to the target, with what the caller needs to finish
// it once it is answered.
struct WriteBatch {
  ReadKind kind = ReadKind::kNone;  // kNumeric or kVar
  std::string name;
  int count = 0;  // samples or items to write
  std::vector<CBaseVal> samples;
  std::vector<CVarVal> items;
  // The caller's: where the tag stands in the map, the numbers of the
  // status line, the items the source returned, the pass's clock.
  MapCursor at;
  int tag_no = 0;
  int pass_no = 0;
  int read = 0;
  int last_read = 0;  // of the reads this write carries, the last one's count
  int64_t now = 0;
  // The answer: the write's result and the number the target took.
  int rc = 0;
  int written = 0;
};

class CWriteWindow {
 public:
  CWriteWindow() = default;
  ~CWriteWindow();
  CWriteWindow(const CWriteWindow&) = delete;
  CWriteWindow& operator=(const CWriteWindow&) = delete;

  // Loads the client library into `width` clients (clamped to
  // 1..kMaxWindow) and starts their threads; false when the library does
  // not load or a thread cannot be started (nothing then runs).
  bool Start(const std::string& lib_path, int width);
  // Waits for the writes in flight, ends and joins the threads, closes the
  // connections; batches not taken are dropped.
  void Stop();
  int Width() const { return static_cast<int>(writers_.size()); }

  // Connects every writer not connected; only while nothing is in flight.
  // 0, or the first failing connect's result.
  int Connect(const TransferConfig& cfg);

  // Batches handed in and not taken back yet.
  int InFlight() EXCLUDES(mu_);
  bool Full() EXCLUDES(mu_) { return InFlight() >= Width(); }
  // A batch to fill (a used one when there is one).
  std::unique_ptr<WriteBatch> Fresh() EXCLUDES(mu_);
  // Hands a filled batch to the next free writer. The caller takes the
  // oldest back first when the window is full.
  void Submit(std::unique_ptr<WriteBatch> b) EXCLUDES(mu_);
  // Waits until the oldest batch handed in is answered and gives it back;
  // null when none is in flight.
  std::unique_ptr<WriteBatch> TakeOldest() EXCLUDES(mu_);
  // Gives a taken batch back for reuse.
  void Recycle(std::unique_ptr<WriteBatch> b) EXCLUDES(mu_);

 private:
  struct Writer {
    apiwrap::CQelApi api{apiwrap::QelApiVariant::kX64};
    std::thread thread;
  };
  struct Slot {
    std::unique_ptr<WriteBatch> batch;
    bool picked = false;
    bool done = false;
  };
  void Loop(Writer& w) EXCLUDES(mu_);
  static void Write(apiwrap::CQelApi& api, WriteBatch& b);

  std::vector<std::unique_ptr<Writer>> writers_;
  QEL::CMutex mu_;
  std::condition_variable_any cv_;
  // Every batch handed in and not taken, oldest first.
  std::deque<Slot> order_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<WriteBatch>> spare_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace tools
