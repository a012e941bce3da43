/*
 * Takes each download from request to callback by queueing its result and handing it over later
 * from the message loop. Start records the callback in pending_, then refuses the URL, reads a
 * local file on the spot or hands the transfer to the backend's Begin; each route ends in Finish.
 * Finish queues the result and asks for a wake-up, and Deliver empties the queue when that
 * arrives. A result is wanted only while its id is in pending_, which is how cancelling works.
 * Nothing is locked, so all calls belong on the GUI thread.
 */
#include "platform/http/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http/url.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace plat::http {

namespace {

// Posted to the hidden window: deliver what has finished.
constexpr UINT kDeliverMsg = WM_USER + 1;
// When the queue is full a timer delivers instead.
constexpr UINT_PTR kRetryTimer = 1;
constexpr int kMinIdleMs = 10;

}  // namespace

const char* FailureName(Failure failure) {
  switch (failure) {
    case Failure::kNone: return "ok";
    case Failure::kBadScheme: return "bad-scheme";
    case Failure::kBadUrl: return "bad-url";
    case Failure::kRefused: return "refused";
    case Failure::kNetwork: return "network";
    case Failure::kHttpStatus: return "http-status";
    case Failure::kSizeCap: return "size-cap";
    case Failure::kIdleTimeout: return "idle-timeout";
    case Failure::kRedirectRefused: return "redirect-refused";
    case Failure::kTruncated: return "truncated";
    case Failure::kFileError: return "file-error";
  }
  return "unknown";
}

// The hidden window results are posted to; it lives on the GUI thread.
class Downloader::Window : public WndObject {
 public:
  explicit Window(Downloader* owner) : owner_(owner) {}
  bool OnMessage(HWND hwnd, UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT* result) override {
    if (msg == kDeliverMsg || (msg == WM_TIMER)) {
      // A timer repeats until killed. It is stopped before delivery, so a timer that a callback
      // causes to be set again survives.
      if (msg == WM_TIMER) KillTimer(hwnd, kRetryTimer);
      owner_->Deliver();
      *result = 0;
      return true;
    }
    return false;
  }

 private:
  Downloader* owner_;
};

Downloader::Downloader() {
  hwnd_ = CreatePlainWindow(0, RECT{0, 0, 0, 0});
  window_ = new Window(this);
  SetWindowObject(hwnd_, window_);
}

Downloader::~Downloader() {
  // Abort is not called here: it is pure virtual and the backend's part is already destroyed,
  // which is why backends call AbortAll first. The window object is detached before the window
  // goes and deleted last.
  pending_.clear();
  finished_.clear();
  SetWindowObject(hwnd_, nullptr);
  DestroyWindow(hwnd_);
  delete window_;
}

DownloadId Downloader::Start(const Request& request, DoneFn done) {
  const DownloadId id = nextId_++;
  // The entry must exist before the checks, because Finish ignores an id it cannot find here.
  Entry& entry = pending_[id];
  entry.url = request.url;
  entry.done = std::move(done);

  Result result;
  std::string why;
  bool badScheme = false;
  if (!CheckUrl(request.url, &why, &badScheme)) {
    result.failure = badScheme ? Failure::kBadScheme : Failure::kBadUrl;
    result.message = why + ": " + request.url;
    Finish(id, std::move(result));
    return id;
  }
  if (SchemeOf(request.url) == Scheme::kFile) {
    ReadFileUrl(request, &result);
    Finish(id, std::move(result));
    return id;
  }
  Request accepted = request;
  // An idle time of 0 or -5 becomes 10; 30000 stays as it is.
  accepted.idleTimeoutMs = std::max(accepted.idleTimeoutMs, kMinIdleMs);
  // Set before Begin, since a backend may call Finish inside it and Finish clears the flag.
  entry.transferring = true;
  Begin(id, accepted);
  return id;
}

bool Downloader::Cancel(DownloadId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  const bool transferring = it->second.transferring;
  // Erased before Abort, so a Finish made while the backend stops finds no entry and is dropped.
  pending_.erase(it);
  if (transferring) Abort(id);
  std::erase_if(finished_, [id](const auto& f) { return f.first == id; });
  return true;
}

void Downloader::Finish(DownloadId id, Result result) {
  auto it = pending_.find(id);
  // While a first result waits in finished_, a second one for the same id is dropped.
  if (it == pending_.end() || std::any_of(finished_.begin(), finished_.end(),
                                          [id](const auto& f) { return f.first == id; })) {
    return;
  }
  it->second.transferring = false;
  result.url = it->second.url;
  if (result.finalUrl.empty()) result.finalUrl = result.url;
  if (!result.Ok()) result.bytes.clear();
  finished_.emplace_back(id, std::move(result));
  Schedule();
}

void Downloader::AbortAll() {
  // The ids are copied out and both containers emptied first, so a Finish made from within Abort
  // changes nothing.
  std::vector<DownloadId> running;
  for (const auto& [id, entry] : pending_) {
    if (entry.transferring) running.push_back(id);
  }
  pending_.clear();
  finished_.clear();
  for (DownloadId id : running) Abort(id);
}

void Downloader::Schedule() {
  // One wake-up serves the whole queue. If both the post and the timer fail, the flag stays false
  // and the next Finish tries again.
  if (scheduled_) return;
  scheduled_ = PostMessageA(hwnd_, kDeliverMsg, 0, 0) != FALSE ||
               SetTimer(hwnd_, kRetryTimer, USER_TIMER_MINIMUM, nullptr) != 0;
}

void Downloader::Deliver() {
  // Cleared before any callback, so a Finish made inside one can ask for its own wake-up.
  scheduled_ = false;
  // A callback may start, cancel or finish other downloads; each round
  // takes the first finished one that is still wanted.
  while (!finished_.empty()) {
    auto [id, result] = std::move(finished_.front());
    finished_.pop_front();
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    DoneFn done = std::move(it->second.done);
    // Erased before the call: inside its own callback a download is no longer pending and Cancel
    // returns false.
    pending_.erase(it);
    if (done) done(id, std::move(result));
  }
}

void CheckStatus(int status, Result* result) {
  result->status = status;
  if (status >= 200 && status <= 299) return;
  result->failure = Failure::kHttpStatus;
  result->message = "HTTP status " + std::to_string(status);
}

std::string SizeCapMessage(uint64_t maxBytes) {
  return "larger than " + std::to_string(maxBytes) + " bytes";
}

void ReadFileUrl(const Request& request, Result* result) {
  result->status = 0;
  result->finalUrl = request.url;
  std::string path;
  if (!FileUrlPath(request.url, &path)) {
    result->failure = Failure::kBadUrl;
    result->message = "a file URL names a local absolute path: " + request.url;
    return;
  }
  auto fail = [&](Failure failure, std::string message) {
    result->failure = failure;
    result->message = std::move(message);
    result->bytes.clear();
  };
  // Non-blocking, so that opening a pipe does not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Failure::kFileError, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the one read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(Failure::kFileError, "not a regular file: " + path);
  }
  if (static_cast<uint64_t>(st.st_size) > request.maxBytes) {
    close(fd);
    return fail(Failure::kSizeCap, SizeCapMessage(request.maxBytes));
  }
  // The file may grow while it is read: the cap holds for what is read.
  std::vector<uint8_t>& bytes = result->bytes;
  bytes.clear();
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      close(fd);
      return fail(Failure::kFileError, "cannot read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Tested before appending, so bytes never grows past maxBytes.
    if (bytes.size() + static_cast<uint64_t>(n) > request.maxBytes) {
      close(fd);
      return fail(Failure::kSizeCap, SizeCapMessage(request.maxBytes));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  result->failure = Failure::kNone;
  result->message.clear();
}

}  // namespace plat::http
