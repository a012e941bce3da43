// The QtNetwork backend of the downloader (platform/http/downloader.h).
//
// http and https run on a QNetworkAccessManager of the GUI thread, so they
// move only while that thread runs the Qt event loop (the widget bridge's
// loop does); results come through the window layer's queue like those of
// every downloader. Redirects are followed within http(s) and never from
// https down to http (at most 10); the request asks for the body as it is
// stored (no compression), so the cap counts the bytes themselves; a
// Content-Length above the cap fails as soon as the headers arrive, a body
// growing past it as soon as the excess is read; an answer whose status is
// not 2xx or 3xx fails at its headers; a body shorter than its
// Content-Length fails as truncated. Qt stays inside this backend: the
// header is Qt-free.
#pragma once

#include <memory>

#include "platform/http/downloader.h"

namespace plat {

// On the GUI thread, after the Qt application was made.
std::unique_ptr<http::Downloader> MakeQtDownloader();

}  // namespace plat
