// The C interface (include/qel4api.h) against the library's own records: every
// record, field and constant has the same size, offset and value in C99 as in
// the C++ the library is built from. (The function declarations are checked
// by the compiler: the library's sources see both.)
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "clientlib/include/qel4api.h"
#include "common/result_codes.h"
#include "packaging/tests/qel4api_fields.h"
#include "packaging/tests/qel4api_layout.h"

namespace qel4api_layout_test {

#define QEL_RECORD(s) QelLayoutEntry{#s, 0, sizeof(s)},
#define QEL_FIELD(s, f) QelLayoutEntry{#s "." #f, static_cast<long long>(offsetof(s, f)), sizeof(s::f)},
#define QEL_CONSTANT(k) QelLayoutEntry{#k, static_cast<long long>(k), 0},

const std::vector<QelLayoutEntry> kCxxRecords = {QEL4API_RECORDS(QEL_RECORD)};
const std::vector<QelLayoutEntry> kCxxFields = {QEL4API_FIELDS(QEL_FIELD)};
const std::vector<QelLayoutEntry> kCxxConstants = {QEL4API_CONSTANTS(QEL_CONSTANT)};

void ExpectSame(const char* what, const QelLayoutEntry* c, size_t count, const std::vector<QelLayoutEntry>& cxx) {
  ASSERT_EQ(count, cxx.size()) << what;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(what) + " " + cxx[i].name);
    EXPECT_STREQ(c[i].name, cxx[i].name);
    EXPECT_EQ(c[i].offset, cxx[i].offset);
    EXPECT_EQ(c[i].size, cxx[i].size);
  }
}

TEST(Qel4apiCHeader, RecordsFieldsAndConstantsMatchTheLibrary) {
  ExpectSame("record", qel4api_c_records, qel4api_c_record_count, kCxxRecords);
  ExpectSame("field", qel4api_c_fields, qel4api_c_field_count, kCxxFields);
  ExpectSame("constant", qel4api_c_constants, qel4api_c_constant_count, kCxxConstants);
  // The list covers every byte of every record: the fields' sizes add up to
  // the record's size (no member left out of the comparison).
  for (const QelLayoutEntry& r : kCxxRecords) {
    const std::string prefix = std::string(r.name) + ".";
    size_t sum = 0;
    for (const QelLayoutEntry& f : kCxxFields)
      if (std::string(f.name).rfind(prefix, 0) == 0) sum += f.size;
    EXPECT_EQ(sum, r.size) << r.name;
  }
}

}  // namespace qel4api_layout_test
