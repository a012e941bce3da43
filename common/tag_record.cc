#include "common/tag_record.h"

#include <cstring>

namespace {

// Byte width-1 is always NUL, and so is every byte after the text's end, so
// that the stored record carries no leftovers of a client's buffer.
void ClearTagTextTail(char* field, size_t width) {
  field[width - 1] = '\0';
  size_t len = strlen(field);
  memset(field + len, 0, width - len);
}

}  // namespace

bool NormaliseTagRecord(t_qeltag& def) {
  ClearTagTextTail(def.name, sizeof(def.name));
  ClearTagTextTail(def.description, sizeof(def.description));
  ClearTagTextTail(def.unit, sizeof(def.unit));

  // Comparisons with a NaN are false, so a NaN deviation passes unchanged.
  if (def.COMPDEV < 0.0f) def.COMPDEV = 0.0f;
  if (def.EXCDEV < 0.0f) def.EXCDEV = 0.0f;
  if (def.EXCDEV > def.COMPDEV) def.EXCDEV = def.COMPDEV;

  if (def.EXCMAX < 0) def.EXCMAX = 0;
  else if (def.EXCMAX > 600) def.EXCMAX = 600;

  if (def.EXCMIN < 0) def.EXCMIN = 0;
  else if (def.EXCMIN > def.EXCMAX) def.EXCMIN = def.EXCMAX;

  if (def.COMPMAX < 300) def.COMPMAX = 300;
  else if (def.COMPMAX > 3600) def.COMPMAX = 3600;

  if (def.COMPMIN < 0) def.COMPMIN = 0;
  else if (def.COMPMIN >= def.COMPMAX) def.COMPMIN = static_cast<int16_t>(def.COMPMAX / 2);
  return true;
}
