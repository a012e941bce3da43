/*
 * Loads the client library, creates its handle, logs in and words the result codes; Open has to
 * come before Login, which returns the connection's code unchanged.
 */
#include "tools/manage/tool_session.h"

#include <cstring>

#include "tools/manage/tool_texts.h"

namespace qel4tool {

bool ToolSession::Open(const std::string& lib, std::string* msg) {
  if (api_.LoadLib(lib.c_str()) == 0) {
    *msg = Format(Gbk("加载[%s]客户端失败!").c_str(), lib.c_str());
    return false;
  }
  if (api_.Create() == nullptr) {
    *msg = Format(Gbk("创建[%s]客户端失败!").c_str(), lib.c_str());
    return false;
  }
  return true;
}

int ToolSession::Login(const std::string& host, uint16_t port, const std::string& user, const std::string& password) {
  return api_.Connect(host.c_str(), port, user.c_str(), password.c_str());
}

std::string ResultText(const apiwrap::CQelApi& api, int rc) {
  char text[80] = {};
  // strnlen keeps the read inside the array even without a final zero; an empty text falls through
  // to the number.
  if (api.GetErrText(rc, text) == 1 && text[0] != '\0') return std::string(text, strnlen(text, sizeof(text)));
  return Format(Gbk("错误代码 %d").c_str(), rc);
}

}  // namespace qel4tool
