// The records and constants of the C interface of qel4api, listed once for
// the layout check: compiled as C over include/qel4api.h and as C++ over the
// library's own records, and the two tables compared.
#ifndef QEL4API_FIELDS_H
#define QEL4API_FIELDS_H

// Each list takes the name of another macro and applies it to its items, so one list can yield
// sizes, offsets or values as the including source chooses. The C and C++ sources each pass their
// own row macros, whose expansions end in a comma, which is why no separators appear here. The
// tables are compared index by index, and the shared order is what puts the same name in row i on
// both sides.
#define QEL4API_RECORDS(R) \
  R(t_qeltag) \
  R(CBaseVal) \
  R(CVarVal) \
  R(CNameBaseVal) \
  R(CNameVarVal) \
  R(SoeRecord) \
  R(HisSumRecord) \
  R(OptRecord) \
  R(ActRecord) \
  R(ConnInfoEntry) \
  R(VolumeEntry)

// Reserved and zero members are listed too, because the test adds up the field sizes of a record
// and expects exactly its sizeof. Implicit padding fails that sum: an 8-byte and a 4-byte member
// in a record aligned to 8 give 12 against 16, so padding has to be a named member. A nested
// record such as CNameBaseVal.val counts as one field with its whole size. Bit-fields cannot be
// listed, since offsetof and sizeof reject them.
#define QEL4API_FIELDS(F) \
  F(t_qeltag, id) \
  F(t_qeltag, type) \
  F(t_qeltag, kind) \
  F(t_qeltag, compMode) \
  F(t_qeltag, reserved1) \
  F(t_qeltag, COMPDEV) \
  F(t_qeltag, name) \
  F(t_qeltag, description) \
  F(t_qeltag, unit) \
  F(t_qeltag, precision) \
  F(t_qeltag, reserved2) \
  F(t_qeltag, interpolation) \
  F(t_qeltag, archive) \
  F(t_qeltag, low) \
  F(t_qeltag, high) \
  F(t_qeltag, EXCDEV) \
  F(t_qeltag, EXCMIN) \
  F(t_qeltag, EXCMAX) \
  F(t_qeltag, COMPMIN) \
  F(t_qeltag, COMPMAX) \
  F(t_qeltag, reserved3) \
  F(t_qeltag, outcome) \
  F(t_qeltag, reserved4) \
  F(CBaseVal, time) \
  F(CBaseVal, value) \
  F(CBaseVal, type) \
  F(CBaseVal, quality) \
  F(CBaseVal, status) \
  F(CBaseVal, reserved1) \
  F(CBaseVal, reserved2) \
  F(CVarVal, time) \
  F(CVarVal, zero) \
  F(CVarVal, type) \
  F(CVarVal, quality) \
  F(CVarVal, reserved) \
  F(CVarVal, length) \
  F(CVarVal, data) \
  F(CNameBaseVal, name) \
  F(CNameBaseVal, val) \
  F(CNameVarVal, name) \
  F(CNameVarVal, val) \
  F(SoeRecord, time) \
  F(SoeRecord, key) \
  F(SoeRecord, type) \
  F(SoeRecord, argtype) \
  F(SoeRecord, arglen) \
  F(SoeRecord, reserved1) \
  F(SoeRecord, src) \
  F(SoeRecord, des) \
  F(SoeRecord, arg) \
  F(SoeRecord, reserved2) \
  F(HisSumRecord, start) \
  F(HisSumRecord, end) \
  F(HisSumRecord, count) \
  F(HisSumRecord, zero) \
  F(HisSumRecord, average) \
  F(HisSumRecord, sum) \
  F(HisSumRecord, min) \
  F(HisSumRecord, max) \
  F(OptRecord, name) \
  F(OptRecord, digest) \
  F(OptRecord, role) \
  F(OptRecord, description) \
  F(OptRecord, enabled) \
  F(OptRecord, reserved) \
  F(ActRecord, name) \
  F(ActRecord, description) \
  F(ActRecord, rights) \
  F(ActRecord, reserved) \
  F(ConnInfoEntry, wid) \
  F(ConnInfoEntry, port) \
  F(ConnInfoEntry, zero) \
  F(ConnInfoEntry, peer) \
  F(ConnInfoEntry, user) \
  F(ConnInfoEntry, role) \
  F(ConnInfoEntry, reserved) \
  F(VolumeEntry, volume) \
  F(VolumeEntry, state) \
  F(VolumeEntry, file_name)

// A constant left out here goes unnoticed, as no sum check covers this list the way one covers the
// fields. The row macros stringise the name before any expansion, so it stays readable in the
// table even where a header defines the constant as a macro.
#define QEL4API_CONSTANTS(K) \
  K(VT_DIGITAL) \
  K(VT_INT32) \
  K(VT_FLOAT32) \
  K(VT_INT64) \
  K(VT_FLOAT64) \
  K(VT_STRING) \
  K(VT_BLOB) \
  K(RC_OK) \
  K(RC_FAIL) \
  K(RC_EXPR) \
  K(RC_EXPR_VAR) \
  K(RC_EXPR_TAGS) \
  K(RC_NOT_CONNECTED) \
  K(RC_NO_ROLE) \
  K(RC_NO_USER) \
  K(RC_BAD_PASSWORD) \
  K(RC_NO_RIGHT) \
  K(RC_DUP_USER) \
  K(RC_DUP_ROLE) \
  K(RC_ROLE_IN_USE) \
  K(RC_NOT_LOGGED_IN) \
  K(RC_USER_FROZEN) \
  K(RC_USERS_FULL) \
  K(RC_ROLES_FULL) \
  K(RC_NO_TAG) \
  K(RC_NOT_ARCHIVED) \
  K(RC_BAD_TIME) \
  K(RC_BAD_TYPE) \
  K(RC_BAD_QUALITY) \
  K(RC_NO_DATA) \
  K(RC_FAILED) \
  K(RC_VOL_FOREIGN) \
  K(RC_NOT_VOL) \
  K(RC_VOL_IO) \
  K(RC_CTRL_ARGS) \
  K(RC_CTRL_NO_DEVICE) \
  K(RC_CTRL_NO_TAG) \
  K(RC_CTRL_READONLY) \
  K(RC_CTRL_TIMEOUT) \
  K(RC_CTRL_COMM) \
  K(RC_CTRL_DRIVER) \
  K(RC_BAD_RST) \
  K(RC_RST_FULL) \
  K(RC_RST_ARGS) \
  K(RC_BAD_LOGIN_FRAME) \
  K(RC_BAD_FRAME) \
  K(RC_NO_COMMAND) \
  K(RIGHT_READ) \
  K(RIGHT_WRITE) \
  K(RIGHT_TAGCFG) \
  K(RIGHT_ADMIN) \
  K(RIGHT_CTRL) \
  K(TM_DESC) \
  K(TM_UNIT) \
  K(TM_COMP) \
  K(TM_KIND) \
  K(TM_ARCHIVE) \
  K(TM_PRECISION) \
  K(TM_INTERP) \
  K(TM_LIMITS) \
  K(COMP_NONE) \
  K(COMP_PERCENT) \
  K(COMP_ABSOLUTE)

#endif
