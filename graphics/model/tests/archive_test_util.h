// Archive helpers of the shape tests: an object's own fields as its
// Serialize writes them, one object in a list stream of its own, loading one
// back, and the fault a list stream fails with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "graphics/model/draw_obj.h"
#include "graphics/model/model_classes.h"
#include "graphics/model/pic_archive.h"
#include "graphics/model/tests/model_fixture.h"
#include "platform/core/archive.h"
#include "platform/core/mem_file.h"

namespace archtest {

using modelfix::Bytes;

inline Bytes Store(CDrawObj& obj) {
  plat::MemFile file;
  plat::Archive ar(file, ModelClassTable());
  obj.Serialize(ar);
  const auto bytes = file.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

inline Bytes StoreList(const CDrawObj& obj) {
  plat::MemFile file;
  const CDrawObj* p = &obj;
  EXPECT_TRUE(StoreObjectList(std::span<const CDrawObj* const>(&p, 1), file));
  const auto bytes = file.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

inline std::unique_ptr<CDrawObj> LoadOne(const Bytes& bytes, std::string* error = nullptr) {
  CDrawObjList out;
  if (!LoadObjectList(bytes, &out, error) || out.size() != 1) return nullptr;
  return std::move(out.front());
}

inline std::optional<plat::ArchiveFault> FaultOf(const Bytes& bytes) {
  try {
    plat::Archive ar(bytes, ModelClassTable());
    ar.ReadObjectList<CDrawObj>(kClassDrawObj, [](std::unique_ptr<CDrawObj>) {});
  } catch (const plat::ArchiveError& e) {
    return e.fault();
  }
  return std::nullopt;
}

}  // namespace archtest
