// A downloader for tests: http(s) URLs are answered from a table the test
// fills, with redirects, statuses and each transport failure; file URLs
// are read for real, as by every downloader. Answers come through the
// message loop like real ones; held answers wait until released, so a test
// can overlap downloads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/downloader.h"

namespace plat::http {

class FakeDownloader : public Downloader {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // Not empty: the answer is a 302 redirect to this URL (status and body
    // are not used); it is followed under the rules of every downloader.
    std::string redirectTo;
    // Not kNone: the transfer fails so (kRefused, kNetwork, kIdleTimeout,
    // kTruncated) instead of answering.
    Failure failure = Failure::kNone;
    // The answer waits until ReleaseHeld.
    bool hold = false;

    static Response Body(int status, std::string body) {
      Response r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
    static Response RedirectTo(std::string url) {
      Response r;
      r.redirectTo = std::move(url);
      return r;
    }
    static Response Failing(Failure failure) {
      Response r;
      r.failure = failure;
      return r;
    }
  };

  FakeDownloader() = default;
  ~FakeDownloader() override;

  // The answer to a URL (exactly as asked, after the downloader's checks);
  // a URL not in the table answers 404.
  void Serve(const std::string& url, Response response);
  void Serve(const std::string& url, const std::string& body) { Serve(url, Response::Body(200, body)); }
  // Answers every held download now (in the order they were started); the
  // number answered.
  size_t ReleaseHeld();
  // Every http(s) URL asked for, redirect targets included, in order.
  const std::vector<std::string>& Asked() const { return asked_; }
  // The downloads started and not yet answered because they are held.
  size_t HeldCount() const { return held_.size(); }

 protected:
  void Begin(DownloadId id, const Request& request) override;
  void Abort(DownloadId id) override;

 private:
  // The answer to the request, following redirects.
  Result Answer(const Request& request);

  std::vector<std::pair<std::string, Response>> table_;
  std::vector<std::pair<DownloadId, Request>> held_;
  std::vector<std::string> asked_;
};

}  // namespace plat::http
