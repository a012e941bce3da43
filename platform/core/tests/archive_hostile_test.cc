// Hostile archive streams: each must end in a clean ArchiveError of the
// right sort, before any allocation its lengths announce, with everything
// built so far freed (the sanitized pass checks for leaks). A seeded
// mutation loop over truncated and flipped streams sees only clean errors.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "platform/core/archive.h"
#include "platform/core/tests/archive_fixture.h"

namespace {

using archfix::Box;
using archfix::Bytes;
using archfix::MakeLeaf;
using archfix::Node;
using archfix::Put;
using archfix::PutText;
using plat::ArchiveFault;

// Appends a new-class record: the tag FF FF, the schema and the name length as 16-bit
// little-endian numbers, then the name without a terminator. The length's high byte is fixed at 0,
// so names must stay under 256 bytes. "TestLeaf" gives FF FF 00 00 08 00 and eight letters.
void PutClass(Bytes& b, const std::string& name, int schema = 0) {
  Put(b, {0xFF, 0xFF, schema & 0xFF, schema >> 8, static_cast<int>(name.size()), 0x00});
  PutText(b, name);
}
// A complete all-zero Leaf: 4 bytes of value, 8 of weight and a text length of 0. It follows a
// faulty tag so that running out of bytes cannot be the reason for the error.
void PutLeafFields(Bytes& b) { b.insert(b.end(), 13, 0x00); }

// Selects which archive call meets the bytes first.
enum class Reader { kText, kCount, kDouble, kList, kObjectAsLeaf };

// One bad stream: bytes appends it to an empty buffer, and fault is the sort of error that reading
// it must raise.
struct Case {
  const char* what;
  Reader reader;
  ArchiveFault fault;
  std::function<void(Bytes&)> bytes;
};

// Results are dropped, as only the exception matters. The kList branch leaves ar unused, because
// LoadList opens an archive of its own over the same bytes.
void LoadWith(const Case& c, const Bytes& b) {
  plat::Archive ar(b, archfix::Classes());
  switch (c.reader) {
    case Reader::kText: ar.ReadString(); break;
    case Reader::kCount: ar.ReadCount(1); break;
    case Reader::kDouble: ar.Read<double>(); break;
    case Reader::kList: archfix::LoadList(b); break;
    case Reader::kObjectAsLeaf: ar.ReadObject<Node>(archfix::kLeafKind); break;
  }
}

TEST(ArchiveHostile, EachFaultIsACleanError) {
  const Case kCases[] = {
      {"end inside a text", Reader::kText, ArchiveFault::kEndOfStream,
       [](Bytes& b) { Put(b, {0x05, 'a', 'b'}); }},
      {"end inside a long text prefix", Reader::kText, ArchiveFault::kEndOfStream,
       [](Bytes& b) { Put(b, {0xFF, 0xFF, 0xFF, 0x10}); }},
      {"text of 0xFFFFFFFF bytes in a short stream", Reader::kText, ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         // FF moves on to a 16-bit length, FF FF there moves on to a 32-bit one, and the last four
         // bytes announce 4294967295 bytes where 33 follow.
         Put(b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
         b.insert(b.end(), 33, 'x');
       }},
      {"UTF-16 text longer than the stream", Reader::kText, ArchiveFault::kEndOfStream,
       [](Bytes& b) { Put(b, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}); }},
      {"UTF-16 marker twice", Reader::kText, ArchiveFault::kBadText,
       [](Bytes& b) { Put(b, {0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x01, 'a', 0}); }},
      {"end inside a count", Reader::kCount, ArchiveFault::kEndOfStream,
       [](Bytes& b) { Put(b, {0xFF, 0xFF, 0x01, 0x00}); }},
      {"count of 0xFFFFFFFF in a short stream", Reader::kCount, ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         // FF FF escapes to a 32-bit count, here 4294967295 with 34 bytes left.
         Put(b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
         b.insert(b.end(), 34, 0x00);
       }},
      {"end inside a double", Reader::kDouble, ArchiveFault::kEndOfStream,
       [](Bytes& b) { b.insert(b.end(), 7, 0x11); }},
      {"list count beyond the stream", Reader::kList, ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         // Sixteen objects need at least a 2-byte tag each, 32 bytes, and only 30 follow. The
         // zeros would read as null objects, so getting kEndOfStream rather than kNullInList shows
         // that the count is checked before the first object.
         Put(b, {0x10, 0x00});
         b.insert(b.end(), 30, 0x00);
       }},
      {"end inside a class name", Reader::kList, ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         // One object of a new class whose name is announced as 8 bytes but stops after 4.
         Put(b, {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00});
         PutText(b, "Test");
       }},
      {"end inside an object", Reader::kList, ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "TestLeaf");
         // The value is whole; the weight has one of its eight bytes.
         Put(b, {0x01, 0x00, 0x00, 0x00, 0x00});
       }},
      {"unknown class", Reader::kList, ArchiveFault::kBadClass,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "CNoSuchClass");
         PutLeafFields(b);
       }},
      {"class name differing in case", Reader::kList, ArchiveFault::kBadClass,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "testleaf");
         PutLeafFields(b);
       }},
      {"schema 1", Reader::kList, ArchiveFault::kBadSchema,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "TestLeaf", 1);
         PutLeafFields(b);
       }},
      {"undefined class index", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) {
         // The tag is 0x8001: the high bit marks a class reference and the rest is index 1, which
         // nothing has defined yet.
         Put(b, {0x01, 0x00, 0x01, 0x80});
         PutLeafFields(b);
       }},
      {"class index 0", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) {
         Put(b, {0x01, 0x00, 0x00, 0x80});
         PutLeafFields(b);
       }},
      {"undefined big class index", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) {
         // 0x7FFF escapes to a 32-bit tag, whose top bit again marks a class, here with index
         // 0x7FFFFFFF.
         Put(b, {0x01, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF});
         PutLeafFields(b);
       }},
      {"undefined object index", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) { Put(b, {0x01, 0x00, 0x05, 0x00, 0x00, 0x00}); }},
      {"class reference naming an object", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) {
         // Classes and objects share one numbering, so TestLeaf takes 1 and the leaf takes 2. The
         // tag 0x8002 below asks for a class at a number that holds an object.
         Put(b, {0x02, 0x00});
         PutClass(b, "TestLeaf");
         PutLeafFields(b);
         Put(b, {0x02, 0x80});  // index 2 is the first leaf
         PutLeafFields(b);
       }},
      {"object reference naming a class", Reader::kList, ArchiveFault::kBadIndex,
       [](Bytes& b) {
         Put(b, {0x02, 0x00});
         PutClass(b, "TestLeaf");
         PutLeafFields(b);
         // Without the high bit the tag means object 1, but number 1 is the class.
         Put(b, {0x01, 0x00, 0x00, 0x00});
       }},
      {"back-reference in a list", Reader::kList, ArchiveFault::kBackReference,
       [](Bytes& b) {
         // The index is valid this time. It is refused because the list owns its nodes through
         // unique_ptr, and a second owner of the same leaf would free it twice.
         Put(b, {0x02, 0x00});
         PutClass(b, "TestLeaf");
         PutLeafFields(b);
         Put(b, {0x02, 0x00, 0x00, 0x00});
       }},
      {"big back-reference in a list", Reader::kList, ArchiveFault::kBackReference,
       [](Bytes& b) {
         Put(b, {0x02, 0x00});
         PutClass(b, "TestLeaf");
         PutLeafFields(b);
         // The same reference to object 2 in the 32-bit form, top bit clear.
         Put(b, {0xFF, 0x7F, 0x02, 0x00, 0x00, 0x00});
       }},
      {"box holding itself", Reader::kList, ArchiveFault::kBackReference,
       [](Bytes& b) {
         // Expecting kBackReference and not kBadIndex means the box must have its number before
         // its children are read.
         Put(b, {0x01, 0x00});
         PutClass(b, "TestBox");
         Put(b, {0x01, 0x00, 0x02, 0x00});  // the box (object 2) as its own child
       }},
      {"null in a list", Reader::kList, ArchiveFault::kNullInList,
       [](Bytes& b) { Put(b, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}); }},
      {"null in a nested list", Reader::kList, ArchiveFault::kNullInList,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "TestBox");
         Put(b, {0x01, 0x00, 0x00, 0x00});
       }},
      {"registered class of another kind", Reader::kList, ArchiveFault::kWrongKind,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "TestOther");
       }},
      {"box where a leaf is expected", Reader::kObjectAsLeaf, ArchiveFault::kWrongKind,
       [](Bytes& b) {
         // The record itself is well formed; only the kind mask given to ReadObject rules it out.
         PutClass(b, "TestBox");
         Put(b, {0x00, 0x00});
       }},
      {"depth 65", Reader::kList, ArchiveFault::kTooDeep,
       [](Bytes& b) {
         Put(b, {0x01, 0x00});
         PutClass(b, "TestBox");  // class index 1
         // Each round adds a child count of 1 and the class tag 0x8001. The first box and these 64
         // make 65, and the empty count after the loop closes the innermost.
         for (int i = 1; i < 65; ++i) Put(b, {0x01, 0x00, 0x01, 0x80});
         Put(b, {0x00, 0x00});
       }},
      {"failure deep inside after building many objects", Reader::kList,
       ArchiveFault::kEndOfStream,
       [](Bytes& b) {
         // By the time the stream ends there is a finished leaf, a box and the box's first child,
         // and unwinding has to free them all. The last leaf has its value and one byte of its
         // weight.
         Put(b, {0x03, 0x00});
         PutClass(b, "TestLeaf");
         Put(b, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 'a', 'b', 'c'});
         PutClass(b, "TestBox");
         Put(b, {0x02, 0x00, 0x01, 0x80});
         PutLeafFields(b);
         Put(b, {0x01, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00});  // leaf cut short
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes b;
    c.bytes(b);
    // Only ArchiveError is caught, so anything else, such as std::bad_alloc from a huge length,
    // fails the test.
    try {
      LoadWith(c, b);
      ADD_FAILURE() << "loaded";
    } catch (const plat::ArchiveError& e) {
      EXPECT_EQ(e.fault(), c.fault) << e.what();
      // Equality is allowed, since a fault can lie at the very end of the stream.
      EXPECT_LE(e.offset(), b.size());
    }
  }
}

// A small but varied tree: texts, numbers, nesting, repeated classes.
std::vector<std::unique_ptr<Node>> Sample() {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(MakeLeaf(1, "first", 2.5));
  auto box = std::make_unique<Box>();
  // 300 characters need the longer length prefix, so mutations reach that path too.
  box->children.push_back(MakeLeaf(2, std::string(300, 'q')));
  auto inner = std::make_unique<Box>();
  inner->children.push_back(MakeLeaf(3, "\xCB\xCE\xCC\xE5", -1e300));
  inner->children.push_back(MakeLeaf(4));
  box->children.push_back(std::move(inner));
  nodes.push_back(std::move(box));
  nodes.push_back(MakeLeaf(5, "last"));
  return nodes;
}

TEST(ArchiveHostile, SeededMutationsGiveOnlyCleanErrors) {
  const Bytes good = archfix::StoreList(Sample());
  // Proves the unchanged stream loads, so later failures come from the mutations.
  ASSERT_EQ(archfix::LoadList(good).size(), 3u);
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  int loaded = 0;
  int failed = 0;
  auto attempt = [&](const Bytes& b) {
    try {
      archfix::LoadList(b);
      ++loaded;
    } catch (const plat::ArchiveError&) {
      ++failed;
    }
  };
  // Every truncation.
  for (size_t n = 0; n < good.size(); ++n) attempt(Bytes(good.begin(), good.begin() + n));
  // Flipped and overwritten bytes, favouring the values prefixes use.
  const uint8_t kSpecial[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  for (int i = 0; i < 4000; ++i) {
    Bytes b = good;
    // One to four edits, which may hit the same byte.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = kSpecial[rng() % sizeof(kSpecial)]; break;
        default: b[at] = static_cast<uint8_t>(rng()); break;
      }
    }
    // About a quarter of the streams are also cut, always to less than the full length.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    attempt(b);
  }
  // Both outcomes must occur, or the loop tested nothing.
  EXPECT_GT(failed, 1000);
  // Some must load, as an edit inside a number or among the 300 letters leaves the structure
  // whole.
  EXPECT_GT(loaded, 0);
}

}  // namespace
