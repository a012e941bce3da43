// Where ymrun finds its files, and the bounded reading of picture files.
// Names from the settings file and from pictures are GBK; the file system
// names are UTF-8. A name never leaves its folder: a project name is a bare
// name, a picture name a relative path without "." or ".." steps ('\' read
// as '/'), and names of kMaxNameBytes bytes or more are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ymrun {

// The bound of a picture or project name, in GBK bytes (the name buffers
// hold 511 bytes and the NUL).
inline constexpr size_t kMaxNameBytes = 512;
// Largest picture file shown.
inline constexpr size_t kMaxPictureBytes = size_t{64} << 20;

// The folder with a closing '/' (an empty folder stays empty).
std::string WithSlash(std::string folder);

// folder + "project/" + P + "/" + P + ".ymp" for the project name P (GBK);
// empty when the name is empty, too long or not a bare name.
std::string ProjectFilePath(const std::string& folder, std::string_view gbkProject);
// folder + "project/" + P + "/view/"; empty as above.
std::string PictureFolder(const std::string& folder, std::string_view gbkProject);
// The picture folder joined with the picture name (GBK); empty when the
// name is empty, too long, absolute or steps out of the folder.
std::string PicturePath(const std::string& pictureFolder, std::string_view gbkName);

// A name handed over in a request: at most kMaxNameBytes - 1 bytes before
// its NUL are read; false for a null pointer or a longer name.
bool TakeName(const char* text, std::string* out);

// Reads a picture file: a regular file of at most kMaxPictureBytes. False
// (and *bytes empty) otherwise.
bool ReadPictureFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace ymrun
