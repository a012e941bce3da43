/*
 * Downloads http(s) bodies into memory, with one map entry for each running transfer. Begin checks
 * the URL, stores the entry and calls Send; from there the reply's signals drive OnHeaders, OnData
 * and OnFinished, and a redirect goes back to Send with the same entry. The signal handlers
 * capture the id and look the entry up again, so a signal that arrives after the end finds
 * nothing. A started transfer reports through End, which drops the entry before it calls Finish;
 * Abort drops it without a report.
 */
#include "platform/qt/qt_http.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/url.h"

namespace plat {

namespace {

using http::DownloadId;
using http::Failure;
using http::Request;
using http::Result;

constexpr int kMaxRedirects = 10;

std::string Encoded(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

bool Is2xx(int status) { return status >= 200 && status <= 299; }
bool Is3xx(int status) { return status >= 300 && status <= 399; }

class QtDownloader final : public http::Downloader {
 public:
  QtDownloader() = default;
  // The call has to sit in this destructor: once the base destructor runs, Abort is no longer this
  // class's override, and manager_ and transfers_ are gone.
  ~QtDownloader() override { AbortAll(); }

 protected:
  void Begin(DownloadId id, const Request& request) override;
  void Abort(DownloadId id) override;

 private:
  // One http(s) transfer. Its reply and idle timer may be the senders of
  // the signal being handled when it ends, so both go with deleteLater
  // (and with the manager, their parent, at the latest).
  struct Transfer {
    Request request;
    QNetworkReply* reply = nullptr;
    QTimer* idle = nullptr;
    std::string currentUrl;  // where the last request went
    int status = 0;          // of the answer being read, 0 before one
    // Stays -1 when a 2xx answer names no length; OnFinished then skips its length check.
    qint64 contentLength = -1;
    std::vector<uint8_t> bytes;
    // Counted over the whole chain, so Send leaves it alone while it resets the fields of the
    // single answer.
    int redirects = 0;
  };

  // Null once the transfer has ended. The entry sits behind a unique_ptr, so the pointer survives
  // changes to other entries, but it dangles after End, Fail or Drop for this id.
  Transfer* Find(DownloadId id) {
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second.get();
  }
  void OnHeaders(DownloadId id);
  void OnData(DownloadId id);
  // Follows the redirect the finished answer asks for, or fails.
  void FollowRedirect(DownloadId id);
  void Send(DownloadId id, const QUrl& url);
  static void ReleaseReply(Transfer* t);
  void OnFinished(DownloadId id);
  // Ends the transfer (its reply stopped quietly) and reports `result`.
  void End(DownloadId id, Result result);
  void Fail(DownloadId id, Failure failure, std::string message);
  // Stops and drops the transfer without a report.
  void Drop(DownloadId id);

  QNetworkAccessManager manager_;
  std::map<DownloadId, std::unique_ptr<Transfer>> transfers_;
};

void QtDownloader::Begin(DownloadId id, const Request& request) {
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url), QUrl::TolerantMode);
  // A URL can be valid and still have no host: "/a.bin" parses as a relative one and is refused
  // here. The report is made inside Begin, before an entry exists.
  if (!url.isValid() || url.host().isEmpty()) {
    Result result;
    result.failure = Failure::kBadUrl;
    result.message = "not a valid URL: " + request.url;
    Finish(id, std::move(result));
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  Transfer* t = transfer.get();
  t->request = request;
  // Stored before Send, which finds the transfer by its id.
  transfers_[id] = std::move(transfer);
  t->idle = new QTimer(&manager_);
  t->idle->setSingleShot(true);
  t->idle->setInterval(request.idleTimeoutMs);
  QObject::connect(t->idle, &QTimer::timeout, t->idle, [this, id] {
    Transfer* tr = Find(id);
    if (tr == nullptr) return;
    Fail(id, Failure::kIdleTimeout, "no data for " + std::to_string(tr->request.idleTimeoutMs) + " ms");
  });
  Send(id, url);
}

// Starts one GET, for the first URL and for each redirect target. The status, length and bytes are
// reset so that nothing of a redirect's answer counts towards the next one.
void QtDownloader::Send(DownloadId id, const QUrl& url) {
  Transfer* t = Find(id);
  QNetworkRequest req(url);
  // Redirects are followed here, each checked against the scheme rules.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // The bytes as stored: the cap and Content-Length then speak of the same
  // bytes, and nothing is inflated behind the cap's back.
  req.setRawHeader("Accept-Encoding", "identity");
  t->currentUrl = Encoded(url);
  t->status = 0;
  t->contentLength = -1;
  t->bytes.clear();
  t->reply = manager_.get(req);
  QNetworkReply* reply = t->reply;
  // The idle timer is the context object of all three connections: it lives across redirects, and
  // the connections go when it does.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, t->idle, [this, id] { OnHeaders(id); });
  QObject::connect(reply, &QNetworkReply::readyRead, t->idle, [this, id] { OnData(id); });
  QObject::connect(reply, &QNetworkReply::finished, t->idle, [this, id] { OnFinished(id); });
  // Started with the request, so the limit also covers connecting and waiting for the headers.
  t->idle->start();
}

void QtDownloader::Abort(DownloadId id) { Drop(id); }

void QtDownloader::Drop(DownloadId id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  // Taken out of the map before anything is stopped, so Find already fails for this id; the local
  // owner keeps the struct alive until the reply is released.
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers_.erase(it);
  t->idle->stop();
  QObject::disconnect(t->idle, nullptr, nullptr, nullptr);
  t->idle->deleteLater();
  ReleaseReply(t.get());
}

void QtDownloader::ReleaseReply(Transfer* t) {
  if (t->reply == nullptr) return;
  // Aborting emits finished at once: nothing of ours may hear it. A reply
  // that failed already (an error status) is only deleted, which ends it.
  QObject::disconnect(t->reply, nullptr, nullptr, nullptr);
  if (!t->reply->isFinished() && t->reply->error() == QNetworkReply::NoError) t->reply->abort();
  t->reply->deleteLater();
  t->reply = nullptr;
}

// Fills in what the result lacks from the transfer. The body is handed over on success only, and
// everything needed from the entry is taken before Drop frees it.
void QtDownloader::End(DownloadId id, Result result) {
  Transfer* t = Find(id);
  if (t == nullptr) return;
  if (result.finalUrl.empty()) result.finalUrl = t->currentUrl;
  if (result.status == 0) result.status = t->status;
  if (result.Ok()) result.bytes = std::move(t->bytes);
  Drop(id);
  Finish(id, std::move(result));
}

void QtDownloader::Fail(DownloadId id, Failure failure, std::string message) {
  Result result;
  result.failure = failure;
  result.message = std::move(message);
  End(id, std::move(result));
}

void QtDownloader::OnHeaders(DownloadId id) {
  Transfer* t = Find(id);
  if (t == nullptr) return;
  t->idle->start();
  const QVariant status = t->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status has come yet; a later signal brings it.
  if (!status.isValid()) return;
  t->status = status.toInt();
  // An interim answer is not the last; a redirect is followed when it
  // ends.
  if (t->status < 200 || Is3xx(t->status)) return;
  if (!Is2xx(t->status)) {
    Result result;
    http::CheckStatus(t->status, &result);
    return End(id, std::move(result));
  }
  const QVariant length = t->reply->header(QNetworkRequest::ContentLengthHeader);
  if (length.isValid()) {
    t->contentLength = length.toLongLong();
    // With a cap of 1000, a length of 1000 passes and 1001 ends the transfer before its body is
    // read. Without the header the cap is left to OnData.
    if (t->contentLength < 0 || static_cast<uint64_t>(t->contentLength) > t->request.maxBytes) {
      return Fail(id, Failure::kSizeCap, http::SizeCapMessage(t->request.maxBytes));
    }
  }
}

void QtDownloader::OnData(DownloadId id) {
  Transfer* t = Find(id);
  if (t == nullptr) return;
  t->idle->start();
  if (!Is2xx(t->status)) {
    t->reply->readAll();  // the body of a redirect
    return;
  }
  const qint64 available = t->reply->bytesAvailable();
  if (available <= 0) return;
  // Checked before reading: with 900 bytes held, 200 waiting and a cap of 1000, the transfer fails
  // and none of the 200 are copied.
  if (t->bytes.size() + static_cast<uint64_t>(available) > t->request.maxBytes) {
    return Fail(id, Failure::kSizeCap, http::SizeCapMessage(t->request.maxBytes));
  }
  const QByteArray chunk = t->reply->read(available);
  t->bytes.insert(t->bytes.end(), chunk.begin(), chunk.end());
}

void QtDownloader::OnFinished(DownloadId id) {
  Transfer* t = Find(id);
  if (t == nullptr) return;
  QNetworkReply* reply = t->reply;
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (statusAttr.isValid()) t->status = statusAttr.toInt();
  const QNetworkReply::NetworkError error = reply->error();

  // The status is judged before the network error, because Qt also reports statuses such as 404 as
  // errors and the status says more.
  if (Is3xx(t->status)) return FollowRedirect(id);
  if (t->status != 0 && !Is2xx(t->status)) {
    Result result;
    http::CheckStatus(t->status, &result);
    return End(id, std::move(result));
  }
  if (error != QNetworkReply::NoError) {
    if (error == QNetworkReply::ConnectionRefusedError) return Fail(id, Failure::kRefused, "connection refused");
    // After a 2xx status these errors mean the body was cut off; without a status they count as
    // network failures.
    if (Is2xx(t->status) && (error == QNetworkReply::RemoteHostClosedError ||
                             error == QNetworkReply::UnknownNetworkError)) {
      return Fail(id, Failure::kTruncated,
                  "connection closed after " + std::to_string(t->bytes.size()) + " bytes of the body");
    }
    return Fail(id, Failure::kNetwork, reply->errorString().toStdString());
  }

  OnData(id);  // what is left
  // OnData may have failed over the cap and freed the entry, so the old pointer cannot be used.
  t = Find(id);
  if (t == nullptr) return;
  Result result;
  http::CheckStatus(t->status, &result);
  if (!result.Ok()) return End(id, std::move(result));
  // For example, 480 bytes received against a Content-Length of 500 is truncated, even though Qt
  // reported no error.
  if (t->contentLength >= 0 && static_cast<uint64_t>(t->contentLength) != t->bytes.size()) {
    return Fail(id, Failure::kTruncated,
                "connection closed after " + std::to_string(t->bytes.size()) + " of " +
                    std::to_string(t->contentLength) + " bytes");
  }
  End(id, std::move(result));
}

void QtDownloader::FollowRedirect(DownloadId id) {
  Transfer* t = Find(id);
  const QUrl location = t->reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  // A 3xx answer without a target, such as 304, is reported by its status.
  if (location.isEmpty()) {
    Result result;
    http::CheckStatus(t->status, &result);
    return End(id, std::move(result));
  }
  // A relative target is resolved against the answering URL: "../b" from the path /a/c/d gives
  // /a/b.
  const QUrl target = t->reply->url().resolved(location);
  const std::string to = Encoded(target);
  if (!http::RedirectAllowed(t->currentUrl, to)) {
    return Fail(id, Failure::kRedirectRefused, "redirect to " + to + " refused");
  }
  // Tested before counting, so ten redirects are followed and the eleventh fails.
  if (t->redirects == kMaxRedirects) {
    return Fail(id, Failure::kRedirectRefused, "more than " + std::to_string(kMaxRedirects) + " redirects");
  }
  ++t->redirects;
  // Must come before Send, which overwrites the reply pointer; the old reply would stay connected
  // and its signals would be taken for the new one's.
  ReleaseReply(t);
  Send(id, target);
}

}  // namespace

std::unique_ptr<http::Downloader> MakeQtDownloader() { return std::make_unique<QtDownloader>(); }

}  // namespace plat
