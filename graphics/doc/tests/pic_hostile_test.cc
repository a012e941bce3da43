// Hostile picture streams: each malformed stream fails as an archive error
// of the right sort, leaves the target picture untouched and frees all it
// built (the sanitizer pass checks the last), and a seeded mutation loop
// over truncated and flipped golden pictures sees only clean failures or
// pictures that store and load again.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>

#include "graphics/doc/pic_archive.h"
#include "graphics/doc/tests/model_fixture.h"
#include "platform/core/archive.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;
using modelfix::DrawObjFields;
using modelfix::PictureHead;
using plat::ArchiveFault;

// The fault a stream raises inside the picture's own reader, or none.
std::optional<ArchiveFault> FaultOf(const Bytes& bytes) {
  try {
    plat::Archive ar(bytes, ModelClassTable());
    CPicObj pic;
    pic.Serialize(ar);
  } catch (const plat::ArchiveError& e) {
    return e.fault();
  }
  return std::nullopt;
}

Builder WithLayers(const Builder& layers) {
  Builder b = PictureHead();
  return b.append(layers.b);
}

// One layer (class index 1, object 2) holding the given object list bytes.
Builder OneLayer(const Builder& objects) {
  Builder l;
  l.raw({0x01, 0x00}).cls("CPicLayer").text("default").text("").append(objects.b);
  return WithLayers(l);
}

// A layer with one CDrawObj (class 3, object 4) whose action list follows.
Builder OneObject(const Builder& actions) {
  Builder o;
  o.raw({0x01, 0x00}).cls("CDrawObj").append(DrawObjFields().b).append(actions.b);
  return OneLayer(o);
}

// A layer with one TestGroup (class 3, object 4) whose member list follows.
Builder OneGroup(const Builder& members) {
  Builder o;
  o.raw({0x01, 0x00}).cls("TestGroup").append(DrawObjFields().b).raw({0x00, 0x00});
  o.append(members.b);
  return OneLayer(o);
}

// Groups nested `levels` deep inside one layer.
Bytes Nested(int levels) {
  // Built from the outside in: each group's member list holds the next.
  Builder objs;
  for (int i = 0; i < levels; ++i) {
    objs.raw({0x01, 0x00});
    if (i == 0) {
      objs.cls("TestGroup");
    } else {
      objs.raw({0x03, 0x80});
    }
    objs.append(DrawObjFields().b).raw({0x00, 0x00});
  }
  objs.raw({0x00, 0x00});  // the innermost group's members
  return OneLayer(objs).b;
}

Builder B() { return Builder{}; }

struct Case {
  const char* what;
  Bytes bytes;
  ArchiveFault fault;
};

std::vector<Case> HostileCases() {
  const Bytes obj81 = DrawObjFields().raw({0x00, 0x00}).b;
  Builder doubleCut = OneLayer(B().raw({0x01, 0x00}).cls("CDrawObj").text("").text(""));
  doubleCut.raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 11 bytes: ends inside the second double
  return {
      {"end inside a text", B().raw({0x05, 'a', 'b'}).b, ArchiveFault::kEndOfStream},
      {"end inside a count", PictureHead().raw({0x01}).b, ArchiveFault::kEndOfStream},
      {"end inside a double", doubleCut.b, ArchiveFault::kEndOfStream},
      {"end inside a class name",
       WithLayers(B().raw({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x09, 0x00, 'C', 'P', 'i'})).b,
       ArchiveFault::kEndOfStream},
      {"text of 0xFFFFFFFF bytes", B().raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}).b,
       ArchiveFault::kEndOfStream},
      {"count of 0xFFFFFFFF layers", PictureHead().raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).b,
       ArchiveFault::kEndOfStream},
      {"unknown class", WithLayers(B().raw({0x01, 0x00}).cls("CNoSuchThing")).b,
       ArchiveFault::kBadClass},
      {"end inside an action's fields", OneObject(B().raw({0x01, 0x00}).cls("CActColor")).b,
       ArchiveFault::kEndOfStream},
      {"action where a drawing object belongs",
       OneLayer(B().raw({0x01, 0x00}).cls("CActColor")).b, ArchiveFault::kWrongKind},
      {"schema 1", WithLayers(B().raw({0x01, 0x00}).cls("CPicLayer", 1)).b,
       ArchiveFault::kBadSchema},
      {"undefined class index", WithLayers(B().raw({0x01, 0x00, 0x05, 0x80})).b,
       ArchiveFault::kBadIndex},
      {"undefined object index", WithLayers(B().raw({0x01, 0x00, 0x09, 0x00})).b,
       ArchiveFault::kBadIndex},
      {"undefined long class index",
       WithLayers(B().raw({0x01, 0x00, 0xFF, 0x7F}).u32(0x80000009)).b, ArchiveFault::kBadIndex},
      {"object index used as a class",
       OneLayer(B().raw({0x01, 0x00, 0x02, 0x80})).b, ArchiveFault::kBadIndex},

      // Back-references: a second owner, or a cycle.
      {"back-reference in the layer list",
       WithLayers(B().raw({0x02, 0x00}).cls("CPicLayer").text("a").text("").raw({0, 0, 0x02, 0x00}))
           .b,
       ArchiveFault::kBackReference},
      {"long back-reference in the layer list",
       WithLayers(B().raw({0x02, 0x00}).cls("CPicLayer").text("a").text("").raw({0, 0, 0xFF, 0x7F})
                      .u32(2))
           .b,
       ArchiveFault::kBackReference},
      {"layer holding itself", OneLayer(B().raw({0x01, 0x00, 0x02, 0x00})).b,
       ArchiveFault::kBackReference},
      {"back-reference in the object list",
       OneLayer(B().raw({0x02, 0x00}).cls("CDrawObj").append(obj81).raw({0x04, 0x00})).b,
       ArchiveFault::kBackReference},
      {"group holding itself", OneGroup(B().raw({0x01, 0x00, 0x04, 0x00})).b,
       ArchiveFault::kBackReference},
      {"back-reference in the member list",
       OneGroup(B().raw({0x02, 0x00}).cls("CDrawObj").append(obj81).raw({0x06, 0x00})).b,
       ArchiveFault::kBackReference},
      {"back-reference in the action list",
       OneObject(B().raw({0x02, 0x00}).cls("TestAction").u32(2).u32(0).u32(1000).text("").text("")
                     .u32(0).raw({0x06, 0x00}))
           .b,
       ArchiveFault::kBackReference},
      {"action list naming its object", OneObject(B().raw({0x01, 0x00, 0x04, 0x00})).b,
       ArchiveFault::kBackReference},

      // Nulls in owning lists.
      {"null in the layer list", WithLayers(B().raw({0x01, 0x00, 0x00, 0x00})).b,
       ArchiveFault::kNullInList},
      {"null in the object list", OneLayer(B().raw({0x01, 0x00, 0x00, 0x00})).b,
       ArchiveFault::kNullInList},
      {"null in the member list", OneGroup(B().raw({0x01, 0x00, 0x00, 0x00})).b,
       ArchiveFault::kNullInList},
      {"null in the action list", OneObject(B().raw({0x01, 0x00, 0x00, 0x00})).b,
       ArchiveFault::kNullInList},

      // A registered class where another kind belongs.
      {"drawing object as a layer", WithLayers(B().raw({0x01, 0x00}).cls("CDrawObj")).b,
       ArchiveFault::kWrongKind},
      {"action as a layer", WithLayers(B().raw({0x01, 0x00}).cls("TestAction")).b,
       ArchiveFault::kWrongKind},
      {"picture as a layer", WithLayers(B().raw({0x01, 0x00}).cls("CPicObj")).b,
       ArchiveFault::kWrongKind},
      {"layer as a drawing object", OneLayer(B().raw({0x01, 0x00}).cls("CPicLayer")).b,
       ArchiveFault::kWrongKind},
      {"layer class reused for a drawing object", OneLayer(B().raw({0x01, 0x00, 0x01, 0x80})).b,
       ArchiveFault::kWrongKind},
      {"action as a drawing object", OneLayer(B().raw({0x01, 0x00}).cls("TestAction")).b,
       ArchiveFault::kWrongKind},
      {"drawing object as an action", OneObject(B().raw({0x01, 0x00, 0x03, 0x80})).b,
       ArchiveFault::kWrongKind},
      {"layer as a group member", OneGroup(B().raw({0x01, 0x00, 0x01, 0x80})).b,
       ArchiveFault::kWrongKind},

      {"objects nested 65 deep", Nested(64), ArchiveFault::kTooDeep},
  };
}

class PictureHostile : public ::testing::Test {
 protected:
  void SetUp() override { modelfix::RegisterDoubles(); }
};

TEST_F(PictureHostile, EachStreamFailsCleanly) {
  for (const Case& c : HostileCases()) {
    SCOPED_TRACE(c.what);
    const auto fault = FaultOf(c.bytes);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(static_cast<int>(*fault), static_cast<int>(c.fault));

    CPicObj target;
    target.name = "kept";
    target.EnsureLayer();
    std::string err;
    EXPECT_FALSE(LoadPicture(c.bytes, &target, &err));
    EXPECT_NE(err.find("picture archive"), std::string::npos) << err;
    EXPECT_EQ(target.name, "kept");
    EXPECT_EQ(target.layers.size(), 1u);
  }
}

TEST_F(PictureHostile, DepthLimitIsExactlySixtyFour) {
  // The layer is the first level; 63 nested groups make 64 and load.
  CPicObj pic;
  std::string err;
  EXPECT_TRUE(LoadPicture(Nested(63), &pic, &err)) << err;
  CDrawObj* o = pic.layers[0]->objects[0].get();
  int depth = 1;
  while (o != nullptr) {
    ++depth;
    auto* g = static_cast<modelfix::TestGroup*>(o);
    o = g->members.empty() ? nullptr : g->members[0].get();
  }
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(FaultOf(Nested(64)), ArchiveFault::kTooDeep);
}

TEST_F(PictureHostile, HugeLengthInATinyStreamFailsBeforeAllocating) {
  // 40 bytes announcing a 4 GB name: refused as an early end at once.
  Builder b;
  b.raw({0xFF, 0xFF, 0xFF}).u32(0xFFFFFFF0);
  while (b.b.size() < 40) b.raw({0x00});
  try {
    plat::Archive ar(b.b, ModelClassTable());
    CPicObj pic;
    pic.Serialize(ar);
    FAIL() << "loaded";
  } catch (const plat::ArchiveError& e) {
    EXPECT_EQ(e.fault(), ArchiveFault::kEndOfStream);
    EXPECT_EQ(e.offset(), 7u);
  }
}

// Golden pictures to mutate: the new picture, one with a layer, and one with
// objects, a group, actions, texts and doubles in every position.
std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  CPicObj empty;
  Bytes b;
  EXPECT_TRUE(StorePicture(empty, &b));
  seeds.push_back(b);
  empty.EnsureLayer();
  EXPECT_TRUE(StorePicture(empty, &b));
  seeds.push_back(b);

  CPicObj rich;
  rich.name = "main";
  rich.structName = "s";
  rich.EnsureLayer();
  rich.layers.push_back(std::make_unique<CPicLayer>());
  for (int i = 0; i < 3; ++i) {
    auto o = std::make_unique<CDrawObj>();
    o->name = "o" + std::to_string(i);
    o->position = CFrect(i, 2.0 * i, 10.0 + i, 20.0);
    o->actions.push_back(modelfix::MakeAction(2, 1, 400));
    o->actions.push_back(modelfix::MakeAction(101, 101, 0, kLinkExpression));
    rich.layers[0]->objects.push_back(std::move(o));
  }
  auto g = std::make_unique<modelfix::TestGroup>();
  g->members.push_back(std::make_unique<CDrawObj>());
  auto cell = std::make_unique<modelfix::TestCell>();
  cell->members.push_back(std::make_unique<CDrawObj>());
  g->members.push_back(std::move(cell));
  rich.layers[1]->objects.push_back(std::move(g));
  EXPECT_TRUE(StorePicture(rich, &b));
  seeds.push_back(b);
  return seeds;
}

TEST_F(PictureHostile, SeededMutationsFailCleanly) {
  const std::vector<Bytes> seeds = Seeds();
  std::mt19937 rng(20261217);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes m = seeds[round % seeds.size()];
    switch (rng() % 4) {
      case 0:  // truncate
        m.resize(rng() % m.size());
        break;
      case 1:  // flip one to four bytes
        for (unsigned k = 0, n = 1 + rng() % 4; k < n; ++k) m[rng() % m.size()] ^= 1u << (rng() % 8);
        break;
      case 2:  // overwrite a byte with a boundary value
        m[rng() % m.size()] = std::array<uint8_t, 5>{0x00, 0x7F, 0x80, 0xFE, 0xFF}[rng() % 5];
        break;
      default:  // both
        m[rng() % m.size()] = static_cast<uint8_t>(rng());
        m.resize(1 + rng() % m.size());
        break;
    }
    CPicObj pic;
    std::string err;
    if (LoadPicture(m, &pic, &err)) {
      ++loaded;
      // Whatever loads stores again and loads to the same bytes.
      Bytes again;
      ASSERT_TRUE(StorePicture(pic, &again, &err)) << err;
      CPicObj twice;
      ASSERT_TRUE(LoadPicture(again, &twice, &err)) << err;
      Bytes third;
      ASSERT_TRUE(StorePicture(twice, &third));
      ASSERT_EQ(again, third);
    } else {
      ++refused;
      ASSERT_FALSE(err.empty());
    }
  }
  EXPECT_GT(refused, 1000);
  EXPECT_GT(loaded, 10);
}

}  // namespace
