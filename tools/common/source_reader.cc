/*
 * Passes work between a worker and one background thread through a mutex, a condition variable, a
 * single buffer and a few flags. Ahead() posts a read and Begin() posts a function; both set
 * in_flight_, and Loop() runs whichever was posted with the mutex released, then clears the flag
 * and wakes the waiters. A read's outcome stays held until Take(), Drop() or Stop() ends it, while
 * a function leaves its int for Join().
 */
#include "tools/common/source_reader.h"

#include <algorithm>
#include <cstring>

#include "tools/common/state_records.h"

namespace tools {

namespace {
constexpr int kNumericMax = static_cast<int>(CSourceReader::kBufferBytes / sizeof(CBaseVal));
constexpr int kVarMax = 32;
// Read() fills the buffer through typed pointers without checking sizes at run time, so the fixed
// counts must fit it here.
static_assert(kVarMax * sizeof(CVarVal) <= CSourceReader::kBufferBytes);
static_assert(sizeof(SoeRecord) <= CSourceReader::kBufferBytes);
}  // namespace

CSourceReader::CSourceReader(apiwrap::CQelApi& src)
    : src_(src), buffer_(std::make_unique<uint8_t[]>(kBufferBytes)) {}

CSourceReader::~CSourceReader() { Stop(); }

void CSourceReader::Start() {
  QEL::CSafeLock g(&mu_);
  if (running_) return;
  quit_ = false;
  in_flight_ = false;
  held_ = false;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    return;  // the worker then reads everything itself
  }
  running_ = true;
}

void CSourceReader::Stop() {
  {
    QEL::CSafeLock g(&mu_);
    if (!running_) return;
    quit_ = true;
  }
  cv_.notify_all();
  // Joined without the mutex, which Loop() needs to finish its flight and see quit_.
  if (thread_.joinable()) thread_.join();
  // A request posted but not yet picked up when quit_ was set is abandoned, so in_flight_ must be
  // cleared or AwaitIdle() would wait for ever.
  QEL::CSafeLock g(&mu_);
  running_ = false;
  in_flight_ = false;
  held_ = false;
  task_ = false;
  fn_ = nullptr;
}

void CSourceReader::Ahead(const SourceRead& r) {
  {
    QEL::CSafeLock g(&mu_);
    // One buffer serves all reads, so a held batch must be taken or dropped before the next read
    // may overwrite it.
    if (!running_ || quit_ || in_flight_ || held_ || r.kind == ReadKind::kNone) return;
    request_ = r;
    in_flight_ = true;
  }
  cv_.notify_all();
}

void CSourceReader::AwaitIdle() {
  while (in_flight_) cv_.wait(mu_);
}

void CSourceReader::Settle() {
  QEL::CSafeLock g(&mu_);
  AwaitIdle();
}

bool CSourceReader::Take(const SourceRead& r, void* out, int max, size_t record_size, ReadResult* result,
                         bool keep_other_kind) {
  QEL::CSafeLock g(&mu_);
  AwaitIdle();
  if (!held_) return false;
  // Leaves before held_ is cleared, so the batch survives; past this point it is given up even
  // when the request differs.
  if (keep_other_kind && request_.kind != r.kind) return false;
  held_ = false;
  if (!(request_ == r)) return false;
  *result = result_;
  // The copy is cut to the caller's room, but result->count keeps the source's figure: a count of
  // 40 with max 32 copies at most 32 and still reports 40.
  const int n = std::clamp(result_.count, 0, max);
  if (n > 0 && static_cast<size_t>(n) * record_size <= kBufferBytes)
    std::memcpy(out, buffer_.get(), static_cast<size_t>(n) * record_size);
  return true;
}

void CSourceReader::Drop() {
  QEL::CSafeLock g(&mu_);
  AwaitIdle();
  held_ = false;
}

void CSourceReader::Begin(std::function<int()> fn) {
  {
    QEL::CSafeLock g(&mu_);
    AwaitIdle();
    if (running_ && !quit_) {
      fn_ = std::move(fn);
      task_ = true;
      in_flight_ = true;
      cv_.notify_all();
      return;
    }
  }
  // No thread: the call is made here, outside the lock.
  const int rc = fn();
  QEL::CSafeLock g(&mu_);
  task_result_ = rc;
}

int CSourceReader::Join() {
  QEL::CSafeLock g(&mu_);
  AwaitIdle();
  return task_result_;
}

void CSourceReader::Loop() {
  mu_.lock();
  for (;;) {
    while (!quit_ && !in_flight_) cv_.wait(mu_);
    if (quit_) break;
    if (task_) {
      std::function<int()> fn = std::move(fn_);
      mu_.unlock();
      const int rc = fn();
      mu_.lock();
      task_result_ = rc;
      task_ = false;
      in_flight_ = false;
      cv_.notify_all();
      continue;
    }
    const SourceRead r = request_;
    mu_.unlock();
    ReadResult res;
    Read(r, &res);
    mu_.lock();
    result_ = res;
    held_ = true;
    in_flight_ = false;
    cv_.notify_all();
  }
  mu_.unlock();
}

void CSourceReader::Read(const SourceRead& r, ReadResult* result) {
  int n = 0;
  switch (r.kind) {
    case ReadKind::kNumeric:
      result->rc = src_.GetHisBaseYbVal(r.name.c_str(), r.from, reinterpret_cast<CBaseVal*>(buffer_.get()),
                                        std::min(kNumericMax, 1024), &n);
      break;
    case ReadKind::kVar: {
      auto* items = reinterpret_cast<CVarVal*>(buffer_.get());
      std::memset(items, 0, kVarMax * sizeof(CVarVal));
      for (int i = 0; i < kVarMax; ++i) items[i].type = VT_BLOB;
      result->rc = src_.VarBakRead(r.name.c_str(), r.from, items, kVarMax, &n);
      break;
    }
    case ReadKind::kSoe: {
      auto* rec = reinterpret_cast<SoeRecord*>(buffer_.get());
      std::memset(rec, 0, sizeof(SoeRecord));
      result->rc = src_.SoeGetNextForBak(r.from, r.key, rec);
      // This call gives no count, so success stands for one record.
      n = result->rc == 0 ? 1 : 0;
      break;
    }
    case ReadKind::kNone:
      result->rc = RC_FAIL;
      break;
  }
  result->count = n;
}

}  // namespace tools
