// Whole-file reading and the one crash-safe file write (temporary file,
// data sync, mode, rename, folder sync) every program and the daemon use
// for the files they make, and the checks a program makes on its paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Largest file the reader accepts by default.
constexpr size_t kMaxReadFileBytes = size_t{256} << 20;

// Reads a whole regular file into out. False with a message in *error (when
// given) for a missing or unreadable file, or one above maxBytes.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::string* error = nullptr,
                   size_t maxBytes = kMaxReadFileBytes);

// How WriteFileBytes puts the file in place.
struct WriteFileOptions {
  // Permission bits of the new file (not filtered by the umask).
  unsigned mode = 0644;
  // False: the write fails (EEXIST) when path already exists, and the file
  // found there is left as it is.
  bool overwrite = true;
  // False: no data or folder sync, for output a crash may lose (compiled
  // files that are made again); the rename still keeps readers from ever
  // seeing half a file.
  bool sync = true;
};

// The one crash-safe file write: a temporary file beside path is written
// whole, synced, given its mode and renamed into place, then the folder is
// synced, so that a crash leaves the old file or the new one, never a mix.
// False with a message (with strerror's text) in *error and the cause in
// errno on any failure; the temporary file is removed then and path is
// untouched.
bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes,
                    std::string* error = nullptr, const WriteFileOptions& options = {});
bool WriteFileBytes(const std::string& path, std::string_view text, std::string* error = nullptr,
                    const WriteFileOptions& options = {});

// The last step of the crash-safe write, for writers that build the
// temporary file themselves (own open flags, preallocation, locks,
// streaming) and have synced its data: renames tmp to path (refused with
// EEXIST when overwrite is false and path exists) and syncs the folder. On
// failure false with the message in *error and the cause in errno; tmp is
// left for the caller to remove. A folder that cannot be synced does not
// undo the rename, so it still returns true; *folder_synced (when given)
// tells, and errno holds the cause when it is false.
bool RenameIntoPlace(const std::string& tmp, const std::string& path, bool overwrite,
                     std::string* error = nullptr, bool* folder_synced = nullptr);

// Syncs the folder that holds path, so that a rename into it survives a
// crash; false when the folder cannot be opened or synced.
bool SyncParentFolder(const std::string& path);

// True when both paths name one existing file (same device and inode:
// "a", "./a", a link to it); false when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// Checks a program makes on its files before it starts the work, so a bad
// path ends with its cause at once. CheckInputFile: the file opens for
// reading and is a regular file. CheckOutputFile: a file can be written at
// path (it is no folder, its folder exists, is a folder and takes new
// files) and, when `input` names an existing file, path is not that file by
// any name. False with the cause (strerror's text or a phrase) in *why.
bool CheckInputFile(const std::string& path, std::string* why);
bool CheckOutputFile(const std::string& path, std::string* why, const std::string& input = "");

}  // namespace plat
