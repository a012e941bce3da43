/*
 * Turns GBK names into UTF-8 paths below a given folder and reads names and picture files within
 * fixed bounds. The path builders pass names through RelativeName and answer a refused one with an
 * empty string. PicturePath and ReadPictureFile treat an empty path as failure, so a refusal
 * carries through the chain to the final read.
 */
#include "apps/ymrun/ymrun_paths.h"

#include <cstring>

#include "common/file_io.h"
#include "common/gbk.h"

namespace ymrun {

namespace {

// The UTF-8 form of a GBK name with '\' read as '/'; false when the name
// is empty, too long, absolute, or has an empty, "." or ".." step.
bool RelativeName(std::string_view gbk, bool bare, std::string* utf8) {
  if (gbk.empty() || gbk.size() >= kMaxNameBytes) return false;
  if (gbk.find('\0') != std::string_view::npos) return false;
  // Converted before the separators are looked at, because the second byte of a GBK character can
  // equal '\' and would be taken for one.
  std::string name = plat::GbkToUtf8(gbk);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (bare && name.find('/') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // After the last slash, npos - start is still larger than the rest of the name, and substr
    // cuts it to what is there.
    const std::string_view step = std::string_view(name).substr(start, slash - start);
    // A leading, trailing or doubled slash shows up as an empty step: "a//b" is refused, "a/b"
    // passes.
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *utf8 = std::move(name);
  return true;
}

}  // namespace

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string ProjectFilePath(const std::string& folder, std::string_view gbkProject) {
  std::string p;
  if (!RelativeName(gbkProject, true, &p)) return {};
  return WithSlash(folder) + "project/" + p + "/" + p + ".ymp";
}

std::string PictureFolder(const std::string& folder, std::string_view gbkProject) {
  std::string p;
  if (!RelativeName(gbkProject, true, &p)) return {};
  return WithSlash(folder) + "project/" + p + "/view/";
}

std::string PicturePath(const std::string& pictureFolder, std::string_view gbkName) {
  std::string n;
  if (pictureFolder.empty() || !RelativeName(gbkName, false, &n)) return {};
  return WithSlash(pictureFolder) + n;
}

bool TakeName(const char* text, std::string* out) {
  if (text == nullptr) return false;
  const size_t n = strnlen(text, kMaxNameBytes);
  if (n >= kMaxNameBytes) return false;
  out->assign(text, n);
  return true;
}

bool ReadPictureFile(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (path.empty()) return false;
  if (!plat::ReadFileBytes(path, *bytes, nullptr, kMaxPictureBytes)) {
    bytes->clear();
    return false;
  }
  return true;
}

}  // namespace ymrun
