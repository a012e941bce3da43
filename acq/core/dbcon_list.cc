/*
 * Reads and writes the connection list as fixed-size binary entries, revealing each password on
 * load and protecting it again on save. Both directions build the label from the entry's address,
 * port and account, so these must be final before DbConPassLabel is called.
 */
#include "acq/core/dbcon_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "acq/core/log_queue.h"
#include "common/con_pass.h"
#include "common/file_io.h"

namespace acq {

std::string DbConPassLabel(const DbConEntry& e) {
  const std::string salt = std::string(e.address, strnlen(e.address, sizeof(e.address))) + ":" +
                           std::to_string(e.port) + ":" + std::string(e.account, strnlen(e.account, sizeof(e.account)));
  return ConPassLabel("dbscon.cfg", "password", salt);
}

int DbConList::Load() {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  uint32_t head[2];
  if (fread(head, 1, 4, f) != 4 || head[0] != kDbConMagic) {
    fclose(f);
    // Returns before count is reset, which is what leaves the list as it was.
    return 0;
  }
  count = 0;
  clear_passwords = 0;
  // A file that ends after the magic is read as an empty list, and still returns 1.
  if (fread(&head[1], 1, 4, f) != 4) head[1] = 0;
  const uint32_t stored = head[1] < kDbConMax ? head[1] : kDbConMax;
  for (uint32_t i = 0; i < stored; ++i) {
    DbConEntry& e = entries[count];
    memset(&e, 0, sizeof(e));
    // A partly read entry ends the loop and is not counted; the entries before it stay.
    if (fread(&e, 1, sizeof(e), f) != sizeof(e)) break;
    // Terminated before the label is built from these fields.
    e.address[15] = '\0';
    e.account[15] = '\0';
    uint8_t field[16];
    memcpy(field, e.password, 16);
    if (field[15] != kConPassMark) field[15] = 0;  // a clear text ends within its field
    std::string clear, error;
    if (field[15] == 0) {
      ++clear_passwords;
      if (field[0] != 0) PostLogLine("dbscon.cfg: 第" + std::to_string(count + 1) + "项的密码是明文,请重新设置连接");
    }
    memset(e.password, 0, sizeof(e.password));
    // On failure the entry is kept with an empty password, so its address and its position in the
    // list survive.
    if (ConPassReveal(field, DbConPassLabel(e), &clear, &error)) {
      // At most 15 bytes are copied, which leaves the last byte zero as terminator.
      memcpy(e.password, clear.data(), clear.size() < 15 ? clear.size() : 15);
    } else {
      PostLogLine("dbscon.cfg: 第" + std::to_string(count + 1) + "项的密码不能读出: " + error);
    }
    ++count;
  }
  fclose(f);
  return 1;
}

int DbConList::Save(std::string* error) {
  std::string out;
  const uint32_t head[2] = {kDbConMagic, static_cast<uint32_t>(count)};
  out.append(reinterpret_cast<const char*>(head), sizeof(head));
  for (int i = 0; i < count && i < kDbConMax; ++i) {
    // A copy is protected, so the list in memory keeps its clear password for connecting.
    DbConEntry e = entries[i];
    const std::string clear(entries[i].password, strnlen(entries[i].password, sizeof(entries[i].password)));
    memset(e.password, 0, sizeof(e.password));
    std::string why;
    // A password that cannot be protected would be lost from the file:
    // nothing is written then.
    if (!ConPassProtect(clear, DbConPassLabel(e), e.password, &why)) {
      if (error) *error = why;
      return 0;
    }
    out.append(reinterpret_cast<const char*>(&e), sizeof(e));
  }
  // Owner-only: the file holds the protected passwords.
  plat::WriteFileOptions options;
  options.mode = 0600;
  if (!plat::WriteFileBytes(path, std::string_view(out), error, options)) return 0;
  // Reset only after the write succeeded, as until then the file still holds the old entries.
  clear_passwords = 0;
  return 1;
}

}  // namespace acq
