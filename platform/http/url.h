// The URL rules of downloads: which schemes are fetched, which redirects are
// followed, and how a file URL names a local file. Text only, no network.
#pragma once

#include <string>
#include <string_view>

namespace plat::http {

enum class Scheme { kNone, kHttp, kHttps, kFile, kOther };

// The scheme before the first ':' (letters, digits, '+', '-', '.', starting
// with a letter; case does not matter); kNone when the text has none.
Scheme SchemeOf(std::string_view url);

// Whether a download may start at `url`: http and https URLs need a host
// ("scheme://host..."), file URLs a path FileUrlPath accepts; no URL holds
// control bytes or spaces. False with a one-line reason in *why (when
// given); *badScheme (when given) tells a scheme other than http, https and
// file from a malformed URL.
bool CheckUrl(std::string_view url, std::string* why, bool* badScheme);

// Whether a download at `from` may follow a redirect to `to`: only from
// http(s) to http(s), and never from https down to http (the answer could
// be changed on the way). A file URL (or any other scheme) is never a
// redirect target.
bool RedirectAllowed(std::string_view from, std::string_view to);

// The local path of a file URL: "file:///path" or "file://localhost/path",
// up to a '?' or '#', with percent escapes decoded. False for another host,
// an empty path, a bad escape or one that decodes to a NUL byte.
bool FileUrlPath(std::string_view url, std::string* path);

}  // namespace plat::http
