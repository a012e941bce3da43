// Two small archivable classes for the archive tests: a leaf with a number
// and a text, and a box that owns a list of children (so nesting, owning
// lists and back-references can be exercised without the picture model).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/archive.h"
#include "common/mem_file.h"

namespace archfix {

using Bytes = std::vector<uint8_t>;

constexpr plat::ClassKinds kLeafKind = 1;
constexpr plat::ClassKinds kBoxKind = 2;
constexpr plat::ClassKinds kOtherKind = 4;

struct Node : plat::ArchObject {};

struct Leaf : Node {
  int32_t value = 0;
  double weight = 0;
  std::string text;
  const char* ArchiveClassName() const override { return "TestLeaf"; }
  void Serialize(plat::Archive& ar) override {
    if (ar.IsStoring()) {
      ar << value << weight;
      ar.WriteString(text);
    } else {
      ar >> value >> weight;
      text = ar.ReadString();
    }
  }
};

struct Box : Node {
  std::vector<std::unique_ptr<Node>> children;
  const char* ArchiveClassName() const override { return "TestBox"; }
  void Serialize(plat::Archive& ar) override {
    if (ar.IsStoring()) {
      ar.WriteObjectList(children);
    } else {
      ar.ReadObjectList<Node>(kLeafKind | kBoxKind,
                              [this](std::unique_ptr<Node> n) { children.push_back(std::move(n)); });
    }
  }
};

// Registered, but of a kind no list here accepts.
struct Other : plat::ArchObject {
  const char* ArchiveClassName() const override { return "TestOther"; }
  void Serialize(plat::Archive&) override {}
};

inline const plat::ClassTable& Classes() {
  static const plat::ClassTable table = [] {
    plat::ClassTable t;
    t.Add<Leaf>("TestLeaf", kLeafKind);
    t.Add<Box>("TestBox", kBoxKind);
    t.Add<Other>("TestOther", kOtherKind);
    return t;
  }();
  return table;
}

inline std::unique_ptr<Leaf> MakeLeaf(int32_t v, std::string text = {}, double w = 0) {
  auto l = std::make_unique<Leaf>();
  l->value = v;
  l->text = std::move(text);
  l->weight = w;
  return l;
}

// A top-level list of nodes, as a layer holds its objects.
inline Bytes StoreList(const std::vector<std::unique_ptr<Node>>& nodes) {
  plat::MemFile f;
  plat::Archive ar(f, Classes());
  ar.WriteObjectList(nodes);
  auto b = f.Bytes();
  return Bytes(b.begin(), b.end());
}

inline std::vector<std::unique_ptr<Node>> LoadList(const Bytes& bytes) {
  std::vector<std::unique_ptr<Node>> out;
  plat::Archive ar(bytes, Classes());
  ar.ReadObjectList<Node>(kLeafKind | kBoxKind,
                          [&out](std::unique_ptr<Node> n) { out.push_back(std::move(n)); });
  return out;
}

inline void Put(Bytes& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
}
inline void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace archfix
