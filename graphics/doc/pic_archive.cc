/*
 * Moves pictures and object lists between memory, disk and the archive stream. Each load reads
 * into a local object under Guarded and hands it to the caller only once the whole stream was
 * accepted. The file forms wrap the in-memory forms, and archive failures come back as false with
 * an optional message.
 */
#include "graphics/doc/pic_archive.h"

#include <new>
#include <utility>

#include "common/file_io.h"
#include "platform/core/archive.h"

namespace {

// Runs one load or store; archive errors and exhausted memory become false
// with a message (nothing thrown leaves this file).
template <class Body>
bool Guarded(std::string* error, Body&& body) {
  try {
    body();
    return true;
  } catch (const plat::ArchiveError& e) {
    if (error) *error = e.what();
  } catch (const std::bad_alloc&) {
    if (error) *error = "picture archive: out of memory";
  }
  return false;
}

}  // namespace

bool LoadPicture(std::span<const uint8_t> bytes, CPicObj* pic, std::string* error,
                 const plat::ClassTable& classes) {
  CPicObj fresh;
  bool ok = Guarded(error, [&] {
    plat::Archive ar(bytes, classes);
    fresh.Serialize(ar);
  });
  // The move also resets what the stream does not carry: modified becomes 0 and nextPluginId 1, as
  // in a new picture. After a failed load, fresh frees the layers it had read.
  if (ok) *pic = std::move(fresh);
  return ok;
}

bool StorePicture(const CPicObj& pic, plat::MemFile& file, std::string* error,
                  const plat::ClassTable& classes) {
  return Guarded(error, [&] {
    plat::Archive ar(file, classes);
    // Storing only reads the picture.
    const_cast<CPicObj&>(pic).Serialize(ar);
  });
}

bool StorePicture(const CPicObj& pic, std::vector<uint8_t>* out, std::string* error,
                  const plat::ClassTable& classes) {
  plat::MemFile file(4096);
  // *out is assigned only after a complete store, so a failure keeps its old content.
  if (!StorePicture(pic, file, error, classes)) return false;
  auto b = file.Bytes();
  out->assign(b.begin(), b.end());
  return true;
}

bool LoadPictureFile(const std::string& path, CPicObj* pic, std::string* error,
                     const plat::ClassTable& classes) {
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, error)) return false;
  return LoadPicture(bytes, pic, error, classes);
}

bool StorePictureFile(const std::string& path, const CPicObj& pic, std::string* error,
                      const plat::ClassTable& classes) {
  std::vector<uint8_t> bytes;
  // The stream is built in memory before the path is touched, so a picture that fails to store
  // leaves the existing file as it was.
  if (!StorePicture(pic, &bytes, error, classes)) return false;
  return plat::WriteFileBytes(path, bytes, error);
}

bool StoreObjectList(std::span<const CDrawObj* const> objs, plat::MemFile& file,
                     std::string* error, const plat::ClassTable& classes) {
  return Guarded(error, [&] {
    plat::Archive ar(file, classes);
    ar.WriteObjectList(objs);
  });
}

bool LoadObjectList(std::span<const uint8_t> bytes, CDrawObjList* out, std::string* error,
                    const plat::ClassTable& classes) {
  // Objects gather here first: if the third of five fails to read, the first two are freed with
  // this list and *out keeps its length.
  CDrawObjList loaded;
  bool ok = Guarded(error, [&] {
    plat::Archive ar(bytes, classes);
    ar.ReadObjectList<CDrawObj>(
        kClassDrawObj, [&](std::unique_ptr<CDrawObj> o) { loaded.push_back(std::move(o)); });
  });
  if (ok) {
    for (auto& o : loaded) out->push_back(std::move(o));
  }
  return ok;
}
