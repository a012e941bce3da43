// One entry of the layout tables of the C interface: a record, a field or a
// constant by name, with its offset and size (a constant's value in offset).
#ifndef QEL4API_LAYOUT_H
#define QEL4API_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QelLayoutEntry {
  const char* name;
  long long offset;
  size_t size;
};

// The tables as a C99 compiler lays out include/qel4api.h.
extern const struct QelLayoutEntry qel4api_c_records[];
extern const size_t qel4api_c_record_count;
extern const struct QelLayoutEntry qel4api_c_fields[];
extern const size_t qel4api_c_field_count;
extern const struct QelLayoutEntry qel4api_c_constants[];
extern const size_t qel4api_c_constant_count;

#ifdef __cplusplus
}
#endif

#endif
