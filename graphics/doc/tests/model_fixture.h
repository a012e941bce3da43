// Test doubles for the picture model and a byte builder for hand-written
// streams.
//
// The doubles stand for classes that other parts of the suite build (action
// kinds, scripts, groups and cells) and are registered under test-only
// class names, so no stream here can be mistaken for a real picture:
//  - TestAction: an action with a kind code and a run counter; stores the
//    base action fields it uses and its kind.
//  - TestScript: a script whose machine is a flag, counting its calls.
//  - TestGroup / TestCell: drawing objects owning a member list, searched
//    like groups (type 50) and cells (type 51).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/doc/action.h"
#include "graphics/doc/draw_obj.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"

namespace modelfix {

using Bytes = std::vector<uint8_t>;

class TestScript : public CScript {
 public:
  bool machine = false;
  int prepared = 0;
  int inits = 0;
  int mains = 0;
  bool HasMachine() const override { return machine; }
  void PrepareVm(const ObjContext&) override { ++prepared; }
  void RunInit() override { ++inits; }
  void RunMain() override { ++mains; }
};

class TestAction : public CAction {
 public:
  int32_t kind = 0;
  int runs = 0;
  int answer = 1;  // what Execute returns
  ObjContext bound{};

  const char* ArchiveClassName() const override { return "TestAction"; }
  int GetKind() const override { return kind; }
  int Execute(HWND) override {
    ++runs;
    return answer;
  }
  void Bind(const ObjContext& ctx) override {
    CAction::Bind(ctx);
    bound = ctx;
  }
  void GetTip(std::string& out) const override { out = note; }
  void Serialize(plat::Archive& ar) override {
    if (ar.IsStoring()) {
      ar << linkMode << trigger << period;
      ar.WriteString(note);
      ar.WriteString(expressionText);
      ar << kind;
    } else {
      ar >> linkMode >> trigger >> period;
      note = ar.ReadString();
      expressionText = ar.ReadString();
      ar >> kind;
    }
  }
};

class TestGroup : public CDrawObj {
 public:
  CDrawObjList members;

  const char* ArchiveClassName() const override { return "TestGroup"; }
  int GetObjType() override { return kObjGroup; }
  void Serialize(plat::Archive& ar) override {
    CDrawObj::Serialize(ar);
    if (ar.IsStoring()) {
      ar.WriteObjectList(members);
    } else {
      ar.ReadObjectList<CDrawObj>(kClassDrawObj, [this](std::unique_ptr<CDrawObj> o) {
        members.push_back(std::move(o));
      });
    }
  }
  CDrawObj* FindByName(const char* text) override {
    if (CDrawObj* self = CDrawObj::FindByName(text)) return self;
    for (auto& m : members)
      if (CDrawObj* f = m->FindByName(text)) return f;
    return nullptr;
  }
  CDrawObj* FindByNameLocal(const char* text) override {
    if (CDrawObj* self = CDrawObj::FindByNameLocal(text)) return self;
    for (auto& m : members)
      if (CDrawObj* f = m->FindByNameLocal(text)) return f;
    return nullptr;
  }
};

class TestCell : public TestGroup {
 public:
  const char* ArchiveClassName() const override { return "TestCell"; }
  int GetObjType() override { return kObjCell; }
  CDrawObj* FindByNameLocal(const char* text) override { return CDrawObj::FindByNameLocal(text); }
};

// Adds the doubles to the model's class table (once).
inline void RegisterDoubles() {
  plat::ClassTable& t = ModelClassTable();
  t.Add<TestAction>("TestAction", kClassAction);
  t.Add<TestGroup>("TestGroup", kClassDrawObj);
  t.Add<TestCell>("TestCell", kClassDrawObj);
}

inline std::unique_ptr<TestAction> MakeAction(int32_t kind, uint32_t trigger, uint32_t period,
                                              uint32_t link = kLinkScript) {
  auto a = std::make_unique<TestAction>();
  a->kind = kind;
  a->trigger = trigger;
  a->period = period;
  a->linkMode = link;
  return a;
}

// An object's own fields, as its Serialize writes them.
inline Bytes StoreFields(CDrawObj& obj) {
  plat::MemFile file;
  plat::Archive ar(file, ModelClassTable());
  obj.Serialize(ar);
  const auto bytes = file.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// One object in an object list stream of its own (empty when refused).
inline Bytes StoreList(const CDrawObj& obj) {
  plat::MemFile file;
  const CDrawObj* p = &obj;
  if (!StoreObjectList(std::span<const CDrawObj* const>(&p, 1), file)) return {};
  const auto bytes = file.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// The one object of an object list stream, or null.
inline std::unique_ptr<CDrawObj> LoadOne(const Bytes& bytes, std::string* error = nullptr) {
  CDrawObjList out;
  if (!LoadObjectList(bytes, &out, error) || out.size() != 1) return nullptr;
  return std::move(out.front());
}

// The fault an object list stream raises while it is read, or none.
inline std::optional<plat::ArchiveFault> ListFaultOf(const Bytes& bytes) {
  try {
    plat::Archive ar(bytes, ModelClassTable());
    ar.ReadObjectList<CDrawObj>(kClassDrawObj, [](std::unique_ptr<CDrawObj>) {});
  } catch (const plat::ArchiveError& e) {
    return e.fault();
  }
  return std::nullopt;
}

// Little-endian byte builder for streams written out by hand.
struct Builder {
  Bytes b;
  Builder& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Builder& u16(uint16_t v) { return raw({uint8_t(v), uint8_t(v >> 8)}); }
  Builder& u32(uint32_t v) {
    return raw({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  Builder& f64(double d) {
    uint64_t v;
    static_assert(sizeof(v) == sizeof(d));
    __builtin_memcpy(&v, &d, 8);
    return u32(uint32_t(v)).u32(uint32_t(v >> 32));
  }
  Builder& bytes(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A text shorter than 255 bytes.
  Builder& text(std::string_view s) {
    raw({uint8_t(s.size())});
    return bytes(s);
  }
  // New class record: FF FF, schema, name length, name.
  Builder& cls(std::string_view name, uint16_t schema = 0) {
    return u16(0xFFFF).u16(schema).u16(uint16_t(name.size())).bytes(name);
  }
  Builder& append(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Picture fields up to and without the layer count, all defaults.
inline Builder PictureHead() {
  Builder p;
  p.text("").u32(0x00C8D0D4).u32(1024).u32(768).text("").u32(0).u32(0).u32(1000).u32(0);
  p.text("").text("");
  return p;
}

// The base fields of a drawing object without the action list.
inline Builder DrawObjFields(std::string_view name = "", double l = 0, double t = 0, double r = 0,
                             double btm = 0) {
  Builder o;
  o.text(name).text("").f64(l).f64(t).f64(r).f64(btm);
  o.u32(0).u32(0).u32(1).u32(0).u32(0).u32(0xFFFFFF).u32(0).u32(1).u32(0).u32(0).u32(0);
  o.text("");
  return o;
}

}  // namespace modelfix
