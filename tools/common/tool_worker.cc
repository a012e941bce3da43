/*
 * One thread runs the engine's body while other threads signal it through stop_ and wake_, both
 * guarded by mu_. The body sees them in WaitStop, which consumes what it reports, so a stop is
 * returned once only.
 */
#include "tools/common/tool_worker.h"

#include <chrono>

namespace tools {

CToolWorker::~CToolWorker() { Join(); }

int CToolWorker::Start(std::function<void()> body) {
  if (running_.load()) return 1;
  // A body that ended by itself leaves its thread joinable, and assigning over that would
  // terminate the program.
  Join();
  {
    QEL::CSafeLock g(&mu_);
    stop_ = false;
  }
  running_.store(true);
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      running_.store(false);
    });
  } catch (...) {
    running_.store(false);
    return 0;
  }
  return 1;
}

void CToolWorker::Stop() {
  {
    QEL::CSafeLock g(&mu_);
    stop_ = true;
  }
  cv_.notify_all();
  Join();
  QEL::CSafeLock g(&mu_);
  // Clears a request the body never consumed, so it cannot end a later run.
  stop_ = false;
}

void CToolWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void CToolWorker::Wake() {
  {
    QEL::CSafeLock g(&mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

bool CToolWorker::WaitStop(int ms) {
  QEL::CSafeLock g(&mu_);
  if (ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && !wake_) {
      if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
    }
  }
  wake_ = false;
  if (!stop_) return false;
  stop_ = false;
  return true;
}

}  // namespace tools
