// CToolWorker: the worker thread of a transfer tool with its stop and wake
// signal and the counters front ends wait on. The body is the owning
// engine's pass loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/safe_lock.h"
#include "common/thread_annotations.h"

namespace tools {

class CToolWorker {
 public:
  CToolWorker() = default;
  ~CToolWorker();
  CToolWorker(const CToolWorker&) = delete;
  CToolWorker& operator=(const CToolWorker&) = delete;

  // Runs `body` on a new thread (nothing when one runs); 0 when the thread
  // cannot be started.
  int Start(std::function<void()> body) EXCLUDES(mu_);
  // Asks the body to stop and joins it.
  void Stop() EXCLUDES(mu_);
  // Joins a body that ended by itself.
  void Join();
  bool Running() const { return running_.load(); }

  // True when the stop was requested (consumed). Sleeps at most ms, and
  // returns early without a stop when woken.
  bool WaitStop(int ms) EXCLUDES(mu_);
  bool StopSeen() { return WaitStop(0); }
  // Wakes an idle worker at once (a job was added, the clock moved).
  void Wake() EXCLUDES(mu_);

  // Passes the worker began, and the times it found nothing to do and went
  // to sleep (for front ends that wait until the work is done).
  uint64_t Passes() const { return passes_.load(); }
  uint64_t Idles() const { return idles_.load(); }
  void NotePass() { passes_.fetch_add(1); }
  void NoteIdle() { idles_.fetch_add(1); }

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> idles_{0};

  QEL::CMutex mu_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool wake_ GUARDED_BY(mu_) = false;
};

}  // namespace tools
