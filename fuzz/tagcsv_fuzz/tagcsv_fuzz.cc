// The tag CSV reader (ReadTagCsv): any bytes, every encoding choice. Every
// row read must be a whole, normalised record. Seeds: the table the writer
// makes of a few tags, in both encodings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/tag_csv.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (TagCsvEncoding e : {TagCsvEncoding::kAuto, TagCsvEncoding::kGbk, TagCsvEncoding::kUtf8}) {
    const TagCsvRead r = ReadTagCsv(bytes, e);
    for (const TagCsvItem& it : r.items)
      qelfuzz::Check(it.tag.name[79] == '\0' && it.tag.COMPMAX >= 300 && it.tag.COMPMAX <= 3600);
  }
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  struct Def {
    const char* name;
    const char* description;
    uint8_t type;
    uint8_t kind;
  };
  const Def defs[] = {{"B1.T01", "boiler temperature", 3, 0},
                      {"B1.P02", "\xd1\xb9\xc1\xa6", 4, 1},  // GBK text
                      {"PUMP.RUN", "", 1, 2},
                      {"LINE.TEXT", "line", 7, 3}};
  std::vector<TagCsvRow> rows;
  for (const Def& d : defs) {
    t_qeltag t{};
    std::strncpy(t.name, d.name, sizeof(t.name) - 1);
    std::strncpy(t.description, d.description, sizeof(t.description) - 1);
    std::strncpy(t.unit, "m3/h", sizeof(t.unit) - 1);
    t.type = d.type;
    t.kind = d.kind;
    t.COMPDEV = 0.5f;
    t.EXCDEV = 0.25f;
    t.EXCMAX = 60;
    t.COMPMIN = 10;
    t.COMPMAX = 600;
    t.high = 100;
    t.archive = 1;
    rows.push_back(FormatTagCsvRow(t));
  }
  out.emplace_back("four-tags.csv", qelfuzz::ToBytes(TagCsvText(rows)));
  out.emplace_back("one-tag.csv", qelfuzz::ToBytes(TagCsvText({rows[0]})));
}
