/*
 * Answers http(s) requests from a table, without a network. Begin either parks the request in
 * held_ or passes the result of Answer straight to Finish, and ReleaseHeld does the latter for
 * parked requests. Answer walks redirects through the table, noting each URL in asked_. Callbacks
 * still wait for the base class's message, even when Finish is called inside Begin.
 */
#include "platform/http/fake_downloader.h"

#include <algorithm>
#include <utility>

#include "platform/http/url.h"

namespace plat::http {

namespace {

// As many hops as the real backend follows.
constexpr int kMaxRedirects = 10;

}  // namespace

// Called here because the Abort override is gone once the base destructor runs.
FakeDownloader::~FakeDownloader() { AbortAll(); }

void FakeDownloader::Serve(const std::string& url, Response response) {
  for (auto& [key, value] : table_) {
    if (key == url) {
      value = std::move(response);
      return;
    }
  }
  table_.emplace_back(url, std::move(response));
}

size_t FakeDownloader::ReleaseHeld() {
  std::vector<std::pair<DownloadId, Request>> held;
  // Answer looks the table up now, so a response replaced while its request was held is the one
  // returned.
  held.swap(held_);
  for (auto& [id, request] : held) Finish(id, Answer(request));
  return held.size();
}

void FakeDownloader::Begin(DownloadId id, const Request& request) {
  auto it = std::find_if(table_.begin(), table_.end(),
                         [&](const auto& entry) { return entry.first == request.url; });
  // Only the first URL's hold counts; a held response reached by redirect is answered at once.
  if (it != table_.end() && it->second.hold) {
    held_.emplace_back(id, request);
    return;
  }
  Finish(id, Answer(request));
}

void FakeDownloader::Abort(DownloadId id) {
  std::erase_if(held_, [id](const auto& h) { return h.first == id; });
}

Result FakeDownloader::Answer(const Request& request) {
  Result result;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    asked_.push_back(url);
    result.finalUrl = url;
    auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) { return entry.first == url; });
    if (it == table_.end()) {
      CheckStatus(404, &result);
      return result;
    }
    const Response& r = it->second;
    if (r.failure != Failure::kNone) {
      result.failure = r.failure;
      result.status = r.failure == Failure::kTruncated ? r.status : 0;
      result.message = std::string("fake ") + FailureName(r.failure);
      return result;
    }
    if (!r.redirectTo.empty()) {
      result.status = 302;
      if (!RedirectAllowed(url, r.redirectTo)) {
        result.failure = Failure::kRedirectRefused;
        result.message = "redirect to " + r.redirectTo + " refused";
        return result;
      }
      // hop starts at 0, so ten redirects are followed and the eleventh is refused.
      if (hop == kMaxRedirects) {
        result.failure = Failure::kRedirectRefused;
        result.message = "too many redirects";
        return result;
      }
      url = r.redirectTo;
      continue;
    }
    CheckStatus(r.status, &result);
    if (!result.Ok()) return result;
    if (r.body.size() > request.maxBytes) {
      result.failure = Failure::kSizeCap;
      result.message = SizeCapMessage(request.maxBytes);
      return result;
    }
    result.bytes.assign(r.body.begin(), r.body.end());
    return result;
  }
}

}  // namespace plat::http
