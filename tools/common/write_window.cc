/*
 * Runs several target writes at once and gives the results back in the order the batches were
 * handed in. Submit appends to order_, a writer thread picks the first unpicked slot, writes its
 * batch and marks it done, and TakeOldest waits for the front slot. Start comes first, then
 * Connect, since a writer without a connection only answers with an error code. One condition
 * variable wakes both the writers and the taker.
 */
#include "tools/common/write_window.h"

#include <algorithm>

namespace tools {

CWriteWindow::~CWriteWindow() { Stop(); }

bool CWriteWindow::Start(const std::string& lib_path, int width) {
  Stop();
  width = std::clamp(width, 1, kMaxWindow);
  {
    QEL::CSafeLock g(&mu_);
    quit_ = false;
  }
  for (int i = 0; i < width; ++i) {
    auto w = std::make_unique<Writer>();
    if (w->api.LoadLib(lib_path.c_str()) != 1 || w->api.Create() == nullptr) {
      Stop();
      return false;
    }
    writers_.push_back(std::move(w));
  }
  for (auto& w : writers_) {
    try {
      w->thread = std::thread([this, wp = w.get()] { Loop(*wp); });
    } catch (...) {
      Stop();
      return false;
    }
  }
  return true;
}

// The threads are joined before their clients are disconnected, because a writer may still be
// inside a call; slots not yet picked are dropped unwritten.
void CWriteWindow::Stop() {
  {
    QEL::CSafeLock g(&mu_);
    quit_ = true;
  }
  cv_.notify_all();
  for (auto& w : writers_)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : writers_) w->api.DisConnect();
  writers_.clear();
  QEL::CSafeLock g(&mu_);
  order_.clear();
}

int CWriteWindow::Connect(const TransferConfig& cfg) {
  for (auto& w : writers_) {
    if (w->api.IsConnect() == 1) continue;
    const int rc = w->api.Connect(cfg.dstAddr, cfg.dstPort, cfg.dstUser, cfg.dstPass);
    if (rc != 0) return rc;
  }
  return 0;
}

int CWriteWindow::InFlight() {
  QEL::CSafeLock g(&mu_);
  return static_cast<int>(order_.size());
}

// A reused batch still holds its old contents; Submit resets only rc and written, so the caller
// has to set the rest.
std::unique_ptr<WriteBatch> CWriteWindow::Fresh() {
  {
    QEL::CSafeLock g(&mu_);
    if (!spare_.empty()) {
      std::unique_ptr<WriteBatch> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return std::make_unique<WriteBatch>();
}

void CWriteWindow::Recycle(std::unique_ptr<WriteBatch> b) {
  if (!b) return;
  QEL::CSafeLock g(&mu_);
  if (spare_.size() < writers_.size() + 2) spare_.push_back(std::move(b));
}

void CWriteWindow::Submit(std::unique_ptr<WriteBatch> b) {
  b->rc = 0;
  b->written = 0;
  {
    QEL::CSafeLock g(&mu_);
    order_.push_back(Slot{std::move(b), false, false});
  }
  cv_.notify_all();
}

std::unique_ptr<WriteBatch> CWriteWindow::TakeOldest() {
  QEL::CSafeLock g(&mu_);
  if (order_.empty()) return nullptr;
  // Without writer threads (never started or stopped) nothing answers.
  if (writers_.empty() || quit_) {
    order_.clear();
    return nullptr;
  }
  // With A then B handed in and B answered first, this still waits for A; the next call then
  // returns B at once.
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return order_.front().done; });
  std::unique_ptr<WriteBatch> b = std::move(order_.front().batch);
  order_.pop_front();
  return b;
}

void CWriteWindow::Loop(Writer& w) {
  QEL::CSafeLock g(&mu_);
  for (;;) {
    Slot* slot = nullptr;
    cv_.wait(mu_, [&]() REQUIRES(mu_) {
      if (quit_) return true;
      for (Slot& s : order_) {
        if (!s.picked) {
          slot = &s;
          return true;
        }
      }
      return false;
    });
    if (slot == nullptr) return;
    slot->picked = true;
    // TakeOldest gives a batch out only once it is done, so this pointer holds while the lock is
    // released for the write.
    WriteBatch* b = slot->batch.get();
    mu_.unlock();
    Write(w.api, *b);
    mu_.lock();
    // The slot may have moved in the deque; its batch has not.
    for (Slot& s : order_) {
      if (s.batch.get() == b) {
        s.done = true;
        break;
      }
    }
    cv_.notify_all();
  }
}

void CWriteWindow::Write(apiwrap::CQelApi& api, WriteBatch& b) {
  if (api.IsConnect() != 1) {
    b.rc = RC_NOT_CONNECTED;
    return;
  }
  // A numeric write counts as all or nothing: 500 samples give written 500 on rc 0, otherwise 0.
  // For the other kind the client call fills in the count itself.
  if (b.kind == ReadKind::kNumeric) {
    int64_t last = 0;
    b.rc = api.WriteHisBaseYbVals(b.name.c_str(), b.samples.data(), b.count, &last);
    b.written = b.rc == 0 ? b.count : 0;
  } else {
    b.rc = api.VarBakWrite(b.name.c_str(), b.items.data(), b.count, &b.written);
  }
}

}  // namespace tools
