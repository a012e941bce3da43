/*
 * Writes a folder with the demo project: the picture under project/<name>/view, the project file
 * beside that view folder, and ymrun.ini at the root. WriteDemoFolder runs the steps in that order
 * and stops at the first failure with a message, leaving what it has already written.
 */
#include "apps/demoproj/demo_project.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "apps/demoproj/demo_picture.h"
#include "common/file_io.h"
#include "common/gbk.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/host/prj_data.h"

namespace demoproj {

namespace fs = std::filesystem;

namespace {

// Copies a text into a fixed field, NUL-padded; false when it does not fit
// with its NUL.
template <size_t N>
bool Put(char (&field)[N], const std::string& text) {
  // N counts the NUL, so a 16-byte field takes at most 15 bytes. On failure the field is left as
  // it was.
  if (text.size() >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Texts must fit their fields, the description in its GBK form: one that is too long leaves its
// field empty, as the row starts zeroed.
t_localtag LocalTag(const char* name, const char* descriptionUtf8, const char* init, uint8_t type, bool system) {
  t_localtag row{};
  Put(row.name, name);
  Put(row.description, plat::Utf8ToGbk(descriptionUtf8));
  Put(row.initValue, init);
  row.valueType = type;
  row.system = system ? 1 : 0;
  return row;
}

}  // namespace

bool BuildDemoProject(const Connection& connection, CPrjData* prj, std::string* error) {
  // Without this a second build on the same data would add the three rows again.
  prj->tags.Clear();
  // The two system tags every project starts with, then the clock the
  // picture's script writes.
  prj->tags.Add(LocalTag("@suser", "\xe5\xbd\x93\xe5\x89\x8d\xe7\x94\xa8\xe6\x88\xb7", "", 6, true));
  prj->tags.Add(LocalTag("@dwpower", "\xe7\x94\xa8\xe6\x88\xb7\xe6\x9d\x83\xe9\x99\x90", "0", 2, true));
  prj->tags.Add(LocalTag(kClockTag, "\xe6\x97\xb6\xe9\x92\x9f", "", 6, false));
  prj->connections = CDbConArgs{};
  DbConArg& entry = prj->connections.entries[0];
  // Stops at the first text that does not fit. By then the tags are already replaced, so the
  // caller should drop prj when this returns false.
  if (!Put(entry.address, connection.address) || !Put(entry.user, connection.user) ||
      !Put(entry.password, connection.password)) {
    *error = "the address, user and password must each be at most 15 bytes";
    return false;
  }
  entry.port = connection.port;
  // Set only after the entry is complete.
  prj->connections.count = 1;
  return true;
}

// The names come from the same constants that WriteDemoFolder uses for its paths, so the two
// cannot drift apart.
std::string YmrunIniText() {
  return std::string("[local]\r\nproject=") + kProjectName + "\r\nindexpic=" + kStartPicture + "\r\n";
}

bool WriteDemoFolder(const std::string& dir, const Connection& connection, const std::string& compiler,
                     std::string* error) {
  const fs::path root(dir);
  const fs::path project = root / "project" / kProjectName;
  // With an error code the call reports failure without throwing. It creates the missing parents
  // too, and a folder that already exists is no error.
  std::error_code ec;
  fs::create_directories(project / "view", ec);
  if (ec) {
    *error = (project / "view").string() + ": " + ec.message();
    return false;
  }
  CPicObj pic;
  // Built in memory first, so a script that does not compile leaves no picture file behind, only
  // the folders.
  if (!BuildDemoPicture(compiler, &pic, error)) return false;
  const std::string picPath = (project / "view" / kStartPicture).string();
  std::string why;
  if (!StorePictureFile(picPath, pic, &why)) {
    *error = picPath + ": " + why;
    return false;
  }
  CPrjData prj;
  if (!BuildDemoProject(connection, &prj, error)) return false;
  const std::string prjPath = (project / (std::string(kProjectName) + ".ymp")).string();
  if (!prj.SaveFile(prjPath, &why)) {
    *error = prjPath + ": " + why;
    return false;
  }
  if (!plat::WriteFileBytes((root / "ymrun.ini").string(), YmrunIniText(), error)) return false;
  return true;
}

}  // namespace demoproj
