// Archive encodings against byte sequences written out by hand: texts at
// every prefix boundary, the UTF-16 form, counts, class records and
// references, big indices, and round trips of nested objects.
#include "platform/core/archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/mem_file.h"
#include "platform/core/tests/archive_fixture.h"

namespace {

using archfix::Box;
using archfix::Bytes;
using archfix::Leaf;
using archfix::MakeLeaf;
using archfix::Node;
using archfix::Put;
using archfix::PutText;

// Runs fn on a storing archive and returns what reached the memory file. The bytes are taken while
// ar is still alive, so writes must not wait for its destructor.
template <class Fn>
Bytes Store(Fn fn) {
  plat::MemFile f;
  plat::Archive ar(f, archfix::Classes());
  fn(ar);
  auto b = f.Bytes();
  return Bytes(b.begin(), b.end());
}

TEST(ArchiveText, PrefixAtEachBoundary) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  // Up to 254 the length is one byte; FF leads to a 16-bit length and FF FF FF to a 32-bit one.
  // 65534 already needs the long form, because its short form would be FF FE FF, the marker of a
  // UTF-16 text. As an example of the byte order, 300 is 0x012C and is stored as 2C 01.
  const Case kCases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {300, {0xFF, 0x2C, 0x01}},
      {65533, {0xFF, 0xFD, 0xFF}},
      {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'x');
    // A running alphabet shows a shifted or dropped byte, which a text of equal letters would
    // hide.
    for (size_t i = 0; i < c.len; ++i) text[i] = static_cast<char>('a' + i % 26);
    Bytes want = c.prefix;
    PutText(want, text);
    EXPECT_EQ(Store([&](plat::Archive& ar) { ar.WriteString(text); }), want);

    // The reader gets the handwritten bytes, not the writer's output, so an error made the same
    // way on both sides cannot cancel out.
    plat::Archive in(want, archfix::Classes());
    EXPECT_EQ(in.ReadString(), text);
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(ArchiveText, Utf16FormReadsAsGbk) {
  // "中" U+4E2D, 'A', Thai U+0E01 (absent from GBK) -> D6 D0 41 3F.
  Bytes b;
  // After the marker FF FE FF, the 03 counts characters, not bytes: six bytes follow, two for
  // each.
  Put(b, {0xFF, 0xFE, 0xFF, 0x03, 0x2D, 0x4E, 0x41, 0x00, 0x01, 0x0E});
  // A plain text right behind it comes out whole only if the reader consumed exactly those six
  // bytes.
  Put(b, {0x02, 'o', 'k'});
  plat::Archive in(b, archfix::Classes());
  // The literal is split because a hex escape takes in all hex digits that follow, and the A would
  // become part of \xD0.
  EXPECT_EQ(in.ReadString(), "\xD6\xD0" "A?");
  EXPECT_EQ(in.ReadString(), "ok");
  EXPECT_EQ(in.Remaining(), 0u);

  // The prefix after the marker follows the same scheme: 300 characters.
  Bytes longer;
  // FF and then 2C 01 announce 300 characters, which take 600 bytes.
  Put(longer, {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01});
  for (int i = 0; i < 300; ++i) Put(longer, {'z', 0x00});
  plat::Archive in2(longer, archfix::Classes());
  EXPECT_EQ(in2.ReadString(), std::string(300, 'z'));
}

TEST(ArchiveCount, Encodings) {
  struct Case {
    uint32_t n;
    Bytes bytes;
  };
  // FF FF is the escape to a 32-bit count, so 65535 itself can no longer be stored in two bytes
  // and takes six.
  const Case kCases[] = {
      {0, {0x00, 0x00}},
      {2, {0x02, 0x00}},
      {65534, {0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Store([&](plat::Archive& ar) { ar.WriteCount(c.n); }), c.bytes);
    plat::Archive in(c.bytes, archfix::Classes());
    // Nothing follows the count in these streams, and with 0 as argument even 70000 is accepted.
    // The hostile tests pass 1 and expect a count larger than the rest of the stream to be
    // refused.
    EXPECT_EQ(in.ReadCount(0), c.n);
  }
}

TEST(ArchivePrimitives, LittleEndianValues) {
  Bytes want;
  Put(want, {0xFE, 0xFF, 0xFF, 0xFF});                          // int32 -2
  Put(want, {0x34, 0x12});                                      // uint16 0x1234
  Put(want, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F});  // 1.0
  Put(want, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0});  // -2.5
  Put(want, {0xD4, 0xD0, 0xC8, 0x00});                          // COLORREF
  EXPECT_EQ(Store([](plat::Archive& ar) {
              // The type of each operand decides how many bytes it takes, hence the explicit
              // int32_t, uint16_t and uint32_t.
              ar << int32_t{-2} << uint16_t{0x1234} << 1.0 << -2.5 << uint32_t{0x00C8D0D4};
            }),
            want);
  plat::Archive in(want, archfix::Classes());
  EXPECT_EQ(in.Read<int32_t>(), -2);
  EXPECT_EQ(in.Read<uint16_t>(), 0x1234);
  EXPECT_EQ(in.Read<double>(), 1.0);
  EXPECT_EQ(in.Read<double>(), -2.5);
  EXPECT_EQ(in.Read<uint32_t>(), 0x00C8D0D4u);
}

TEST(ArchiveObjects, SecondObjectOfAClassCarriesOnlyItsIndex) {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(MakeLeaf(7, "a"));
  nodes.push_back(MakeLeaf(8));
  auto box = std::make_unique<Box>();
  box->children.push_back(MakeLeaf(9));
  nodes.push_back(std::move(box));

  // One counter numbers classes and objects together in stream order. The box's child refers to
  // class 1 from inside a nested list, so the numbering runs through the whole archive and does
  // not restart with each list.
  Bytes want;
  Put(want, {0x03, 0x00});                                            // count
  Put(want, {0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00});                    // new class, index 1
  PutText(want, "TestLeaf");
  // Four bytes of value, eight of weight, then the text with its length.
  Put(want, {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'a'});      // object 2
  Put(want, {0x01, 0x80});                                            // class 1
  Put(want, {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});           // object 3
  Put(want, {0xFF, 0xFF, 0x00, 0x00, 0x07, 0x00});                    // new class, index 4
  PutText(want, "TestBox");
  Put(want, {0x01, 0x00});                                            // object 5: one child
  Put(want, {0x01, 0x80});                                            // class 1
  Put(want, {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});           // object 6
  EXPECT_EQ(archfix::StoreList(nodes), want);

  auto loaded = archfix::LoadList(want);
  ASSERT_EQ(loaded.size(), 3u);
  auto* l0 = dynamic_cast<Leaf*>(loaded[0].get());
  auto* l1 = dynamic_cast<Leaf*>(loaded[1].get());
  auto* b2 = dynamic_cast<Box*>(loaded[2].get());
  // Stops here when a type is wrong, as the lines below use the pointers.
  ASSERT_TRUE(l0 && l1 && b2);
  EXPECT_EQ(l0->value, 7);
  EXPECT_EQ(l0->text, "a");
  EXPECT_EQ(l1->value, 8);
  ASSERT_EQ(b2->children.size(), 1u);
  EXPECT_EQ(dynamic_cast<Leaf*>(b2->children[0].get())->value, 9);
}

// Class index 1 for the leaves, objects 2 .. n + 1, then the box class.
std::vector<std::unique_ptr<Node>> LeavesThenTwoBoxes(uint32_t leaves) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (uint32_t i = 0; i < leaves; ++i) nodes.push_back(MakeLeaf(static_cast<int32_t>(i)));
  // With n leaves the box class gets index n + 2. The first box defines it and the second refers
  // back to it, which is the reference under test.
  nodes.push_back(std::make_unique<Box>());
  nodes.push_back(std::make_unique<Box>());
  return nodes;
}

TEST(ArchiveObjects, ClassIndicesFrom0x7FFFUseTheLongForm) {
  struct Case {
    uint32_t leaves;
    Bytes secondBox;
  };
  // The short form has to stop at 0x7FFE: 0x8000 | 0x7FFF would be 0xFFFF, the tag of a new class.
  // For 0x7FFC leaves the class index is 0x7FFE, for 0x7FFD it is 0x7FFF, and for 0x9000 it is
  // 0x9002.
  const Case kCases[] = {
      // Box class at 0x7FFE: still the short form 0x8000 | 0x7FFE.
      {0x7FFC, {0xFE, 0xFF}},
      // Box class at 0x7FFF: 0x7FFF then 0x80000000 | 0x7FFF.
      {0x7FFD, {0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80}},
      {0x9000, {0xFF, 0x7F, 0x02, 0x90, 0x00, 0x80}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.leaves);
    Bytes b = archfix::StoreList(LeavesThenTwoBoxes(c.leaves));
    // Tail: first box "FF FF 00 00 07 00 TestBox 00 00", second box ref + "00 00".
    Bytes tail(b.end() - static_cast<ptrdiff_t>(c.secondBox.size() + 2), b.end());
    Bytes want = c.secondBox;
    // The second box's empty child list ends the stream.
    Put(want, {0x00, 0x00});
    EXPECT_EQ(tail, want);
    auto loaded = archfix::LoadList(b);
    ASSERT_EQ(loaded.size(), c.leaves + 2);
    EXPECT_NE(dynamic_cast<Box*>(loaded.back().get()), nullptr);
    // Checks the last leaf as well, to show that the objects before the boxes kept their order and
    // values.
    EXPECT_EQ(dynamic_cast<Leaf*>(loaded[c.leaves - 1].get())->value,
              static_cast<int32_t>(c.leaves - 1));
  }
}

TEST(ArchiveObjects, ReaderAcceptsTheLongFormForSmallIndices) {
  Bytes b;
  // The list holds two leaves. The second names class 1 in six bytes where the writer would use 01
  // 80, so this stream has to be written by hand.
  Put(b, {0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00});
  PutText(b, "TestLeaf");
  Put(b, {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  Put(b, {0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80});  // class 1, long form
  Put(b, {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  auto loaded = archfix::LoadList(b);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(dynamic_cast<Leaf*>(loaded[1].get())->value, 6);
}

TEST(ArchiveObjects, NullReferenceOutsideLists) {
  // A null object is the tag 0 and nothing else. WriteObject and ReadObject allow it, while the
  // list calls refuse it.
  Bytes b = Store([](plat::Archive& ar) { ar.WriteObject(nullptr); });
  EXPECT_EQ(b, (Bytes{0x00, 0x00}));
  plat::Archive in(b, archfix::Classes());
  EXPECT_EQ(in.ReadObject<Node>(archfix::kLeafKind), nullptr);
}

// A chain of boxes, each holding the next; depth counts the boxes.
std::unique_ptr<Node> Chain(int depth) {
  // Built from the inside out, starting with a leaf that counts as one level: depth 1 is the bare
  // leaf, and depth 3 is a box in a box with the leaf inside.
  std::unique_ptr<Node> inner = MakeLeaf(1);
  for (int i = 0; i < depth - 1; ++i) {
    auto box = std::make_unique<Box>();
    box->children.push_back(std::move(inner));
    inner = std::move(box);
  }
  return inner;
}

TEST(ArchiveObjects, NestingUpTo64Loads) {
  std::vector<std::unique_ptr<Node>> nodes;
  // 64 is the deepest nesting accepted; 65 levels are refused on loading and on storing alike.
  nodes.push_back(Chain(64));
  auto loaded = archfix::LoadList(archfix::StoreList(nodes));
  int depth = 0;
  // Follows the first child down. A leaf fails the cast and ends the walk after being counted, so
  // 63 boxes and the leaf make 64.
  for (Node* n = loaded[0].get(); n != nullptr; ++depth) {
    auto* box = dynamic_cast<Box*>(n);
    n = box != nullptr ? box->children[0].get() : nullptr;
  }
  EXPECT_EQ(depth, 64);
}

TEST(ArchiveStore, RefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* what;
    plat::ArchiveFault fault;
    std::function<void(plat::Archive&)> store;
  };
  // Lives outside the table because a lambda holds it by reference and runs only in the loop
  // below.
  auto leaf = MakeLeaf(1);
  const Case kCases[] = {
      {"null in a list", plat::ArchiveFault::kNullInList,
       [](plat::Archive& ar) { ar.WriteOwnedObject(nullptr); }},
      {"one object twice", plat::ArchiveFault::kBackReference,
       [&](plat::Archive& ar) {
         // The first call succeeds; the second meets the same object and must throw.
         ar.WriteOwnedObject(leaf.get());
         ar.WriteOwnedObject(leaf.get());
       }},
      {"too deep", plat::ArchiveFault::kTooDeep,
       [](plat::Archive& ar) {
         // The chain belongs to the lambda, so it is freed when the exception leaves it.
         auto chain = Chain(65);
         ar.WriteOwnedObject(chain.get());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh file and archive, so objects stored by one case are unknown to the
    // next.
    plat::MemFile f;
    plat::Archive ar(f, archfix::Classes());
    try {
      c.store(ar);
      ADD_FAILURE() << "stored";
    } catch (const plat::ArchiveError& e) {
      EXPECT_EQ(e.fault(), c.fault) << e.what();
    }
  }
}

TEST(ClassTable, CreatesByNameAndRefusesDuplicates) {
  plat::ClassTable t;
  EXPECT_TRUE(t.Add<Leaf>("TestLeaf", archfix::kLeafKind));
  // The name alone decides: a different class and kind do not make a second "TestLeaf" acceptable.
  EXPECT_FALSE(t.Add<Box>("TestLeaf", archfix::kBoxKind));
  EXPECT_FALSE(t.Add<Box>("", archfix::kBoxKind));
  EXPECT_EQ(t.Count(), 1u);
  auto obj = t.Create("TestLeaf");
  ASSERT_NE(obj, nullptr);
  // Still a Leaf, so the refused Add did not replace the first entry.
  EXPECT_STREQ(obj->ArchiveClassName(), "TestLeaf");
  EXPECT_EQ(t.Create("TestBox"), nullptr);
  // Lookup is case-sensitive, in line with the kBadClass error that the hostile tests expect for
  // "testleaf".
  EXPECT_EQ(t.Find("testleaf"), nullptr);
}

}  // namespace
