// Pictures and object lists in and out of the picture archive stream.
//
// Loading is all or nothing: a stream that ends early, names a class this
// build lacks or of the wrong kind, has another schema, refers to an
// undefined index, repeats an object in an owning list or nests deeper than
// the archive allows leaves the target untouched, frees everything read so
// far and reports why in *error.
//
// Each takes the class table to read and write with; without one, the
// picture class table (the document's classes and the run time's when it
// is linked).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_obj.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"

// On success the loaded picture replaces *pic (loaded layers are visible,
// the picture is not modified).
bool LoadPicture(std::span<const uint8_t> bytes, CPicObj* pic, std::string* error = nullptr,
                 const plat::ClassTable& classes = ModelClassTable());
bool StorePicture(const CPicObj& pic, std::vector<uint8_t>* out, std::string* error = nullptr,
                  const plat::ClassTable& classes = ModelClassTable());
// Appends the stream to a file at its position; a caller that stores often
// (undo snapshots) keeps one file and its capacity.
bool StorePicture(const CPicObj& pic, plat::MemFile& file, std::string* error = nullptr,
                  const plat::ClassTable& classes = ModelClassTable());
bool LoadPictureFile(const std::string& path, CPicObj* pic, std::string* error = nullptr,
                     const plat::ClassTable& classes = ModelClassTable());
// Crash-safe replacement of the file; saving clears nothing by itself (the
// caller clears `modified` when it succeeded).
bool StorePictureFile(const std::string& path, const CPicObj& pic, std::string* error = nullptr,
                      const plat::ClassTable& classes = ModelClassTable());

// Object list stream (clipboard data, deep copies): count, then one object
// reference per object, in a stream of its own. Appends to the file.
bool StoreObjectList(std::span<const CDrawObj* const> objs, plat::MemFile& file,
                     std::string* error = nullptr,
                     const plat::ClassTable& classes = ModelClassTable());
// On success the objects are appended to *out; on failure *out is unchanged.
bool LoadObjectList(std::span<const uint8_t> bytes, CDrawObjList* out,
                    std::string* error = nullptr,
                    const plat::ClassTable& classes = ModelClassTable());
