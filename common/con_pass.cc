/*
 * Hides short passwords by XOR with a pad computed from a key file and a label, and recovers them
 * by repeating the same XOR. ConPassProtect and ConPassReveal both locate the key with
 * ConPassKeyPath, load it with ReadKey and derive the pad with Pad; ConPassProtect alone creates a
 * missing key, through MakeKey. The path is worked out from the environment on each call, so
 * recovering a text needs the same key file and the same label as storing it.
 */
#include "common/con_pass.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// Makes every missing folder of `dir` (mode 0700).
bool MakeFolders(const std::string& dir, std::string* error) {
  // Starts at 1 so that the root itself is not created. "/home/u/.config" is cut into "/home",
  // "/home/u" and the whole path, parents first.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST is the normal case for parents, and also covers another process creating the folder
    // first.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot create folder", part);
      return false;
    }
  }
  return true;
}

bool ReadKey(const std::string& path, uint8_t key[kConPassKeySize], std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot read password key", path);
    return false;
  }
  // One byte more than a key, so that a file that is too long shows up as 33 bytes read instead of
  // passing as a valid key.
  uint8_t buf[kConPassKeySize + 1];
  size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Short files, long files and read errors all meet this one check; the caller's key is written
  // only when it passes.
  const bool ok = got == kConPassKeySize;
  if (ok) memcpy(key, buf, kConPassKeySize);
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!ok) *error = "password key " + path + " is not 32 bytes long";
  return ok;
}

// Writes a new key beside the final name and links it there, so a reader
// never sees half a key and two processes making it at once agree on one.
bool MakeKey(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), error)) return false;
  uint8_t key[kConPassKeySize];
  if (getrandom(key, sizeof(key), 0) != static_cast<ssize_t>(sizeof(key))) {
    *error = std::string("no random bytes for the password key: ") + strerror(errno);
    return false;
  }
  // The process id keeps two processes from sharing a temporary file, and O_EXCL refuses a name
  // that already exists.
  const std::string tmp = path + ".new." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof(key));
    *error = Errno("cannot create password key", tmp);
    return false;
  }
  // Synced before the link below, so the final name does not appear ahead of the key's bytes on
  // disk.
  const bool written = write(fd, key, sizeof(key)) == static_cast<ssize_t>(sizeof(key)) && fsync(fd) == 0;
  OPENSSL_cleanse(key, sizeof(key));
  close(fd);
  bool ok = written;
  // link, unlike rename, does not replace an existing key, which may already protect stored
  // fields. Losing that race (EEXIST) counts as success.
  if (!written) {
    *error = Errno("cannot write password key", tmp);
  } else if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    *error = Errno("cannot create password key", path);
    ok = false;
  }
  // Once linked, the key lives on under its final name; after a failure this removes the leftover.
  unlink(tmp.c_str());
  return ok;
}

// The same key and label give the same pad, which is what lets ConPassReveal undo ConPassProtect.
// The digest has 32 bytes, of which the first 15 are used.
bool Pad(std::string_view label, const uint8_t key[kConPassKeySize], uint8_t pad[kConPassTextMax]) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, kConPassKeySize, reinterpret_cast<const unsigned char*>(label.data()), label.size(),
           mac, &len) == nullptr ||
      len < kConPassTextMax)
    return false;
  memcpy(pad, mac, kConPassTextMax);
  OPENSSL_cleanse(mac, sizeof(mac));
  return true;
}

}  // namespace

std::string ConPassLabel(std::string_view file_kind, std::string_view field, std::string_view salt) {
  std::string label(file_kind);
  label.push_back('\0');
  label.append(field);
  // The separators keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise join into
  // the same label.
  label.push_back('\0');
  label.append(salt);
  return label;
}

std::string ConPassKeyPath() {
  const char* named = getenv("QEL4_CONPASS_KEY");
  if (named != nullptr && named[0] != '\0') return named;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative value is passed over in favour of HOME, whereas QEL4_CONPASS_KEY is taken as given.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/qel4/conpass.key";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/qel4/conpass.key";
  return "";
}

bool ConPassProtect(std::string_view clear, std::string_view label, void* field, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // A NUL is refused because ConPassReveal stops at the first one and would return a shortened
  // password.
  if (clear.size() > kConPassTextMax || clear.find('\0') != std::string_view::npos) {
    *error = "a stored connection password has at most 15 bytes and no NUL";
    return false;
  }
  const std::string path = ConPassKeyPath();
  if (path.empty()) {
    *error = "no place for the password key (set QEL4_CONPASS_KEY or HOME)";
    return false;
  }
  uint8_t key[kConPassKeySize];
  std::string first_error;
  if (!ReadKey(path, key, &first_error)) {
    // A new key is made only when the file is truly absent. Replacing one that is unreadable or of
    // the wrong length would leave fields stored under it unrecoverable. access is called after
    // ReadKey so that errno describes the path itself.
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
      *error = first_error;
      return false;
    }
    // Reads the key back from the file, since another process may have linked its own first.
    if (!MakeKey(path, error) || !ReadKey(path, key, error)) return false;
  }
  uint8_t pad[kConPassTextMax];
  const bool ok = Pad(label, key, pad);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    *error = "HMAC-SHA-256 failed";
    return false;
  }
  auto* out = static_cast<uint8_t*>(field);
  // The field is first written here, after every check that can fail. Positions past the text XOR
  // zero with the pad, so they do not show the password's length.
  for (size_t i = 0; i < kConPassTextMax; ++i)
    out[i] = static_cast<uint8_t>((i < clear.size() ? static_cast<uint8_t>(clear[i]) : 0) ^ pad[i]);
  out[kConPassTextMax] = kConPassMark;
  OPENSSL_cleanse(pad, sizeof(pad));
  return true;
}

bool ConPassReveal(const void* field, std::string_view label, std::string* clear, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const auto* in = static_cast<const uint8_t*>(field);
  uint8_t text[kConPassTextMax];
  // Byte 15 selects the form: 0 for clear text, the mark for a protected field, anything else is
  // an error.
  if (in[kConPassTextMax] == 0) {
    memcpy(text, in, kConPassTextMax);
  } else if (in[kConPassTextMax] == kConPassMark) {
    uint8_t key[kConPassKeySize];
    const std::string path = ConPassKeyPath();
    if (path.empty()) {
      *error = "no password key (set QEL4_CONPASS_KEY or HOME)";
      return false;
    }
    // No key is made here, as a fresh one could not undo an existing XOR.
    if (!ReadKey(path, key, error)) return false;
    uint8_t pad[kConPassTextMax];
    const bool ok = Pad(label, key, pad);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
      *error = "HMAC-SHA-256 failed";
      return false;
    }
    for (size_t i = 0; i < kConPassTextMax; ++i) text[i] = static_cast<uint8_t>(in[i] ^ pad[i]);
    OPENSSL_cleanse(pad, sizeof(pad));
  } else {
    *error = "the password field is neither clear text nor protected";
    return false;
  }
  const char* chars = reinterpret_cast<const char*>(text);
  // The length is bounded because a 15-byte password leaves no room for a NUL. With a null clear
  // the call only checks that the field can be read.
  if (clear != nullptr) clear->assign(chars, strnlen(chars, kConPassTextMax));
  OPENSSL_cleanse(text, sizeof(text));
  return true;
}
