/*
 * Converts the UTF-8 result texts and rights names to GBK and copies them into fixed caller
 * buffers. Both sets are converted once, on first use, and only read afterwards.
 */
#include "apiwrap/err_texts.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/result_codes.h"
#include "common/gbk.h"

namespace apiwrap {

namespace {

struct ErrTable {
  char text[kErrTextCount][kErrTextSize];
  ErrTable() {
    memset(text, 0, sizeof(text));
    for (int code = 0; code < kErrTextCount; ++code) {
      const char* utf8 = ResultText(code);
      if (utf8 == nullptr) continue;
      const std::string gbk = plat::Utf8ToGbk(utf8);
      // At most 79 bytes are copied, so the zeroed last byte always ends the text.
      memcpy(text[code], gbk.data(), std::min(gbk.size(), size_t(kErrTextSize - 1)));
    }
  }
};

const ErrTable& Table() {
  static const ErrTable table;
  return table;
}

}  // namespace

int CopyErrText(int code, char* dst) {
  if (dst != nullptr) dst[0] = '\0';
  // As unsigned, -1 becomes 4294967295, so one comparison refuses both ends.
  if (static_cast<unsigned>(code) >= static_cast<unsigned>(kErrTextCount)) return 0;
  if (dst != nullptr) memcpy(dst, Table().text[code], kErrTextSize);
  return 1;
}

void RightsText(uint32_t rights, char* dst, size_t size) {
  static const std::string kNames[5] = {plat::Utf8ToGbk("读,"), plat::Utf8ToGbk("写,"),
                                        plat::Utf8ToGbk("标签管理,"), plat::Utf8ToGbk("账号管理,"),
                                        plat::Utf8ToGbk("设备控制,")};
  if (dst == nullptr || size == 0) return;
  std::string text;
  // Rights 5 has bits 0 and 2 set and gives "读,标签管理,"; bits from 5 up are ignored.
  for (int bit = 0; bit < 5; ++bit)
    if (rights & (1u << bit)) text += kNames[bit];
  const size_t n = std::min(text.size(), size - 1);
  memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

}  // namespace apiwrap
