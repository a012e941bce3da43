#include "apps/demoproj/demo_project.h"

#include <filesystem>
#include <system_error>

#include "apps/demoproj/demo_picture.h"
#include "common/file_io.h"
#include "graphics/doc/pic_archive.h"

namespace demoproj {

namespace fs = std::filesystem;

std::string YmrunIniText() {
  return std::string("[local]\r\nproject=") + kProjectName + "\r\nindexpic=" + kStartPicture + "\r\n";
}

bool WriteDemoFolder(const std::string& dir, const Connection& connection, const std::string& compiler,
                     std::string* error) {
  (void)connection;
  const fs::path root(dir);
  const fs::path project = root / "project" / kProjectName;
  std::error_code ec;
  fs::create_directories(project / "view", ec);
  if (ec) {
    *error = (project / "view").string() + ": " + ec.message();
    return false;
  }
  CPicObj pic;
  if (!BuildDemoPicture(compiler, &pic, error)) return false;
  const std::string picPath = (project / "view" / kStartPicture).string();
  std::string why;
  if (!StorePictureFile(picPath, pic, &why)) {
    *error = picPath + ": " + why;
    return false;
  }
  if (!plat::WriteFileBytes((root / "ymrun.ini").string(), YmrunIniText(), error)) return false;
  return true;
}

}  // namespace demoproj
