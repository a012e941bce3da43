// Downloads of whole files over http, https and file URLs, for the viewer
// that shows a project from a web server.
//
// A Downloader is made and used on the GUI thread: the thread whose window
// queue (platform/wnd/msg_loop.h) the program pumps. Start never calls back
// at once: each download ends with exactly one call of its callback, made
// from that thread's message loop (a message posted to a hidden window of
// the downloader), unless it was cancelled first. Every download has a size
// cap and an idle time-out of its own. Only the http(s) transfer is the
// backend's: URL checks, file URLs (read directly, regular files only,
// with the same cap) and the delivery are done here, the same for every
// backend. The Qt backend is platform/qt/qt_http.h; FakeDownloader
// (fake_downloader.h) serves tests from a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace plat::http {

// Why a download failed.
enum class Failure : uint8_t {
  kNone = 0,
  kBadScheme,        // not an http, https or file URL
  kBadUrl,           // malformed: no host, spaces, a file URL with a host
  kRefused,          // the server refused the connection
  kNetwork,          // another transport failure (unknown host, TLS, reset)
  kHttpStatus,       // the answer's status is not 2xx (in `status`)
  kSizeCap,          // more bytes than the request allows
  kIdleTimeout,      // no data for the request's idle time
  kRedirectRefused,  // a redirect out of http(s), down to http, or too many
  kTruncated,        // the connection ended before the announced length
  kFileError,        // a file URL: missing, not a regular file, unreadable
};

// A short stable name ("refused", "http-status", ...) for logs and tests.
const char* FailureName(Failure failure);

struct Request {
  std::string url;
  // A body longer than this fails (kSizeCap) as soon as it is known to be:
  // from Content-Length or the file's size at once, else while reading.
  uint64_t maxBytes = 0;
  // This long without any data (connecting, headers or body) ends the
  // download (kIdleTimeout); at least 10 ms.
  int idleTimeoutMs = 30000;
};

struct Result {
  Failure failure = Failure::kNone;
  // The status of the last HTTP answer; 0 for file URLs and when no answer
  // came.
  int status = 0;
  // The URL asked for, and where the body came from after redirects.
  std::string url;
  std::string finalUrl;
  // The whole body of a successful download; empty on failure.
  std::vector<uint8_t> bytes;
  // One line naming the cause of a failure (English), empty on success.
  std::string message;

  bool Ok() const { return failure == Failure::kNone; }
};

// Names a download; 0 names none.
using DownloadId = uint64_t;
using DoneFn = std::function<void(DownloadId id, Result result)>;

class Downloader {
 public:
  // On the GUI thread (it makes the hidden window the results are posted
  // to).
  Downloader();
  // Cancels whatever still runs: no callback comes afterwards. Never from
  // inside one of its own callbacks.
  virtual ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts a download; `done` is called once with its result (see above).
  DownloadId Start(const Request& request, DoneFn done);
  // Ends a download that has not called back yet; its callback never comes.
  // False when the id names no such download.
  bool Cancel(DownloadId id);
  // Whether the download has not called back (and was not cancelled).
  bool Pending(DownloadId id) const { return pending_.count(id) != 0; }
  size_t PendingCount() const { return pending_.size(); }

 protected:
  // The backend's part: start the http(s) transfer of an accepted request
  // (the URL checked already) and report it with Finish, later or at once.
  virtual void Begin(DownloadId id, const Request& request) = 0;
  // Stop the transfer quietly; no Finish for it afterwards.
  virtual void Abort(DownloadId id) = 0;
  // The transfer's result; `url` is filled in here. Ignored for an id that
  // no longer runs. Delivered through the message loop.
  void Finish(DownloadId id, Result result);
  // A backend's destructor calls this first: it ends every transfer (Abort)
  // while the backend is still whole.
  void AbortAll();

 private:
  class Window;
  struct Entry {
    std::string url;
    DoneFn done;
    bool transferring = false;  // Begin was called and Finish has not come
  };
  void Deliver();
  void Schedule();

  std::map<DownloadId, Entry> pending_;
  // Finished downloads waiting for delivery, in the order they finished.
  std::deque<std::pair<DownloadId, Result>> finished_;
  DownloadId nextId_ = 1;
  bool scheduled_ = false;
  HWND hwnd_ = 0;
  Window* window_ = nullptr;
};

// Reads a local file for a file URL, within the request's cap: regular
// files only (a folder, device or pipe is refused without waiting on it).
// Fills failure, message, bytes and finalUrl of *result.
void ReadFileUrl(const Request& request, Result* result);

// The failure for an HTTP status: kNone for 2xx, else kHttpStatus with
// its message.
void CheckStatus(int status, Result* result);

// The message for a body over the cap.
std::string SizeCapMessage(uint64_t maxBytes);

}  // namespace plat::http
