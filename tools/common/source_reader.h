// CSourceReader: reads the source's next batch (numeric samples, string or
// blob items, or the next SOE record) on a thread of its own while the
// worker writes the current batch to the target, so both servers work at
// the same time instead of taking turns.
//
// A read ahead is only a read: nothing counts as copied before the target
// confirmed it, exactly as with a read made at the moment of use. A batch
// read ahead for a position the worker then no longer asks for (the write
// before it failed or moved the progress elsewhere) is dropped and read
// again.
//
// The source client is used by one thread at a time: the reader while a
// read is in flight, the worker otherwise; Settle() hands it back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apiwrap/qel_api.h"
#include "common/safe_lock.h"
#include "common/thread_annotations.h"

namespace tools {

enum class ReadKind : uint8_t { kNone, kNumeric, kVar, kSoe };

// What a read asks for: numeric samples of `name` from `from` on, string or
// blob items after `from`, or the SOE record after (`from`, `key`).
struct SourceRead {
  ReadKind kind = ReadKind::kNone;
  std::string name;
  QelTime from = 0;
  uint32_t key = 0;
  bool operator==(const SourceRead&) const = default;
};

// The result of a read: the call's result and count, and its records.
struct ReadResult {
  int rc = 0;
  int count = 0;
};

class CSourceReader {
 public:
  explicit CSourceReader(apiwrap::CQelApi& src);
  ~CSourceReader();
  CSourceReader(const CSourceReader&) = delete;
  CSourceReader& operator=(const CSourceReader&) = delete;

  // Starts the reading thread (with the worker) and ends it (waits for a
  // read in flight, drops what is held, joins).
  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  // Starts reading `r` ahead; nothing happens when the thread is not
  // running or a read is already in flight or held.
  void Ahead(const SourceRead& r) EXCLUDES(mu_);
  // Waits until no read is in flight, so the caller may use the source
  // client itself; a finished read stays held.
  void Settle() EXCLUDES(mu_);
  // The held read of `r`, its records copied to `out` (room for `max`
  // records of `record_size` bytes): true when it was held. A held read of
  // anything else is dropped, except one of another kind when
  // `keep_other_kind` (a tag's batch held across an SOE step).
  bool Take(const SourceRead& r, void* out, int max, size_t record_size, ReadResult* result,
            bool keep_other_kind = false) EXCLUDES(mu_);
  // Settles and forgets a held read (a new pass reads afresh).
  void Drop() EXCLUDES(mu_);

  // Runs `fn` (a call of the source client) on the reading thread while the
  // caller does the same on the target; a held read stays held. Join()
  // waits for it and gives its result. Without the thread, Begin runs it
  // at once.
  void Begin(std::function<int()> fn) EXCLUDES(mu_);
  int Join() EXCLUDES(mu_);

  // Largest batch a read returns, in bytes.
  static constexpr size_t kBufferBytes = 32 * 1024;

 private:
  void Loop() EXCLUDES(mu_);
  // Waits until no read or task is in flight.
  void AwaitIdle() REQUIRES(mu_);
  void Read(const SourceRead& r, ReadResult* result);

  apiwrap::CQelApi& src_;
  std::thread thread_;
  QEL::CMutex mu_;
  std::condition_variable_any cv_;
  bool running_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool in_flight_ GUARDED_BY(mu_) = false;
  bool task_ GUARDED_BY(mu_) = false;  // the flight is a task, not a read
  std::function<int()> fn_ GUARDED_BY(mu_);
  int task_result_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
  SourceRead request_ GUARDED_BY(mu_);
  ReadResult result_ GUARDED_BY(mu_);
  // Written by the reading thread while in_flight_, read by the worker
  // only when held_.
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace tools
