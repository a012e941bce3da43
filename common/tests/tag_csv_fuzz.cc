// Fuzz target of the tag CSV reader: any bytes, every encoding choice; the
// reader must answer without touching memory it does not own (run under
// the sanitizers). With clang it is a libFuzzer target; otherwise a small
// driver replays the files named on its command line.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>

#include "common/tag_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (TagCsvEncoding e : {TagCsvEncoding::kAuto, TagCsvEncoding::kGbk, TagCsvEncoding::kUtf8}) {
    const TagCsvRead r = ReadTagCsv(bytes, e);
    // Every row read is a whole, normalised record.
    for (const TagCsvItem& it : r.items)
      if (it.tag.name[79] != '\0' || it.tag.COMPMAX < 300 || it.tag.COMPMAX > 3600) __builtin_trap();
  }
  return 0;
}

#ifndef QEL_LIBFUZZER
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  return 0;
}
#endif
