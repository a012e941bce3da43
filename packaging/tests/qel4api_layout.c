/* The layout of the C interface as a C99 compiler sees it. */
#include <stddef.h>

#include "clientlib/include/qel4api_c.h"
#include "packaging/tests/qel4api_fields.h"
#include "packaging/tests/qel4api_layout.h"

/* Expands the shared lists into constant tables with external linkage, which the C++ test reads
   through their extern declarations. */
#define QEL_RECORD(s) {#s, 0, sizeof(s)},
/* The null pointer is never dereferenced: sizeof only looks at the type, and C has no s::f form. */
#define QEL_FIELD(s, f) {#s "." #f, (long long)offsetof(s, f), sizeof(((s*)0)->f)},
#define QEL_CONSTANT(k) {#k, (long long)(k), 0},

const struct QelLayoutEntry qel4api_c_records[] = {QEL4API_RECORDS(QEL_RECORD)};
/* Exported because the header declares the array without a bound, so sizeof cannot be used there. */
const size_t qel4api_c_record_count = sizeof(qel4api_c_records) / sizeof(qel4api_c_records[0]);
const struct QelLayoutEntry qel4api_c_fields[] = {QEL4API_FIELDS(QEL_FIELD)};
const size_t qel4api_c_field_count = sizeof(qel4api_c_fields) / sizeof(qel4api_c_fields[0]);
const struct QelLayoutEntry qel4api_c_constants[] = {QEL4API_CONSTANTS(QEL_CONSTANT)};
const size_t qel4api_c_constant_count = sizeof(qel4api_c_constants) / sizeof(qel4api_c_constants[0]);
