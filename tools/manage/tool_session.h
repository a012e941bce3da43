// ToolSession: the management tool's one client wrapper of the tool kind,
// loaded, created and logged in, with the texts of its result codes.
#pragma once

#include <cstdint>
#include <string>

#include "apiwrap/qel_api.h"

namespace qel4tool {

// The login dialog's defaults.
inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 19088;
inline constexpr char kDefaultUser[] = "admin";
// Accounts and passwords are GBK texts of at most 15 bytes.
inline constexpr size_t kAccountMax = 15;

// The library's text of a result (GBK); "错误代码 %d" for a code it has no
// text for (codes of 256 and above among them).
std::string ResultText(const apiwrap::CQelApi& api, int rc);

class ToolSession {
 public:
  ToolSession() = default;

  // Loads the client library (a bare name: the program's folder) and makes
  // the connection handle; false with "加载[%s]客户端失败!" or
  // "创建[%s]客户端失败!" (GBK) in *msg.
  bool Open(const std::string& lib, std::string* msg);
  // The ResultCode of the login.
  int Login(const std::string& host, uint16_t port, const std::string& user, const std::string& password);

  apiwrap::CQelApi& Api() { return api_; }
  std::string ErrText(int rc) const { return ResultText(api_, rc); }

 private:
  apiwrap::CQelApi api_{apiwrap::QelApiVariant::kTool};
};

}  // namespace qel4tool
